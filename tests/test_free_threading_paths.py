"""validate_file_path while other threads change what it relies on.

The native walk answers only while os.path.realpath and everything it
reaches are the interpreter's own; the checks are cached against dict
versions, the walk keeps a spare workspace and what the system said about
each name, and a sys.monitoring tool or a patched function must send the
next call down the plain path. Here callers on threads of their own resolve
paths of their own under one base while meddlers rebind and patch those
pieces and put them back: every answer must be one the plain function
could give under some interleaving of the changes (tests/model.py), and
nothing may crash. On a free-threaded build the threads run at once; with
the interpreter lock they switch as often as it lets them.
"""

import builtins
import os
import posixpath
import stat
import sys
import sysconfig
import types

import pytest

import model
from outcomes import outcome
from threads import race

CALLERS = 4
SECONDS = 1.0


@pytest.fixture
def tree(tmp_path):
    """base/ d<i>/f   in<i> -> d<i>   out<i> -> tmp   dangling<i> -> gone,
    one set of names per caller."""
    root = os.path.realpath(str(tmp_path))
    base = os.path.join(root, "base")
    for i in range(CALLERS):
        os.makedirs(os.path.join(base, f"d{i}", "deep"))
        with open(os.path.join(base, f"d{i}", "deep", "f"), "w") as fh:
            fh.write("x")
        os.symlink(f"d{i}", os.path.join(base, f"in{i}"))
        os.symlink(root, os.path.join(base, f"out{i}"))
        os.symlink(f"gone{i}/x", os.path.join(base, f"dangling{i}"))
    return types.SimpleNamespace(root=root, base=base)


def caller_paths(tree, i):
    b = tree.base
    return [f"{b}/in{i}/deep/f", f"{b}/d{i}/./deep", f"{b}/out{i}/base/d{i}",
            f"{b}/dangling{i}", f"{b}/in{i}/../x", f"{b}/out{i}", "/"]


def fake_realpath(p):
    return "/fake" + posixpath.realpath(p)


def fake_os():
    """A module named os that resolves every name under /fake."""
    fake = types.ModuleType("os")
    fake.__dict__.update(vars(os))
    fake.path = types.SimpleNamespace(realpath=fake_realpath)
    return fake


def one_sided_os(faked):
    """os as a call sees it when the global is rebound between its two
    resolutions: only the name `faked` resolves through the fake."""
    def realpath(p):
        return fake_realpath(p) if p == faked else posixpath.realpath(p)
    return types.SimpleNamespace(sep=os.sep, path=types.SimpleNamespace(realpath=realpath))


def allowed_outcomes(path, base):
    """Every outcome of the plain function under the meddlers below: they
    change nothing but the module's `os` global, whose fake resolves under
    /fake, and a call may read the global before or after a rebinding at
    each of its reads."""
    f = model.validate_file_path
    views = [os, fake_os(), one_sided_os(path), one_sided_os(base)]
    return {outcome(f, path, base, os_module=view) for view in views} | \
        {outcome(f, path, None, os_module=view) for view in views[:2]}


def transparent(function):
    """A stand-in that does exactly what `function` does."""
    def stand_in(*args, **kwargs):
        return function(*args, **kwargs)
    return stand_in


def toggling(owner, name, replacement):
    """A meddler that sets owner.name to replacement() and puts it back."""
    original = getattr(owner, name)

    def meddle():
        setattr(owner, name, replacement())
        setattr(owner, name, original)
    return meddle, (owner, name, original)


def make_callers(mod, tree):
    callers = []
    for i in range(CALLERS):
        cases = [(p, tree.base) for p in caller_paths(tree, i)]
        expected = {case: allowed_outcomes(*case) for case in cases}
        expected.update({(p, None): allowed_outcomes(p, None) for p, _ in cases})

        def call(cases=cases, expected=expected):
            for path, base in cases:
                for b in (base, None):
                    got = outcome(mod.validate_file_path, path, b)
                    assert got in expected[path, b], (path, b, got)
        callers.append(call)
    return callers


def meddlers_and_restores(mod):
    """(meddlers, [(owner, name, original)]) for every piece the native walk
    relies on; all but the `os` global leave the answers as they were."""
    realpath = posixpath.realpath
    pieces = [
        toggling(mod, "os", fake_os),
        toggling(os, "path", lambda: _module_copy(posixpath)),
        toggling(posixpath, "realpath", lambda: transparent(realpath)),
        toggling(posixpath, "join", lambda: transparent(posixpath.join)),
        toggling(posixpath, "normpath", lambda: transparent(posixpath.normpath)),
        toggling(os, "lstat", lambda: transparent(os.lstat)),
        toggling(os, "readlink", lambda: transparent(os.readlink)),
        toggling(stat, "S_ISLNK", lambda: transparent(stat.S_ISLNK)),
    ]
    if realpath.__kwdefaults__ is not None:
        kwdefaults = realpath.__kwdefaults__

        def kwdefaults_items():
            # the very dict the guard recorded, changed in place and back
            for key, value in list(kwdefaults.items()):
                kwdefaults[key] = value
                kwdefaults["unused"] = None
                del kwdefaults["unused"]
        pieces.append((kwdefaults_items, None))
    meddlers = [meddle for meddle, _ in pieces]
    restores = [restore for _, restore in pieces if restore is not None]

    def namespaces():
        # a global of posixpath shadowing a built-in; a new key in builtins
        # and in the module's namespace; stat_result's type version moved
        posixpath.isinstance = isinstance
        del posixpath.isinstance
        builtins._norquill_probe = 1
        del builtins._norquill_probe
        mod._probe = 1
        del mod._probe
        os.stat_result._probe = 1
        del os.stat_result._probe
    meddlers.append(namespaces)

    if hasattr(sys, "monitoring"):
        mon = sys.monitoring
        code = realpath.__code__

        def tools():
            # a tool with global events, then one with local events on the
            # code the plain call runs, each set and cleared
            for tool in range(6):
                if mon.get_tool(tool) is None:
                    break
            else:
                return
            mon.use_tool_id(tool, "norquill-test")
            try:
                mon.set_events(tool, mon.events.PY_START)
                mon.set_events(tool, 0)
                mon.set_local_events(tool, code, mon.events.PY_START)
                mon.set_local_events(tool, code, 0)
            finally:
                mon.free_tool_id(tool)
        meddlers.append(tools)
    return meddlers, restores


