"""Checks that the headers of the native module include one another one way.

The include graph is read from the ``#include "..."`` lines of every .h and
.cpp file in src/norquill/utils (or the folder given). Each file sits on a
layer, and a file includes only files of its own layer or below:

0. the base: object.h (references) and compat.h (the version-specific C API);
1. the type headers, NAME_state.h: each subsystem's part of the module
   state, types only, which include the base and other type headers;
2. state.h, the one ModuleState record, which includes the type headers;
3. every other header (a subsystem: its functions, and its inline functions
   that read the state, which is why it may include state.h);
4. the .cpp files, which nobody includes.

So state.h never includes a subsystem's header, and a type header never
includes state.h. The graph must also have no cycle (within a layer, two
headers that include each other), and every quoted include must name a
header of the folder.

Exit status 0 when the graph keeps these rules, 1 otherwise, with one line
per fault. ``--graph`` prints the edges, layer by layer.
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


def layer(name: str) -> int:
    if name in BASE:
        return 0
    if name.endswith("_state.h"):
        return 1
    if name == "state.h":
        return 2
    if name.endswith(".h"):
        return 3
    return 4


def read_graph(folder: pathlib.Path) -> dict[str, list[str]]:
    """Each .h and .cpp file of `folder`, with what it includes (quoted only)."""
    graph = {}
    for path in sorted(folder.iterdir()):
        if path.suffix in (".h", ".cpp"):
            graph[path.name] = INCLUDE.findall(path.read_text(encoding="utf-8"))
    return graph


def find_cycles(graph: dict[str, list[str]]) -> list[list[str]]:
    """One cycle per strongly connected group of files (Tarjan's algorithm)."""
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


def faults(graph: dict[str, list[str]]) -> list[str]:
    found = []
    for source, targets in graph.items():
        for target in targets:
            if target not in graph:
                found.append(f"{source}: includes {target}, which is not a file of the folder")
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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", type=pathlib.Path, default=SOURCES)
    parser.add_argument("--graph", action="store_true", help="print the edges, layer by layer")
    args = parser.parse_args(argv)
    graph = read_graph(args.folder)
    if not graph:
        print(f"{args.folder}: no .h or .cpp files", file=sys.stderr)
        return 1
    if args.graph:
        for name in sorted(graph, key=lambda name: (layer(name), name)):
            print(f"[{LAYER_NAMES[layer(name)]}] {name} -> {', '.join(graph[name]) or '-'}")
    found = faults(graph)
    for fault in found:
        print(fault, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
