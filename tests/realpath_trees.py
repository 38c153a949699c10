"""Generated directory trees and paths for comparing validate_file_path's
resolution with os.path.realpath (tests/test_realpath_differential.py and
tools/realpath_differential.py).

``build_tree(top, rng)`` fills a fresh directory with directories, files
and symbolic links of every kind realpath treats apart: links to files,
to directories, to '/', to '.', to '..', relative and absolute targets,
targets with '//' and trailing slashes, chains longer than the system's 40,
loops, dangling links, a directory without search permission, and names
in several alphabets (ASCII, accented, CJK, and bytes that are not UTF-8,
which os decodes to lone surrogates).  ``paths(tree, rng, n)`` draws names
through it: absolute ('/', '//', '///' prefixes) and relative, '.' and empty
components, trailing slashes, names near PATH_MAX.  No path has a '..'
component, which validate_file_path refuses before resolving.

``compare(mod, path, base_dir)`` runs both and gives None when they agree,
else a description of the difference; an outcome is the value and its exact
type, or the exception's type, message and errno.
"""

import json
import os

import model

NAMES = ["a", "b", "d", "f", "x", "caf\u00e9", "\u65e5\u672c", "sp ace", "new\nline",
         os.fsdecode(b"\xff\xfe"), os.fsdecode(b"caf\xe9"), "-", "...", ".hidden", "\u00e9" * 3]


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as exc:  # noqa: BLE001 - compared, not swallowed
        return ("raise", type(exc), str(exc), getattr(exc, "errno", None))
    return ("ok", type(value), value)


def compare(mod, path, base_dir=None):
    """None when validate_file_path agrees with the model built on
    os.path.realpath, else (path, base_dir, native outcome, model outcome)."""
    got = outcome(mod.validate_file_path, path, base_dir)
    expected = outcome(model.validate_file_path, path, base_dir)
    if base_dir is None and ".." not in path.split(os.sep):
        # The model's result is exactly os.path.realpath's.
        assert expected == outcome(os.path.realpath, path)
    return None if got == expected else (path, base_dir, got, expected)


class Tree:
    def __init__(self, root):
        self.root = root
        self.dirs = [root]   # absolute names of directories
        self.names = []      # every entry's absolute name
        self.links = []      # absolute names of links
        self.locked = None   # a directory without search permission


def _link(tree, at, target):
    os.symlink(target, at)
    tree.links.append(at)
    tree.names.append(at)


def build_tree(top, rng, size=12):
    """Fills `top` (an existing, canonical directory) and returns a Tree."""
    tree = Tree(top)
    j = os.path.join
    for i in range(size):
        parent = rng.choice(tree.dirs)
        name = j(parent, rng.choice(NAMES) + str(i))
        if rng.random() < 0.5:
            os.mkdir(name)
            tree.dirs.append(name)
        else:
            with open(name, "w") as fh:
                fh.write("x")
        tree.names.append(name)
    entries = list(tree.names)

    def rel(frm, to):
        return os.path.relpath(to, os.path.dirname(frm))

    kinds = ["file", "dir", "root", "dot", "dotdot", "relative", "absolute", "double_slash",
             "trailing", "dangling", "self", "pair"]
    for i in range(size):
        parent = rng.choice(tree.dirs)
        at = j(parent, "l" + rng.choice(NAMES) + str(i))
        kind = rng.choice(kinds)
        target = rng.choice(entries)
        if kind == "file" or kind == "absolute":
            _link(tree, at, target)
        elif kind == "dir":
            _link(tree, at, rel(at, rng.choice(tree.dirs)))
        elif kind == "root":
            _link(tree, at, rng.choice(["/", "//", "///", "/."]))
        elif kind == "dot":
            _link(tree, at, rng.choice([".", "./", "./."]))
        elif kind == "dotdot":
            _link(tree, at, rng.choice(["..", "../", "../..", "../../.."]))
        elif kind == "relative":
            _link(tree, at, rel(at, target))
        elif kind == "double_slash":
            _link(tree, at, target.replace("/", "//", 2))
        elif kind == "trailing":
            _link(tree, at, rel(at, rng.choice(tree.dirs)) + "/")
        elif kind == "dangling":
            _link(tree, at, rng.choice(["missing", "/no/such/dir", "../gone/x", target + "/x"]))
        elif kind == "self":
            _link(tree, at, os.path.basename(at))
        elif kind == "pair":
            other = at + "_b"
            _link(tree, at, os.path.basename(other))
            _link(tree, other, os.path.basename(at))
    # A chain longer than the system's own limit of 40, ending in a file.
    length = rng.choice([3, 8, 9, 41, 45])
    previous = entries[0]
    for i in range(length):
        at = j(top, "chain%d" % i)
        _link(tree, at, os.path.basename(previous) if i else previous)
        previous = at
    # A directory that only its owner may search (root may search anyway).
    locked = j(top, "locked")
    os.mkdir(locked)
    with open(j(locked, "inside"), "w") as fh:
        fh.write("x")
    _link(tree, j(locked, "link"), "inside")
    os.chmod(locked, 0o600)
    tree.locked = locked
    tree.names += [locked, j(locked, "inside"), j(locked, "link")]
    return tree