def _module_copy(module):
    copy = types.ModuleType(module.__name__)
    copy.__dict__.update(vars(module))
    return copy


@pytest.mark.thread_unsafe
def test_callers_and_meddlers(mod, tree):
    callers = make_callers(mod, tree)
    for call in callers:  # warm: the native walk and every cache filled
        call()
    meddlers, restores = meddlers_and_restores(mod)
    try:
        race(callers, meddlers, SECONDS)
    finally:
        for owner, name, original in restores:
            setattr(owner, name, original)
    # and afterwards, alone, exactly the plain answers again
    for i in range(CALLERS):
        for path in caller_paths(tree, i):
            assert outcome(mod.validate_file_path, path, tree.base) == \
                outcome(model.validate_file_path, path, tree.base)


def function_fields_meddler():
    """(meddler, restore): posixpath.realpath's code, defaults and keyword
    defaults swapped for equal objects, and put back, by one thread.

    The objects are made once and kept: the interpreter's own call of a
    Python function reads those fields without taking a reference, so one
    that a swap let go of could be freed under a call of it."""
    realpath = posixpath.realpath
    code, defaults, kwdefaults = realpath.__code__, realpath.__defaults__, realpath.__kwdefaults__
    swapped = (code.replace(), () if defaults is None else tuple(defaults),
               None if kwdefaults is None else dict(kwdefaults))

    def meddle():
        realpath.__code__ = swapped[0]
        realpath.__code__ = code
        realpath.__defaults__ = swapped[1]
        realpath.__defaults__ = defaults
        if kwdefaults is not None:
            realpath.__kwdefaults__ = swapped[2]
            realpath.__kwdefaults__ = kwdefaults

    def restore():
        realpath.__code__, realpath.__defaults__ = code, defaults
        realpath.__kwdefaults__ = kwdefaults
    return meddle, restore


# The interpreter's setters of a Python function's code and defaults store
# without synchronising with its own calls of that function (3.13), which
# ThreadSanitizer reports whatever the module does.
TSAN = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")


@pytest.mark.thread_unsafe
@pytest.mark.skipif(TSAN, reason="the interpreter's own function setters race with its calls")
def test_callers_while_realpath_is_patched(mod, tree):
    callers = make_callers(mod, tree)
    meddle, restore = function_fields_meddler()
    try:
        race(callers, [meddle], SECONDS)
    finally:
        restore()
    for i in range(CALLERS):
        for path in caller_paths(tree, i):
            assert outcome(mod.validate_file_path, path, tree.base) == \
                outcome(model.validate_file_path, path, tree.base)


@pytest.mark.thread_unsafe
def test_callers_alone_get_the_lone_answers(mod, tree):
    """No meddler: the threads share the checks' verdicts and each keeps a
    workspace for its walks; each gets exactly what it would alone, at the
    pace of the native walk (calls made back to back, answers compared
    after each batch)."""
    callers = []
    for i in range(2 * CALLERS):
        # mostly short walks, so that calls come thick and fast
        b, j = tree.base, i % CALLERS
        cases = [(p, b) for p in [f"{b}/d{j}/deep/f", f"{b}/d{j}", b, f"{b}/in{j}/deep/f"]]
        expected = [model.validate_file_path(*case) for case in cases] * 50
        cases = cases * 50
        f = mod.validate_file_path

        def call(cases=cases, expected=expected, f=f):
            assert [f(path, base) for path, base in cases] == expected
        callers.append(call)
    race(callers, (), SECONDS)


@pytest.mark.thread_unsafe
def test_a_change_made_before_a_call_is_seen_by_it(mod, tree):
    """While other threads keep the checks' verdicts warm (and see the
    changes too), a rebinding made on one thread is seen by its very next
    call, every time, and so is putting it back."""
    path = f"{tree.base}/in0/deep/f"
    real = os.path.realpath(path)
    original = posixpath.realpath
    allowed = {real, "/seen" + real, "/fake" + real}

    def warmer():
        assert mod.validate_file_path(path) in allowed

    def rebinder():
        posixpath.realpath = lambda p, **kw: "/seen" + original(p, **kw)
        try:
            assert mod.validate_file_path(path) == "/seen" + real
        finally:
            posixpath.realpath = original
        assert mod.validate_file_path(path) == real
        mod.os = fake_os()
        try:
            assert mod.validate_file_path(path) == "/fake" + real
        finally:
            mod.os = os
        assert mod.validate_file_path(path) == real
    try:
        race([warmer] * CALLERS + [rebinder], (), SECONDS)
    finally:
        posixpath.realpath = original
