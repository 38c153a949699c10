"""The native sources' headers include one another one way (tools/check_includes.py)."""

import pathlib
import subprocess
import sys

import pytest

SOURCE_TREE = pathlib.Path(__file__).resolve().parent.parent
CHECKER = SOURCE_TREE / "tools" / "check_includes.py"

# A tree that keeps the layers: base, a type header, state.h, a subsystem
# reading the state, a source file.
LAYERED = {
    "object.h": "#pragma once\n#include <Python.h>\n",
    "compat.h": '#pragma once\n#include "object.h"\n',
    "a_state.h": '#pragma once\n#include "compat.h"\n',
    "state.h": '#pragma once\n#include "a_state.h"\n#include "object.h"\n',
    "a.h": '#pragma once\n#include "state.h"\n',
    "b.h": '#pragma once\n#include "a.h"\n',
    "a.cpp": '#include "a.h"\n#include "b.h"\n',
}


def run(folder):
    return subprocess.run(
        [sys.executable, str(CHECKER), str(folder)], capture_output=True, text=True, check=False
    )


def make_tree(root, changes):
    files = {**LAYERED, **changes}
    for name, text in files.items():
        if text is not None:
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
        ({"state.h": '#pragma once\n#include "a_state.h"\n#include "a.h"\n'}, "state.h (state): includes a.h"),
        # state.h includes a header above it even without a cycle
        ({"state.h": '#pragma once\n#include "b.h"\n', "b.h": '#pragma once\n'}, "includes b.h, a subsystem header above it"),
        # a type header reaches for the state
        ({"a_state.h": '#pragma once\n#include "state.h"\n'}, "a_state.h (types): includes state.h"),
        # the base includes a type header
        ({"compat.h": '#pragma once\n#include "a_state.h"\n'}, "compat.h (base): includes a_state.h"),
        # two subsystem headers include each other
        ({"a.h": '#pragma once\n#include "b.h"\n'}, "cycle: a.h <-> b.h"),
        # a header includes itself
        ({"b.h": '#pragma once\n#include "b.h"\n'}, "cycle: b.h"),
        # an include that names no file of the folder
        ({"b.h": '#pragma once\n#include "gone.h"\n'}, "b.h: includes gone.h, which is not a file"),
        ({"b.h": '#pragma once\n#include "a.cpp"\n'}, "b.h: includes the source file a.cpp"),
    ],
)
def test_a_fault_fails_the_check(tmp_path, changes, fault):
    result = run(make_tree(tmp_path, changes))
    assert result.returncode == 1
    assert fault in result.stderr


def test_an_empty_folder_fails(tmp_path):
    assert run(tmp_path).returncode == 1
