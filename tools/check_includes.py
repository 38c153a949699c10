"""Checks that the native module's sources include one another one way.

The include graph is read from the ``#include "..."`` lines of every .h and
.cpp file under src/norquill/utils (or the tree given). An include names
the file by its path from the top of the tree, folder first
(``#include "shared/compat.h"``), and must name a header of the tree.

The folders: each holds one part, and a folder includes only folders below
its own layer, so no folder includes one that includes it back, and the
three subsystems never include one another:

0. shared: the interpreter seam, references, interned strings, errors,
   tracebacks, globals, monitoring, and every state record with state.h;
1. function: the function type and its binder, which each subsystem's
   functions are described to;
2. normalise, tokens, paths: the three subsystems;
3. module: the module frame, which brings the parts together.

The files: each sits on a layer by its name, and includes only files of its
own layer or below:

0. the base: object.h (references) and compat.h (the version-specific C API);
1. the type headers, NAME_state.h: each subsystem's part of the module
   state, types only, which include the base and other type headers;
2. state.h, the one ModuleState record, which includes the type headers;
3. every other header (a subsystem: its functions, and its inline functions
   that read the state, which is why it may include state.h);
4. the .cpp files, which nobody includes.

So state.h never includes a subsystem's header, and a type header never
includes state.h. Neither graph, of files or of folders, may have a cycle.

Exit status 0 when the graph keeps these rules, 1 otherwise, with one line
per fault. ``--graph`` prints the folders' edges, then the files', layer by
layer.
"""

from __future__ import annotations

import argparse
import pathlib
import re
import sys

SOURCES = pathlib.Path(__file__).resolve().parent.parent / "src" / "norquill" / "utils"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
BASE = {"object.h", "compat.h"}
LAYER_NAMES = ["base", "types", "state", "subsystem", "source"]
# Each folder's layer: a folder includes only folders of a lower one.
FOLDER_LAYERS = {
    "shared": 0,
    "function": 1,
    "normalise": 2,
    "tokens": 2,
    "paths": 2,
    "module": 3,
}


def layer(path: str) -> int:
    name = path.rpartition("/")[2]
    if name in BASE:
        return 0
    if name.endswith("_state.h"):
        return 1
    if name == "state.h":
        return 2
    if name.endswith(".h"):
        return 3
    return 4


def folder_of(path: str) -> str:
    return path.rpartition("/")[0]


def may_include(folder: str) -> list[str]:
    """The folders that `folder`'s files may include, besides its own."""
    own = FOLDER_LAYERS[folder]
    return sorted(name for name, rank in FOLDER_LAYERS.items() if rank < own)


def read_graph(tree: pathlib.Path) -> dict[str, list[str]]:
    """Each .h and .cpp file of `tree`, by its path from the top of the tree,
    with what it includes (quoted only)."""
    graph = {}
    for path in sorted(tree.rglob("*")):
        if path.suffix in (".h", ".cpp") and path.is_file():
            name = path.relative_to(tree).as_posix()
            graph[name] = INCLUDE.findall(path.read_text(encoding="utf-8"))
    return graph


def folder_graph(graph: dict[str, list[str]]) -> dict[str, list[str]]:
    """Each folder with the other folders its files include."""
    folders: dict[str, set[str]] = {}
    for source, targets in graph.items():
        edges = folders.setdefault(folder_of(source), set())
        for target in targets:
            if target in graph and folder_of(target) != folder_of(source):
                edges.add(folder_of(target))
    return {folder: sorted(edges) for folder, edges in folders.items()}


def find_cycles(graph: dict[str, list[str]]) -> list[list[str]]:
    """One cycle per strongly connected group of nodes (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    cycles = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in graph.get(node, []):
            if target not in graph:
                continue
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1 or node in graph.get(node, []):
                cycles.append(sorted(group))

    for node in graph:
        if node not in index:
            visit(node)
    return cycles


def file_faults(graph: dict[str, list[str]]) -> list[str]:
    found = []
    for source, targets in graph.items():
        for target in targets:
            if target not in graph:
                found.append(
                    f"{source}: includes {target}, which is not a file of the tree "
                    f"(an include names the file by its folder: shared/compat.h)"
                )
            elif target.endswith(".cpp"):
                found.append(f"{source}: includes the source file {target}")
            elif layer(target) > layer(source):
                found.append(
                    f"{source} ({LAYER_NAMES[layer(source)]}): includes {target}, "
                    f"a {LAYER_NAMES[layer(target)]} header above it"
                )
    for cycle in find_cycles(graph):
        found.append("cycle: " + " <-> ".join(cycle))
    return found


def folder_faults(graph: dict[str, list[str]]) -> list[str]:
    found = []
    for source in graph:
        folder = folder_of(source)
        if not folder:
            found.append(f"{source}: outside the folders, each file sits in its part's folder")
        elif folder not in FOLDER_LAYERS:
            found.append(f"{source}: in {folder}, a folder of no layer (FOLDER_LAYERS)")
    for source, targets in graph.items():
        folder = folder_of(source)
        if folder not in FOLDER_LAYERS:
            continue
        for target in targets:
            other = folder_of(target)
            if target in graph and other != folder and other in FOLDER_LAYERS \
                    and other not in may_include(folder):
                found.append(
                    f"{source} ({folder}): includes {target}, in {other}, a folder "
                    f"not below it ({folder} may include: {', '.join(may_include(folder)) or '-'})"
                )
    for cycle in find_cycles(folder_graph(graph)):
        found.append("folder cycle: " + " <-> ".join(cycle))
    return found


def print_graph(graph: dict[str, list[str]]) -> None:
    folders = folder_graph(graph)
    for folder in sorted(folders, key=lambda name: (FOLDER_LAYERS.get(name, -1), name)):
        print(f"[folder {FOLDER_LAYERS.get(folder, '?')}] {folder or '.'} -> "
              f"{', '.join(folders[folder]) or '-'}")
    for name in sorted(graph, key=lambda name: (layer(name), name)):
        print(f"[{LAYER_NAMES[layer(name)]}] {name} -> {', '.join(graph[name]) or '-'}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tree", nargs="?", type=pathlib.Path, default=SOURCES)
    parser.add_argument("--graph", action="store_true",
                        help="print the edges of the folders, then of the files, layer by layer")
    args = parser.parse_args(argv)
    graph = read_graph(args.tree)
    if not graph:
        print(f"{args.tree}: no .h or .cpp files", file=sys.stderr)
        return 1
    if args.graph:
        print_graph(graph)
    found = folder_faults(graph) + file_faults(graph)
    for fault in found:
        print(fault, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
