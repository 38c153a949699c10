"""What the native resolution of validate_file_path relies on, attacked.

The module resolves natively only while os.path.realpath and everything it
reaches are the interpreter's own and nobody watches.  Each test warms the
native walk up, then patches one piece (through monkeypatch, restored at
the end) and checks that the very next call does what os.path.realpath
does under the same patch.
"""

import builtins
import json
import os
import posixpath
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import types

import pytest

import model
from outcomes import outcome
from standins import Boom

pytestmark = pytest.mark.thread_unsafe(reason="patches os.path and posixpath")


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """root/ d/ f   l -> d   abs -> root/d/f   dangling -> missing   (cwd root)"""
    root = os.path.realpath(str(tmp_path))
    os.mkdir(os.path.join(root, "d"))
    with open(os.path.join(root, "d", "f"), "w") as fh:
        fh.write("x")
    os.symlink("d", os.path.join(root, "l"))
    os.symlink(os.path.join(root, "d", "f"), os.path.join(root, "abs"))
    os.symlink("missing", os.path.join(root, "dangling"))
    monkeypatch.chdir(root)
    return types.SimpleNamespace(root=root)


PATHS = ["l/f", "abs", "d/./f", "dangling", "", "/", "nothing/here"]


def warm(mod, tree):
    for path in PATHS:
        assert mod.validate_file_path(path) == os.path.realpath(path)
        assert outcome(mod.validate_file_path, path, tree.root) == \
            outcome(model.validate_file_path, path, tree.root)


class Armed:
    """Replacements misbehave only inside the calls compared (pytest itself
    uses isinstance and os.lstat too)."""
    on = False


def same_as_realpath(mod, paths=PATHS, base=None):
    """Every path gives what the model (os.path.realpath as patched now) gives."""
    for path in paths:
        Armed.on = True
        try:
            got = outcome(mod.validate_file_path, path, base)
            expected = outcome(model.validate_file_path, path, base)
        finally:
            Armed.on = False
        assert got == expected, path


def raising(original):
    def replacement(*args, **kwargs):
        if Armed.on:
            raise Boom("patched")
        return original(*args, **kwargs)
    return replacement


def recording(log, function):
    def wrapper(*args, **kwargs):
        log.append((function.__name__, args))
        return function(*args, **kwargs)
    return wrapper


# (object, attribute) of everything os.path.realpath reaches; those that
# this interpreter's realpath does not use must leave the results alone.
REACHED = [
    (os, "lstat"), (os, "readlink"), (os, "getcwd"), (os, "fspath"), (os, "stat"),
    (posixpath, "realpath"), (posixpath, "join"), (posixpath, "split"), (posixpath, "isabs"),
    (posixpath, "abspath"), (posixpath, "normpath"), (posixpath, "_joinrealpath"),
    (posixpath, "_get_sep"), (stat, "S_ISLNK"), (builtins, "isinstance"),
]
REACHED = [(owner, name) for owner, name in REACHED if hasattr(owner, name)]
IDS = ["%s.%s" % (owner.__name__, name) for owner, name in REACHED]


@pytest.mark.parametrize("owner,name", REACHED, ids=IDS)
def test_a_raising_replacement_is_seen_by_the_next_call(mod, tree, monkeypatch, owner, name):
    warm(mod, tree)
    monkeypatch.setattr(owner, name, raising(getattr(owner, name)))
    same_as_realpath(mod)
    same_as_realpath(mod, base=tree.root)


# What every version's realpath calls for "l/f" from the tree's root:
# a patch that raises there must raise out of the very next call.
ALWAYS_REACHED = [(os, "lstat"), (os, "getcwd"), (os, "fspath"), (stat, "S_ISLNK"),
                  (posixpath, "realpath")]
if sys.version_info < (3, 13):
    ALWAYS_REACHED += [(posixpath, "join"), (posixpath, "abspath"), (posixpath, "isabs")]


@pytest.mark.parametrize("owner,name", ALWAYS_REACHED,
                         ids=["%s.%s" % (o.__name__, n) for o, n in ALWAYS_REACHED])
def test_the_next_call_raises_what_the_patch_raises(mod, tree, monkeypatch, owner, name):
    warm(mod, tree)
    with monkeypatch.context() as patch:
        patch.setattr(owner, name, raising(getattr(owner, name)))
        Armed.on = True
        try:
            with pytest.raises(Boom):
                mod.validate_file_path("l/f")
        finally:
            Armed.on = False
    assert mod.validate_file_path("l/f") == os.path.join(tree.root, "d", "f")


