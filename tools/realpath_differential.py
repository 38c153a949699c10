"""validate_file_path's native resolution against os.path.realpath, at length.

    make realpath-differential
    .venv/python3.10/bin/python tools/realpath_differential.py [--trees N] [--paths N] [--seed S]

Builds generated trees (tests/realpath_trees.py: links to files, directories,
'/', '.', '..', relative and absolute targets, chains past 40, loops,
dangling links, a directory without search permission, non-UTF-8 names) and
compares, for every generated path and a set of bases, validate_file_path
with the model of tests/model.py, which calls os.path.realpath: the same
value of the same type, or the same exception type, message and errno.
Without a base the model's answer is os.path.realpath's own.  Each tree is
compared from several working directories; as root, every other tree is
handed to user nobody and compared by a child running as nobody, where the
locked directory really refuses lookups.  Between two rounds on the same
tree, links are pointed elsewhere, so that a changed tree is compared too.

Prints the number of cases and of mismatches (each mismatch in full); the
exit status is non-zero when any case disagrees.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import realpath_trees as trees  # noqa: E402  (tests/realpath_trees.py)
from norquill.utils import text as native  # noqa: E402


def bases(tree, rng):
    return [None, tree.root, tree.root + "/", rng.choice(tree.dirs), rng.choice(tree.links),
            tree.locked, "/", "", "."]


def compare_tree(tree, rng, count):
    """(cases, mismatches) over the tree from three working directories,
    with a change of links between the second and the third."""
    cases, found = 0, []
    for round_ in range(3):
        if round_ == 2:
            repoint_links(tree, rng)
        where = rng.choice([d for d in tree.dirs if d != tree.locked] + ["/"])
        try:
            os.chdir(where)
        except OSError:
            os.chdir(tree.root)
        names = trees.paths(tree, rng, count) + trees.long_paths(tree) + trees.ODD_NAMES
        for base in bases(tree, rng):
            for path in names if base is None else names[: count // 4]:
                cases += 1
                mismatch = trees.compare(native, path, base)
                if mismatch is not None:
                    found.append(repr(mismatch))
    return cases, found


def repoint_links(tree, rng):
    for link in rng.sample(tree.links, min(5, len(tree.links))):
        try:
            os.remove(link)
            os.symlink(os.path.relpath(rng.choice(tree.names), os.path.dirname(link)), link)
        except OSError:
            pass  # the link sits in a directory the current user cannot write


def as_nobody(tree, rng, count):
    """compare_tree in a child running as user nobody."""
    report = trees.as_nobody(tree, lambda: compare_tree(tree, rng, count))
    if report is None:
        return 0, ["child as nobody failed"]
    cases, found = report
    return cases, found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trees", type=int, default=200)
    parser.add_argument("--paths", type=int, default=400)
    parser.add_argument("--seed", type=int, default=12)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    start = time.perf_counter()
    totals = {"root": [0, 0], "nobody": [0, 0]}
    mismatches = []
    cwd = os.getcwd()
    for i in range(args.trees):
        top = tempfile.mkdtemp(prefix="nq-realpath-", dir="/tmp")
        try:
            os.chmod(top, 0o755)
            tree = trees.build_tree(os.path.realpath(top), rng, size=rng.choice([6, 12, 24]))
            unprivileged = os.geteuid() == 0 and i % 2 == 1
            who = "nobody" if unprivileged else "root" if os.geteuid() == 0 else "user"
            totals.setdefault(who, [0, 0])
            cases, found = (as_nobody if unprivileged else compare_tree)(tree, rng, args.paths)
            totals[who][0] += cases
            totals[who][1] += len(found)
            mismatches += found
        finally:
            os.chdir(cwd)
            shutil.rmtree(top, ignore_errors=True)
    for mismatch in mismatches[:50]:
        print("MISMATCH", mismatch)
    print("Python %s, %d trees, %.0f s" % (sys.version.split()[0], args.trees,
                                           time.perf_counter() - start))
    for who, (cases, bad) in totals.items():
        if cases:
            print("  as %-6s %9d cases %6d mismatches" % (who, cases, bad))
    print("  total     %9d cases %6d mismatches" % (sum(c for c, _ in totals.values()),
                                                    len(mismatches)))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
