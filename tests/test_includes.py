"""The native sources' headers include one another one way (tools/check_includes.py)."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent
CHECKER = SOURCE_TREE / "tools" / "check_includes.py"

# A tree that keeps the layers of folders and of files: the base, a type
# header, state.h, a subsystem reading the state, a source file; the
# function type below the subsystems and the module frame above them.
LAYERED = {
    "shared/object.h": "#pragma once\n#include <Python.h>\n",
    "shared/compat.h": '#pragma once\n#include "shared/object.h"\n',
    "shared/a_state.h": '#pragma once\n#include "shared/compat.h"\n',
    "shared/state.h": '#pragma once\n#include "shared/a_state.h"\n#include "shared/object.h"\n',
    "function/binding.h": '#pragma once\n#include "shared/object.h"\n',
    "normalise/a.h": '#pragma once\n#include "shared/state.h"\n',
    "normalise/b.h": '#pragma once\n#include "normalise/a.h"\n',
    "normalise/a.cpp": '#include "normalise/a.h"\n#include "normalise/b.h"\n'
                       '#include "function/binding.h"\n',
    "tokens/t.h": '#pragma once\n#include "shared/a_state.h"\n',
    "module/text.cpp": '#include "normalise/a.h"\n#include "tokens/t.h"\n',
}


def run(tree):
    return subprocess.run(
        [sys.executable, str(CHECKER), str(tree)], capture_output=True, text=True, check=False
    )


def make_tree(root, changes):
    files = {**LAYERED, **changes}
    for name, text in files.items():
        if text is not None:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
    return root


def test_the_module_sources_keep_the_layers():
    result = run(SOURCE_TREE / "src" / "norquill" / "utils")
    assert result.returncode == 0, result.stderr


def test_a_layered_tree_passes(tmp_path):
    result = run(make_tree(tmp_path, {}))
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize(
    "changes, fault",
    [
        # state.h pulls in a subsystem header (which includes state.h back)
        ({"shared/state.h": '#pragma once\n#include "shared/a_state.h"\n#include "shared/b.h"\n',
          "shared/b.h": '#pragma once\n#include "shared/state.h"\n'},
         "shared/state.h (state): includes shared/b.h"),
        # state.h includes a header above it even without a cycle
        ({"shared/state.h": '#pragma once\n#include "shared/b.h"\n', "shared/b.h": '#pragma once\n'},
         "includes shared/b.h, a subsystem header above it"),
        # a type header reaches for the state
        ({"shared/a_state.h": '#pragma once\n#include "shared/state.h"\n'},
         "shared/a_state.h (types): includes shared/state.h"),
        # the base includes a type header
        ({"shared/compat.h": '#pragma once\n#include "shared/a_state.h"\n'},
         "shared/compat.h (base): includes shared/a_state.h"),
        # two subsystem headers include each other
        ({"normalise/a.h": '#pragma once\n#include "normalise/b.h"\n'},
         "cycle: normalise/a.h <-> normalise/b.h"),
        # a header includes itself
        ({"normalise/b.h": '#pragma once\n#include "normalise/b.h"\n'}, "cycle: normalise/b.h"),
        # an include that names no file of the tree, or names one without its folder
        ({"normalise/b.h": '#pragma once\n#include "gone.h"\n'},
         "normalise/b.h: includes gone.h, which is not a file of the tree"),
        ({"normalise/b.h": '#pragma once\n#include "a.h"\n'},
         "normalise/b.h: includes a.h, which is not a file of the tree"),
        ({"normalise/b.h": '#pragma once\n#include "normalise/a.cpp"\n'},
         "normalise/b.h: includes the source file normalise/a.cpp"),
        # a subsystem includes another: they sit side by side, neither below
        ({"tokens/t.h": '#pragma once\n#include "normalise/a.h"\n'},
         "tokens/t.h (tokens): includes normalise/a.h, in normalise, a folder not below it"),
        # the shared folder reaches up for a subsystem's header, and includes it back
        ({"shared/state.h": '#pragma once\n#include "shared/a_state.h"\n#include "tokens/t_state.h"\n',
          "tokens/t_state.h": '#pragma once\n#include "shared/object.h"\n'},
         "shared/state.h (shared): includes tokens/t_state.h, in tokens"),
        ({"shared/state.h": '#pragma once\n#include "shared/a_state.h"\n#include "tokens/t_state.h"\n',
          "tokens/t_state.h": '#pragma once\n#include "shared/object.h"\n'},
         "folder cycle: shared <-> tokens"),
        # the binder reaches for the module frame's folder
        ({"module/frame.h": '#pragma once\n',
          "function/binding.h": '#pragma once\n#include "module/frame.h"\n'},
         "function/binding.h (function): includes module/frame.h, in module"),
        # a file in no part's folder, and a folder the layers do not know
        ({"loose.h": '#pragma once\n'}, "loose.h: outside the folders"),
        ({"extra/x.h": '#pragma once\n'}, "extra/x.h: in extra, a folder of no layer"),
    ],
)
def test_a_fault_fails_the_check(tmp_path, changes, fault):
    result = run(make_tree(tmp_path, changes))
    assert result.returncode == 1
    assert fault in result.stderr


def test_the_graph_shows_the_folders_then_the_files(tmp_path):
    result = subprocess.run([sys.executable, str(CHECKER), str(make_tree(tmp_path, {})), "--graph"],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "[folder 0] shared -> -"
    assert "[folder 3] module -> normalise, tokens" in lines
    assert "[base] shared/compat.h -> shared/object.h" in lines


def test_each_folder_opens_with_what_it_may_include():
    """Each part's README names the folders the check lets it include."""
    checker = importlib.util.spec_from_file_location("check_includes", CHECKER)
    module = importlib.util.module_from_spec(checker)
    checker.loader.exec_module(module)
    tree = SOURCE_TREE / "src" / "norquill" / "utils"
    assert sorted(path.name for path in tree.iterdir() if path.is_dir()) == sorted(module.FOLDER_LAYERS)
    for folder in module.FOLDER_LAYERS:
        line = next(line for line in (tree / folder / "README.md").read_text().splitlines()
                    if line.startswith("May include:"))
        named = [name for name in module.FOLDER_LAYERS if f"`{name}/`" in line.split(";")[0]]
        assert sorted(named) == module.may_include(folder), (folder, line)


def test_an_empty_folder_fails(tmp_path):
    assert run(tmp_path).returncode == 1