@pytest.mark.parametrize("owner,name", REACHED, ids=IDS)
def test_a_recording_replacement_sees_the_same_calls(mod, tree, monkeypatch, owner, name):
    warm(mod, tree)
    log = []
    monkeypatch.setattr(owner, name, recording(log, getattr(owner, name)))
    for path in PATHS:
        del log[:]
        got = outcome(mod.validate_file_path, path, tree.root)
        native_calls = list(log)
        del log[:]
        assert got == outcome(model.validate_file_path, path, tree.root)
        assert native_calls == log


@pytest.mark.parametrize("change", ["code", "kwdefaults", "kwdefaults_dict", "isinstance_global",
                                    "stat_result", "module_class", "stat_module"])
def test_other_changes_are_seen_by_the_next_call(mod, tree, monkeypatch, change):
    warm(mod, tree)
    realpath = posixpath.realpath
    with monkeypatch.context() as patch:
        if change == "code":
            def other(filename, *, strict=False):
                return "/code"
            patch.setattr(realpath, "__code__", other.__code__)
            assert mod.validate_file_path("l/f") == "/code"
        elif change == "kwdefaults":
            patch.setattr(realpath, "__kwdefaults__", {"strict": True})
        elif change == "kwdefaults_dict":
            patch.setitem(realpath.__kwdefaults__, "strict", True)
            with pytest.raises(FileNotFoundError):
                mod.validate_file_path("nothing/here")
        elif change == "isinstance_global":
            # A global of posixpath shadowing the built-in.
            patch.setattr(posixpath, "isinstance", raising(isinstance), raising=False)
        elif change == "stat_result":
            # Every name looks like a link to realpath now.
            patch.setattr(os.stat_result, "st_mode", property(lambda st: stat.S_IFLNK),
                                raising=False)
        elif change == "module_class":
            class Counting(types.ModuleType):
                reads = []

                def __getattribute__(self, attr):
                    Counting.reads.append(attr)
                    return super().__getattribute__(attr)
            patch.setattr(os, "__class__", Counting)
            mod.validate_file_path("l/f")
            assert "path" in Counting.reads
            patch.setattr(os, "__class__", types.ModuleType)
            patch.setattr(posixpath, "__class__", Counting)
            del Counting.reads[:]
            mod.validate_file_path("l/f")
            assert "realpath" in Counting.reads
        elif change == "stat_module":
            fake = types.SimpleNamespace(S_ISLNK=lambda mode: False)
            patch.setattr(posixpath, "stat", fake)
            assert mod.validate_file_path("l/f") == os.path.join(tree.root, "l", "f")
        same_as_realpath(mod)
        same_as_realpath(mod, base=tree.root)
    warm(mod, tree)


def test_rebound_os_is_seen_by_the_next_call(mod, tree):
    warm(mod, tree)
    fake = types.ModuleType("os")
    fake.__dict__.update(vars(os))
    fake.path = types.SimpleNamespace(realpath=lambda p: "/fake/" + p)
    mod.os = fake
    assert mod.validate_file_path("l/f") == "/fake/l/f"
    mod.os = os
    assert mod.validate_file_path("l/f") == os.path.join(tree.root, "d", "f")


def test_the_current_directory_is_read_at_each_call(mod, tree, monkeypatch):
    warm(mod, tree)
    for where in ["d", "/", tree.root, "l"]:
        monkeypatch.chdir(where)
        for path in ["f", "", ".", "l/f", "x/y"]:
            assert mod.validate_file_path(path) == os.path.realpath(path)
            assert outcome(mod.validate_file_path, path, ".") == \
                outcome(model.validate_file_path, path, ".")


def test_a_removed_current_directory(mod, tree, monkeypatch):
    os.mkdir("gone")
    monkeypatch.chdir("gone")
    os.rmdir(os.path.join(tree.root, "gone"))
    for path in ["", "x", "/abs/x"]:
        assert outcome(mod.validate_file_path, path) == outcome(os.path.realpath, path)


# --------------------------------------------------------------------------
# somebody watching
# --------------------------------------------------------------------------


