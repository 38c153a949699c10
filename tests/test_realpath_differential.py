"""validate_file_path's resolution against os.path.realpath on generated trees.

The module resolves natively while os.path.realpath is the interpreter's
own; these cases hold every shape of name and link that realpath treats
apart (tests/realpath_trees.py), so that the native walk must give the same
str, or leave the name to realpath, which raises what it raises.  With a
base directory the comparison is with the model in tests/model.py, which
calls os.path.realpath twice.  The big run is tools/realpath_differential.py.
"""

import os
import random
import shutil
import tempfile

import pytest

import realpath_trees as trees

pytestmark = pytest.mark.thread_unsafe(reason="patches os.path and changes the working directory")


def cases_for(tree, rng, count):
    return trees.paths(tree, rng, count) + trees.long_paths(tree) + trees.ODD_NAMES


def bases_for(tree, rng):
    return [tree.root, tree.root + "/", "//" + tree.root.lstrip("/"), rng.choice(tree.dirs),
            rng.choice(tree.links), tree.locked, "/", "", "."]


def mismatches_in(mod, tree, rng, count=150, with_bases=60):
    cases = cases_for(tree, rng, count)
    found = [m for path in cases if (m := trees.compare(mod, path)) is not None]
    for base in bases_for(tree, rng):
        found += [m for path in cases[:with_bases] if (m := trees.compare(mod, path, base))]
    return len(cases) * (1 + 0) + with_bases * len(bases_for(tree, rng)), found


@pytest.mark.parametrize("seed", range(12))
def test_generated_tree(mod, tmp_path, monkeypatch, seed):
    rng = random.Random(seed)
    tree = trees.build_tree(os.path.realpath(str(tmp_path)), rng)
    monkeypatch.chdir(rng.choice([d for d in tree.dirs if d != tree.locked]))
    _, found = mismatches_in(mod, tree, rng)
    assert found == []


@pytest.mark.parametrize("where", ["root", "deep"])
def test_odd_names_from_the_root_and_below(mod, tmp_path, monkeypatch, where):
    rng = random.Random(where)
    tree = trees.build_tree(os.path.realpath(str(tmp_path)), rng)
    monkeypatch.chdir("/" if where == "root" else max(tree.dirs, key=len))
    assert [m for p in trees.ODD_NAMES if (m := trees.compare(mod, p))] == []
    assert [m for p in trees.ODD_NAMES if (m := trees.compare(mod, p, ""))] == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch to user nobody")
@pytest.mark.parametrize("seed", range(3))
def test_generated_tree_as_an_unprivileged_user(mod, seed):
    """Directories without search permission refuse lookups only to others
    than root: the tree belongs to nobody, and a child compares as nobody."""
    rng = random.Random(1000 + seed)
    top = tempfile.mkdtemp(prefix="nq-realpath-", dir="/tmp")
    try:
        os.chmod(top, 0o755)
        tree = trees.build_tree(os.path.realpath(top), rng)

        def compare():
            os.chdir(tree.root)
            count, found = mismatches_in(mod, tree, rng)
            return [count, [repr(m) for m in found]]

        report = trees.as_nobody(tree, compare)
        assert report is not None
        count, found = report
        assert count > 500 and found == []
    finally:
        shutil.rmtree(top)


def test_changes_between_two_calls_are_seen(mod, tmp_path, monkeypatch):
    root = os.path.realpath(str(tmp_path))
    for d in ("one", "two", "one/in"):
        os.mkdir(os.path.join(root, d))
    link = os.path.join(root, "link")
    monkeypatch.chdir(root)
    steps = [("one", "link/in"), ("two", "link/in"), ("/", "link/tmp"), ("one/in", "link"),
             (None, "link/x"), ("link", "link/x")]
    for target, path in steps:
        if os.path.lexists(link):
            os.remove(link)
        if target is None:
            os.mkdir(link)
        elif os.path.isdir(link):
            os.rmdir(link)
        if target is not None:
            os.symlink(target, link)
        for base in (None, root, "link", link + "/"):
            assert trees.compare(mod, path, base) is None
            assert trees.compare(mod, os.path.join(root, path), base) is None
        if target is None:
            os.rmdir(link)


def test_a_link_that_becomes_a_loop(mod, tmp_path, monkeypatch):
    root = os.path.realpath(str(tmp_path))
    monkeypatch.chdir(root)
    os.mkdir("d")
    os.symlink("d", "l")
    assert mod.validate_file_path("l/f") == os.path.join(root, "d", "f")
    os.remove("l")
    os.symlink("l", "l")
    assert trees.compare(mod, "l/f") is None
    assert trees.compare(mod, "l/f", root) is None


@pytest.mark.parametrize("length", [1, 7, 8, 9, 40, 41, 60, 120])
def test_chains_of_links(mod, tmp_path, monkeypatch, length):
    root = os.path.realpath(str(tmp_path))
    monkeypatch.chdir(root)
    os.mkdir("end")
    previous = "end"
    for i in range(length):
        os.symlink(previous, "c%d" % i)
        previous = "c%d" % i
    # Nested: each link's target goes through the one before it.
    previous = "end"
    for i in range(length):
        os.symlink(previous + "/", "n%d" % i)
        previous = "n%d/." % i
    for path in (previous, "c%d/f" % (length - 1), root + "/c%d" % (length - 1), "n0/f"):
        for base in (None, root, "c0"):
            assert trees.compare(mod, path, base) is None