def paths(tree, rng, n):
    """`n` names through the tree, absolute and relative to tree.root."""
    out = []
    for _ in range(n):
        name = rng.choice(tree.names)
        rest = os.path.relpath(name, tree.root)
        parts = rest.split(os.sep)
        # Odd components: '.', empty, a link in the middle, a missing name.
        for _ in range(rng.randrange(3)):
            where = rng.randrange(len(parts) + 1)
            parts.insert(where, rng.choice([".", "", "missing", "l" + rng.choice(NAMES)]))
        if rng.random() < 0.3 and tree.links:
            parts += os.path.relpath(rng.choice(tree.links), tree.root).split(os.sep)
        text = os.sep.join(parts)
        style = rng.random()
        if style < 0.4:
            text = rng.choice(["/", "//", "///"]) + os.path.relpath(tree.root, "/") + "/" + text
        elif style < 0.5:
            text = "./" + text
        if rng.random() < 0.2:
            text += rng.choice(["/", "//", "/.", "/./"])
        out.append(text)
    return out


def long_paths(tree):
    """Names around PATH_MAX (4096 bytes encoded), through '.' components."""
    out = []
    for target in (4090, 4095, 4096, 4097, 4200):
        for lead in (tree.root + "/", ""):
            pad = target - len(os.fsencode(lead)) - 2
            out.append(lead + "./" * (pad // 2) + "x" * (pad % 2) + "f")
    out.append(tree.root + "/" + "\u00e9" * 2047 + "/f")  # 4094 bytes of names
    out.append("a" * 256)  # one component longer than NAME_MAX
    return out


# Names that the native walk must leave to os.path.realpath, and its
# neighbours that it must not.
ODD_NAMES = [
    "", ".", "/", "//", "///", "//x", "///x/", "x/", "x//", "/./", "./", "/.//.",
    "a\x00b", "/\x00", "\ud800", "/tmp/\udfff", "\udcff", "/\udcc3\udca9",
    "\udcc3\udca9", "caf\u00e9", "\U0001f600/x", "sp ace/ x", "new\nline",
]


NOBODY = 65534


def as_nobody(tree, compare):
    """Runs compare() in a child as user nobody, after giving it the tree
    (directories without search permission refuse lookups only to others
    than root). compare() returns something JSON can carry; the child's
    answer is returned, or None when the child failed."""
    for dirpath, dirnames, filenames in os.walk(tree.root):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            os.lchown(name, NOBODY, NOBODY)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child never returns into its caller
        status = 1
        try:
            os.close(read)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            os.write(write, json.dumps(compare()).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        report = pipe.read()
    _, status = os.waitpid(pid, 0)
    if status != 0 or not report:
        return None
    return json.loads(report)