# Where posixpath's code says it comes from ("<frozen posixpath>" on 3.13).
POSIXPATH_CODE = posixpath.realpath.__code__.co_filename


def calls_seen(install, uninstall, call):
    """(event, function name) of what runs inside posixpath during call()."""
    seen = []

    def watcher(frame, event, arg):
        code = frame.f_code
        if event in ("call", "return") and code.co_filename == POSIXPATH_CODE:
            seen.append((event, code.co_name))
        elif event.startswith("c_") and code.co_filename == POSIXPATH_CODE:
            seen.append((event, arg.__name__))
        return watcher

    install(watcher)
    try:
        call()
    finally:
        uninstall(None)
    return seen


@pytest.mark.parametrize("how", ["setprofile", "settrace"])
@pytest.mark.parametrize("path,base", [("l/f", None), ("abs", "d"), ("dangling", None), ("", "")])
def test_a_watcher_sees_the_calls_of_the_plain_model(mod, tree, how, path, base):
    warm(mod, tree)
    install = getattr(sys, how)
    native = calls_seen(install, install, lambda: mod.validate_file_path(path, base))
    plain = calls_seen(install, install, lambda: model.validate_file_path(path, base))
    assert native == plain
    assert ("call", "realpath") in native


@pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="sys.monitoring is 3.12+")
@pytest.mark.parametrize("freed", [False, True], ids=["in use", "freed with its events"])
@pytest.mark.parametrize("scope", ["global", "local"])
def test_a_monitoring_tool_sees_the_calls_of_the_plain_model(mod, tree, scope, freed):
    """Global events, or local ones on realpath's code alone, are seen as
    the plain calls make them; a freed tool's events go on firing until
    3.14, whose free_tool_id clears them."""
    warm(mod, tree)
    mon = sys.monitoring
    tool = mon.PROFILER_ID
    code = os.path.realpath.__code__

    def set_events(events):
        if scope == "global":
            mon.set_events(tool, events)
        else:
            mon.set_local_events(tool, code, events)

    mon.use_tool_id(tool, "norquill-test")
    try:
        seen = []
        mon.register_callback(tool, mon.events.PY_START,
                              lambda code, offset: seen.append(code.co_name)
                              if code.co_filename == POSIXPATH_CODE else None)
        set_events(mon.events.PY_START)
        if freed:
            mon.free_tool_id(tool)
        mod.validate_file_path("l/f", "d")
        native = list(seen)
        del seen[:]
        model.validate_file_path("l/f", "d")
        assert native == seen
        assert ("realpath" in native) == (not freed or sys.version_info < (3, 14))
    finally:
        if mon.get_tool(tool) is None:
            mon.use_tool_id(tool, "norquill-test")
        set_events(0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)


def test_near_the_recursion_limit(mod, tree):
    """Where os.path.realpath would run out of stack, the call does too: it
    never answers natively where the interpreter could not have."""
    def at(remaining, call):
        if remaining:
            return at(remaining - 1, call)
        try:
            return call()
        except RecursionError:
            return RecursionError

    def reaches(n):
        try:
            return at(n, lambda: None) is None
        except RecursionError:
            return False

    deepest = 0
    while reaches(deepest + 1):
        deepest += 1
    expected = os.path.realpath("l/f")
    refused = 0
    for n in range(deepest, deepest - 80, -1):
        direct = at(n, lambda: os.path.realpath("l/f"))
        got = at(n, lambda: mod.validate_file_path("l/f"))
        if direct is RecursionError:
            refused += 1
            assert got is RecursionError, n
        else:
            assert got in (expected, RecursionError), n
    # Before 3.13 realpath needs frames of its own (_joinrealpath, join...).
    assert (refused > 0) == (sys.version_info < (3, 13)) and direct == expected


# --------------------------------------------------------------------------
# the walk is native at all
# --------------------------------------------------------------------------

STRACE = shutil.which("strace")


def last_call_system_calls(tree, patched):
    """The readlink and stat calls the system saw during one
    validate_file_path("l/f", root), after three to warm it up, in a fresh
    interpreter; with `patched`, os.lstat wrapped first."""
    snippet = textwrap.dedent("""
        import os, sys
        from norquill.utils import text
        if %r:
            real = os.lstat
            os.lstat = lambda *a, **k: real(*a, **k)
        for _ in range(3):
            text.validate_file_path("l/f", %r)
        os.write(2, b"@@start\\n")
        text.validate_file_path("l/f", %r)
        os.write(2, b"@@end\\n")
    """ % (patched, tree.root, tree.root))
    log = os.path.join(tree.root, "strace.log")
    subprocess.run([STRACE, "-f", "-o", log, "-e", "trace=readlink,lstat,newfstatat,stat,write",
                    sys.executable, "-c", snippet], check=True, capture_output=True)
    with open(log) as fh:
        lines = fh.read().split("@@start", 1)[1].split("@@end", 1)[0].splitlines()
    readlinks = [line for line in lines if "readlink(" in line]
    stats = [line for line in lines if "stat(" in line or "statat(" in line]
    return readlinks, stats


@pytest.mark.skipif(STRACE is None, reason="needs strace")
@pytest.mark.parametrize("patched", [False, True])
def test_the_native_walk_asks_readlink_only(mod, tree, patched):
    """Unpatched, the system sees one readlink per name and no lstat (that
    is the native walk); with os.lstat wrapped, the interpreter's lstat."""
    readlinks, stats = last_call_system_calls(tree, patched)
    if patched:
        assert stats
    else:
        assert stats == [] and readlinks


# --------------------------------------------------------------------------
# the walk is chosen by the code it finds
# --------------------------------------------------------------------------

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
SHAPES = os.path.join(os.path.dirname(TOOLS), "src", "norquill", "utils", "paths",
                      "realpath_shapes.cpp")


def known_fingerprints():
    """The table of realpath_shapes.cpp: fingerprint -> walk."""
    with open(SHAPES) as fh:
        return {int(h, 16): walk for h, walk in
                re.findall(r"\{0x([0-9a-f]{16})ULL, RealpathWalk::(\w+)\}", fh.read())}


def this_fingerprint():
    sys.path.insert(0, TOOLS)
    try:
        import realpath_fingerprint
    finally:
        sys.path.remove(TOOLS)
    return realpath_fingerprint.fingerprint()


@pytest.mark.skipif(not os.path.exists(SHAPES), reason="needs the source tree")
def test_the_fingerprint_of_this_interpreter_is_known():
    """The interpreters the project tests on all walk natively; on another
    one, os.path.realpath answers (the strace test below tells which)."""
    known = known_fingerprints()
    assert len(known) >= 7
    if this_fingerprint() not in known:
        if os.environ.get("CI"):
            pytest.fail("this interpreter's realpath is not in realpath_shapes.cpp: "
                        "add the line of tools/realpath_fingerprint.py")
        pytest.skip("a realpath body the native walk does not know")
    assert known[this_fingerprint()] == ("one_loop" if sys.version_info >= (3, 13) else "in_parts")


@pytest.mark.skipif(STRACE is None, reason="needs strace")
@pytest.mark.skipif(not os.path.exists(SHAPES), reason="needs the source tree")
def test_the_native_walk_runs_exactly_for_known_bodies(mod, tree):
    """The module's fingerprint is the Python one: the walk is native (no
    lstat) exactly when this interpreter's body is in the table."""
    readlinks, stats = last_call_system_calls(tree, patched=False)
    assert (stats == []) == (this_fingerprint() in known_fingerprints())


def test_an_altered_body_is_left_to_os_path_realpath(tree):
    """realpath's code altered before the import (here: os.stat asked where
    it asks os.lstat, so that no link is seen as one) is a body the walk
    does not know, although everything else about it is posixpath's own:
    every call, the first included, answers as the altered function does."""
    snippet = textwrap.dedent("""
        import json, os, posixpath
        holder = next(f for f in (posixpath.realpath, getattr(posixpath, "_joinrealpath", None))
                      if f is not None and "lstat" in f.__code__.co_names)
        code = holder.__code__
        holder.__code__ = code.replace(co_names=tuple(
            "stat" if name == "lstat" else name for name in code.co_names))
        from norquill.utils import text
        paths = ["l/f", "abs", "d/f"]
        print(json.dumps([[text.validate_file_path(p), os.path.realpath(p)] for p in paths]))
    """)
    done = subprocess.run([sys.executable, "-c", snippet], check=True, capture_output=True,
                          text=True, cwd=tree.root)
    pairs = json.loads(done.stdout)
    assert all(got == expected for got, expected in pairs)
    assert pairs[0][1] == os.path.join(tree.root, "l", "f")
