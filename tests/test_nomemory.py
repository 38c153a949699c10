"""Allocation failure: every call gives its right outcome or a MemoryError.

For every path of every function -- the entries of tests/paths_catalogue.py,
which tools/smoke.py and tools/leaks.py walk too -- and for the import of
the module the n-th allocation is made to fail with ``_testcapi.set_nomemory``, for every
n from 1 until the call runs untouched.  Two modes:

* ``exhaust``: the n-th allocation and every later one fail (memory is
  gone); the sweep stops at the first n for which the call gives its right
  outcome and an allocation made right after it still succeeds, so that
  nothing the call did can have failed;
* ``single``: only the n-th allocation fails and the ones after it succeed,
  which drives the code that recovers from a failure and carries on; it
  covers the same range of n as the exhaust sweep needed.

Each sweep runs twice, once on a cold module (its per-character tables and
cached lookups still empty) and once warm.  Every outcome must be the
documented result (value and exact type) or the documented exception (type
and message), or a MemoryError; anything else (SystemError, another
exception type, a wrong value, a crash) fails the test and reports n.

Every sweep runs in a subprocess of its own, so a crash shows as a failed
test naming the path, the mode and the n reached.  This file is also that
subprocess's program: ``python test_nomemory.py sweep NAME`` (NAME: a
function and a chunk of its entries, ``count_tokens-01``) and
``python test_nomemory.py import VARIANT``.

After the sweeps the refcounts of the arguments and of the module's tables
must be what they were before, and one more full warm sweep must leave
``sys.getallocatedblocks()`` where it was.

The sweeps run on CPython 3.10; later interpreters hang or lose exceptions
under set_nomemory on their own (see the skip below).

The default suite sweeps every n of every path (a cold, a warm and a single
sweep each); the import sweep forks one child per n, every n with
``NQ_FULL=1`` and every third n otherwise.
"""

import gc
import json
import os
import subprocess
import sys

# The file also runs as the children's script, where pytest stays unloaded.
if "pytest" in sys.modules:
    import pytest

    pytestmark = pytest.mark.thread_unsafe(reason="makes allocations fail for the whole process")

MODULE = "norquill.utils.text"
CAP = 2000                      # n values per path at most
RESULT_MARK = "@@nomemory@@"
FULL = os.environ.get("NQ_FULL") == "1"


# --------------------------------------------------------------------------
# Expected outcomes
# --------------------------------------------------------------------------

class Raises:
    """An expected exception: exact type and message.

    ``by_interpreter``: the message is the interpreter's own (an exception
    raised by an operation that the body calls and passed through).  When
    the allocation of such a message fails, the interpreter raises the
    exception with no message at all (``PyErr_Format``, ``PyErr_SetString``),
    which is then what the caller gets, as it would from Python code; so
    for those an empty message is accepted too.  Messages that the module
    builds itself must be whole, or the call must raise MemoryError.
    """

    def __init__(self, exc_type, message, by_interpreter=False, match=None):
        self.exc_type, self.message, self.match = exc_type, message, match
        self.by_interpreter = by_interpreter

    def __repr__(self):
        return f"Raises({self.exc_type.__name__}, {self.message!r})"


#: Exceptions that the model raises with the interpreter's own message.
MODULE_MESSAGES = ("Argument '", "Expected ", "name '", "Path ")


def same_outcome(got_value, got_exc, expected):
    if isinstance(expected, Raises):
        if got_exc is None or type(got_exc) is not expected.exc_type:
            return False
        if expected.by_interpreter and got_exc.args == ():
            return True
        return ((expected.message is None or str(got_exc) == expected.message)
                and (expected.match is None or expected.match in str(got_exc)))
    return got_exc is None and type(got_value) is type(expected) and got_value == expected


def describe(value, exc):
    if exc is not None:
        return f"{type(exc).__name__}: {str(exc)[:300]}"
    return f"value {value!r:.300}"


# --------------------------------------------------------------------------
# Scenarios: the entries of tests/paths_catalogue.py, function by function,
# CHUNK entries to a scenario (one subprocess each).  The real tokenizer is
# left out (it is not this module's code); the subprocess runs as if
# tiktoken were not importable, and the stand-in tokenizers of the
# catalogue take its place.
# --------------------------------------------------------------------------

CHUNK = 60


def _entries(tree):
    """The catalogue without its long inputs: a call of thousands of
    allocations is past what a sweep of every n can reach (CAP)."""
    import paths_catalogue
    return {func: [p for p in entries if not p.long]
            for func, entries in paths_catalogue.catalogue(tree, with_tiktoken=False).items()}


def scenario_names():
    """Names of the scenarios, FUNCTION-NN; the catalogue is built in a
    throw-away tree only to count its entries."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="nq-nomemory-") as tree:
        import paths_catalogue
        paths_catalogue.make_tree(tree)
        counts = {func: len(entries) for func, entries in _entries(tree).items()}
    return [f"{func}-{i:02d}" for func, count in counts.items()
            for i in range((count + CHUNK - 1) // CHUNK)]


def expected_raises(path, outcome):
    """The catalogue's expected outcome as a value or a Raises."""
    if outcome[0] == "value":
        return outcome[1]
    _, kind, message, match = outcome
    if message is not None:
        built_here = message.startswith(MODULE_MESSAGES + (path.func + "()",))
        return Raises(kind, message, by_interpreter=not built_here)
    # A part of the message only: the module's own (it must be whole); no
    # message at all: the type alone is checked.
    return Raises(kind, None, match=match, by_interpreter=match is None)


def shared(obj):
    """Objects the interpreter shares everywhere: their counts move with any code."""
    if obj is None or obj is Ellipsis or obj is NotImplemented or type(obj) is bool:
        return True
    if type(obj) is int and -5 <= obj <= 256:
        return True
    return type(obj) in (str, bytes, tuple) and len(obj) <= 1


def scenario(m, name, tree):
    """(calls, watched) of the scenario `name`: calls, a list of (path,
    expected); watched, the objects whose refcounts must not change."""
    import model
    import paths_catalogue
    func, chunk = name.rsplit("-", 1)
    start = int(chunk) * CHUNK
    # As if tiktoken were not importable: the estimate, and the stand-ins.
    m._HAS_TIKTOKEN = False
    vars(m).pop("tiktoken", None)
    model.TIKTOKEN, model.HAS_TIKTOKEN = model.UNBOUND, False
    paths = _entries(tree)[func][start:start + CHUNK]
    calls = []
    for path in paths:
        with paths_catalogue.applied(m, path):
            calls.append((path, expected_raises(path, paths_catalogue.expected(path))))
    watched = [obj for path in paths
               for obj in (*path.args, *path.kwargs.values(),
                           *(v for v in path.rebind.values() if v is not paths_catalogue.DELETE))
               if not shared(obj)]
    return calls, watched


# --------------------------------------------------------------------------
# The sweep (runs in the subprocess)
# --------------------------------------------------------------------------

def _attempt(thunk, n, single, set_nomemory, remove_hooks):
    """One call with the n-th allocation failing.  Returns (value, exc, untouched)."""
    value = exc = None
    set_nomemory(n, n + 1 if single else 0)
    try:
        value = thunk()
    except BaseException as error:  # noqa: BLE001
        exc = error
    finally:
        try:
            bytearray(1)
            probe = True
        except MemoryError:
            probe = False
        remove_hooks()
    # The traceback holds this frame, which holds the exception: drop the
    # tracebacks so that the exceptions (MemoryErrors above all, whose
    # preallocated instances the interpreter needs while memory is short)
    # are freed at once instead of piling up in reference cycles.
    chained = exc
    while chained is not None:
        chained.__traceback__ = None
        chained = chained.__context__
    return value, exc, probe


def sweep_call(label, thunk, expected, mode, limit, progress):
    """Sweep one call; returns (n at which it ran untouched or the limit, problems)."""
    import _testcapi
    set_nomemory, remove_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    problems, counts, wrong = [], {}, {}
    single = mode == "single"
    last = limit
    for n in range(1, limit + 1):
        os.write(progress, f"{mode} {label!r:.80} n={n}\n".encode("utf-8", "backslashreplace"))
        value, exc, probe = _attempt(thunk, n, single, set_nomemory, remove_hooks)
        right = same_outcome(value, exc, expected)
        if right:
            kind = "right"
        elif isinstance(exc, MemoryError):
            kind = "MemoryError"
        else:
            kind = "wrong"
            wrong.setdefault(describe(value, exc), []).append(n)
        counts[kind] = counts.get(kind, 0) + 1
        del value, exc
        if not single and right and probe:
            last = n
            break
    else:
        if not single:
            problems.append(f"{label}: {mode}: still touched after {limit} allocations")
    for got, ns in wrong.items():
        shown = ", ".join(map(str, ns[:8])) + (", ..." if len(ns) > 8 else "")
        problems.append(f"{label}: {mode}: n={shown} ({len(ns)} values): got {got}; "
                        f"expected {expected!r:.200} or MemoryError")
    return last, counts, problems


def run_sweep(name):
    import importlib
    import tempfile

    import paths_catalogue
    m = importlib.import_module(MODULE)
    tree = tempfile.mkdtemp(prefix="nq-nomemory-")   # removed at the end
    paths_catalogue.make_tree(tree)
    calls, watched = scenario(m, name, os.path.realpath(tree))
    tables = [vars(m).get(k) for k in ("STOP_WORDS", "IRREGULAR_PLURALS", "normalize_term",
                                       "count_tokens", "_EDGE_PUNCTUATION")]
    watched = [w for w in watched + tables if w is not None]
    # The empty string is everybody's: its count says nothing about the module.
    watched = [w for w in watched if w != ""]
    progress = sys.stderr.fileno()
    report = {"name": name, "calls": len(calls), "sweeps": [], "problems": []}

    def sweep_all(mode, limits=None):
        reached = []
        for i, (path, expected) in enumerate(calls):
            limit = CAP if limits is None else limits[i] + 2
            label = path.label
            with paths_catalogue.applied(m, path):
                thunk = path.call(m)
                last, counts, problems = sweep_call(label, thunk, expected, mode, limit,
                                                    progress)
                del thunk
            report["sweeps"].append({"call": label, "mode": mode, "n": last, "counts": counts})
            report["problems"].extend(problems)
            reached.append(last)
        return reached

    # The native path resolution leaves posixpath's own functions idle, so
    # 3.10 would make their per-code caches (after 1,024 runs) inside the
    # measured sweep below: run them often enough beforehand.
    for _ in range(1100):
        os.path.realpath(tree)
    sweep_all("exhaust-cold")
    reached = sweep_all("exhaust-warm")
    # From here on every cache is filled: nothing may change any more.
    gc.collect()
    refs_before = [sys.getrefcount(w) for w in watched]
    sweep_all("single", reached)
    # One more warm sweep: nothing may accumulate.
    gc.collect()
    blocks_before = sys.getallocatedblocks()
    sweep_all("exhaust-again")
    del report["sweeps"][-len(calls):]
    report["attempts"] = sum(sum(sw["counts"].values()) for sw in report["sweeps"])
    gc.collect()
    report["blocks_delta"] = sys.getallocatedblocks() - blocks_before
    refs_after = [sys.getrefcount(w) for w in watched]
    report["refcount_changes"] = [
        f"{w!r:.60}: {a} -> {b}" for w, a, b in zip(watched, refs_before, refs_after) if a != b]
    print(RESULT_MARK + json.dumps(report))
    import shutil
    shutil.rmtree(tree, ignore_errors=True)


# --------------------------------------------------------------------------
# The import sweep (runs in the subprocess; one forked child per n)
# --------------------------------------------------------------------------

NAMESPACE = [
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
    "__builtins__", "os", "re", "unicodedata", "List", "Set", "Optional",
    "_EDGE_PUNCTUATION", "tiktoken", "_HAS_TIKTOKEN", "STOP_WORDS", "IRREGULAR_PLURALS",
    "validate_file_path", "normalize_term", "normalize_items", "extract_concepts",
    "count_tokens", "count_messages_tokens", "__test__",
]


def namespace_problems(m, with_tiktoken):
    """What is wrong with the namespace of a module whose import succeeded."""
    import builtins
    import re
    import typing
    import unicodedata

    import model
    expected = [k for k in NAMESPACE if with_tiktoken or k != "tiktoken"]
    ns = vars(m)
    problems = []
    if list(ns) != expected:
        problems.append(f"namespace {list(ns)}")
        return problems
    checks = {
        "__builtins__": ns["__builtins__"] is builtins,
        "os": ns["os"] is os, "re": ns["re"] is re, "unicodedata": ns["unicodedata"] is unicodedata,
        "typing": (ns["List"], ns["Set"], ns["Optional"]) == (typing.List, typing.Set,
                                                             typing.Optional),
        "pattern": ns["_EDGE_PUNCTUATION"].pattern == r"^[^\w]+|[^\w]+$",
        "_HAS_TIKTOKEN": ns["_HAS_TIKTOKEN"] is with_tiktoken,
        "STOP_WORDS": type(ns["STOP_WORDS"]) is set and ns["STOP_WORDS"] == model.STOP_WORDS,
        "IRREGULAR_PLURALS": list(ns["IRREGULAR_PLURALS"].items())
        == list(model.IRREGULAR_PLURALS.items()),
        "__test__": list(ns["__test__"]) == ["normalize_term (line 135)",
                                             "extract_concepts (line 204)"],
        "__doc__": ns["__doc__"] == "\nText processing utilities for Norquill.\n",
        "functions": all(ns[f].__name__ == f and ns[f].__module__ == MODULE
                         for f in NAMESPACE[18:24]),
        "normalize_term": m.normalize_term("Automóveis") == "automovel",
        "extract_concepts": m.extract_concepts("Quais são os veículos da empresa?")
        == ["quais", "sao", "veiculo", "empresa"],
        "normalize_items": m.normalize_items(["Carros", "carro", "ações"]) == {"carro", "acao"},
        "validate_file_path": m.validate_file_path("/tmp/x") == os.path.realpath("/tmp/x"),
    }
    saved = ns["_HAS_TIKTOKEN"]
    ns["_HAS_TIKTOKEN"] = False
    checks["count_messages_tokens"] = m.count_messages_tokens([{"content": "abcd"}, {}]) == 2
    ns["_HAS_TIKTOKEN"] = saved
    problems += [k for k, ok in checks.items() if not ok]
    return problems


def acceptable_import_error(exc):
    """MemoryError, or the RuntimeError of the import machinery's module
    locks ("can't allocate lock"), which the interpreter raises for a failed
    lock allocation: at the start of any import, and inside the body's own
    `import tiktoken`, whose non-ImportError exceptions the module lets
    through as documented."""
    return isinstance(exc, MemoryError) or (
        type(exc) is RuntimeError and str(exc) == "can't allocate lock")


def _prepare_import(variant):
    """Import what the module body imports, so that the sweep covers the
    module's own steps; 'blocked' makes tiktoken unimportable."""
    import importlib.util
    import re  # noqa: F401
    import typing  # noqa: F401
    import unicodedata  # noqa: F401

    import model  # noqa: F401 - namespace_problems needs it after the fork
    if variant == "blocked":
        sys.modules["tiktoken"] = None
    else:
        import tiktoken  # noqa: F401
    assert MODULE not in sys.modules
    return importlib.util.find_spec(MODULE)  # also fills the path finder's caches


def _hooked(thunk, n, single):
    import _testcapi
    return _attempt(thunk, n, single, _testcapi.set_nomemory, _testcapi.remove_mem_hooks)


def _step_import(spec, n, step):
    """The create and exec steps called as the import machinery calls them,
    with the n-th allocation of `step` ('create' or 'exec') and every later
    one failing; the machinery's own Python code runs with memory back (the
    interpreter cannot unwind its import code with no memory at all).
    Returns (module or None, exc or None, untouched)."""
    import _imp
    from importlib import _bootstrap
    if step == "create":
        module, exc, probe = _hooked(lambda: _imp.create_dynamic(spec), n, False)
        if exc is not None:
            return None, exc, probe
    else:
        module = _imp.create_dynamic(spec)
    _bootstrap._init_module_attrs(spec, module)
    sys.modules[spec.name] = module
    if step == "exec":
        _, exc, probe = _hooked(lambda: _imp.exec_dynamic(module), n, False)
    else:
        exc = None
        _imp.exec_dynamic(module)
    if exc is not None:
        # What the machinery does when exec fails.
        sys.modules.pop(spec.name, None)
        return None, exc, probe
    return sys.modules[spec.name], None, probe


def _import_child(spec, variant, mode, n, write_fd):
    """In a forked child: one import with allocation n failing, then, after a
    failure, the ordinary import.  Exit status 10 means "ran untouched"."""
    import importlib
    if mode == "single":
        value, exc, probe = _hooked(lambda: importlib.import_module(MODULE), n, True)
        probe = exc is None and _single_untouched(n)
    else:
        value, exc, probe = _step_import(spec, n, mode)
    out = {"n": n}
    failed = exc is not None
    if failed:
        out["exc"] = describe(None, exc)
        out["bad_exc"] = not acceptable_import_error(exc)
        # The machinery's own steps after a successful exec step (moving the
        # entry to the end of sys.modules, binding the parent package's
        # attribute) can fail too; the module then stays, complete.
        left = sys.modules.get(MODULE)
        if left is not None and namespace_problems(left, variant != "blocked"):
            out["left_in_sys_modules_incomplete"] = True
        del exc
        try:
            value = importlib.import_module(MODULE)
        except BaseException as again:  # noqa: BLE001
            out["reimport"] = describe(None, again)
            value = None
    out["problems"] = (namespace_problems(value, variant != "blocked") if value is not None
                       else ["no module"])
    os.write(write_fd, json.dumps(out).encode())
    os._exit(10 if (not failed and probe) else 0)


_IMPORT_ALLOCATIONS = {}


def _single_untouched(n):
    """Single mode: the import ran untouched when n is past the number of
    allocations an import makes (counted by the parent, see run_import_sweep)."""
    return n > _IMPORT_ALLOCATIONS.get("count", 10 ** 9)


def _count_import_allocations():
    """The number of allocations of one whole import: the least n for which
    an import with every allocation from the n-th on failing still succeeds
    (found by bisection, a forked child per probe)."""
    def succeeds(n):
        pid = os.fork()
        if pid == 0:
            import _testcapi
            import importlib
            _testcapi.set_nomemory(n, 0)
            try:
                importlib.import_module(MODULE)
                ok = True
            except BaseException:  # noqa: BLE001
                ok = False
            os._exit(10 if ok else 0)
        _, status = os.waitpid(pid, 0)
        return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 10

    low, high = 1, 64
    while not succeeds(high):
        low, high = high, high * 2
        if high > 100 * CAP:
            return None
    while low < high:
        mid = (low + high) // 2
        if succeeds(mid):
            high = mid
        else:
            low = mid + 1
    return high


def run_import_sweep(variant, mode):
    """variant: 'tiktoken' (importable) or 'blocked'; mode: 'create' or
    'exec' (that step with memory exhausted from allocation n on) or
    'single' (the real import with only allocation n failing)."""
    step = 1 if FULL or mode == "create" else 3
    report = {"variant": variant, "mode": mode, "children": 0, "problems": [],
              "exceptions": {}}
    spec = _prepare_import(variant)
    if mode == "single":
        count = _count_import_allocations()
        report["import_allocations"] = count
        _IMPORT_ALLOCATIONS["count"] = count
        limit = count + 2 if count else CAP
    else:
        limit = CAP
    for n in range(1, limit + 1):
        if n % step and 40 < n < limit - 4:
            continue
        os.write(sys.stderr.fileno(), f"import {variant} {mode} n={n}\n".encode())
        read_fd, write_fd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            _import_child(spec, variant, mode, n, write_fd)
        os.close(write_fd)
        data = b""
        while chunk := os.read(read_fd, 65536):
            data += chunk
        os.close(read_fd)
        _, status = os.waitpid(pid, 0)
        report["children"] += 1
        if os.WIFSIGNALED(status) or os.WEXITSTATUS(status) not in (0, 10):
            report["problems"].append(f"n={n}: child ended with status {status}")
            continue
        out = json.loads(data)
        if "exc" in out:
            report["exceptions"][out["exc"]] = report["exceptions"].get(out["exc"], 0) + 1
            if out["bad_exc"] or "left_in_sys_modules_incomplete" in out or "reimport" in out:
                report["problems"].append(f"n={n}: {out}")
        if out["problems"]:
            report["problems"].append(f"n={n}: namespace after the import: {out['problems']}")
        if os.WEXITSTATUS(status) == 10:
            report["untouched_at"] = n
            break
    print(RESULT_MARK + json.dumps(report))


def run_import_sequential(variant):
    """In one process: the exec step with memory exhausted from allocation n
    on, then again with n+1, ... until it succeeds: the leftovers of every
    failed attempt must not disturb the next one."""
    spec = _prepare_import(variant)
    report = {"variant": variant, "mode": "sequential", "problems": [], "exceptions": {}}
    progress = sys.stderr.fileno()
    for step in ("create", "exec"):
        for n in range(1, CAP + 1):
            os.write(progress, f"import {step} n={n}\n".encode())
            value, exc, probe = _step_import(spec, n, step)
            if exc is None:
                report["problems"] += namespace_problems(value, variant != "blocked")
                report[step + "_succeeded_at"] = n
                break
            text = describe(None, exc)
            report["exceptions"][text] = report["exceptions"].get(text, 0) + 1
            if not acceptable_import_error(exc) or MODULE in sys.modules:
                report["problems"].append(f"n={n}: {text}; in sys.modules: "
                                          f"{MODULE in sys.modules}")
            del exc
        if step == "create":
            # The module now exists for good; the exec sweep needs a process
            # in which it never ran.
            break
    print(RESULT_MARK + json.dumps(report))


# --------------------------------------------------------------------------
# The tests (run by pytest)
# --------------------------------------------------------------------------

def _run_driver(*args, timeout=900):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONHASHSEED="0")
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), *args],
                          capture_output=True, text=True, timeout=timeout, env=env,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    lines = [line for line in proc.stdout.splitlines() if line.startswith(RESULT_MARK)]
    if proc.returncode != 0 or len(lines) != 1:
        last = proc.stderr.strip().splitlines()[-5:]
        raise AssertionError(f"driver {args} ended with status {proc.returncode} "
                             f"(a negative status is the signal that killed it); last lines "
                             f"of its progress:\n" + "\n".join(last))
    return json.loads(lines[0][len(RESULT_MARK):])


if __name__ != "__main__":
    import pytest

    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "set_nomemory"):
        pytest.skip("_testcapi has no set_nomemory", allow_module_level=True)
    # From 3.11 on the interpreter itself does not survive these sweeps: with
    # every allocation failing, plain os.path.realpath('/tmp/x') spins for
    # ever in the eval loop's exception unwinding (the int for the handler's
    # lasti cannot be made, and the unwinding starts over), and with a single
    # allocation failing after such a run, len() returns NULL with no
    # exception set (SystemError).  Neither involves this module, so the
    # sweeps run on 3.10 only.
    if sys.version_info >= (3, 11):
        pytest.skip("allocation-failure sweeps need CPython 3.10: later versions "
                    "hang or lose exceptions under set_nomemory without this module",
                    allow_module_level=True)

    class TestCallSweeps:
        """Every catalogue entry, a chunk per subprocess."""

        @pytest.mark.parametrize("name", scenario_names())
        def test_allocation_failure_sweep(self, name):
            report = _run_driver("sweep", name)
            assert report["problems"] == [], "\n".join(report["problems"])
            assert report["refcount_changes"] == []
            # A leak of one block per failed attempt would show in the thousands.
            assert report["blocks_delta"] <= 8, report["blocks_delta"]

    class TestImportSweeps:
        """The import of the module, each n in a forked child."""

        @pytest.mark.parametrize("mode", ["create", "exec", "single"])
        @pytest.mark.parametrize("variant", ["tiktoken", "blocked"])
        def test_import_allocation_failure(self, variant, mode):
            if variant == "tiktoken":
                pytest.importorskip("tiktoken")
            report = _run_driver("import", variant, mode)
            assert report["problems"] == [], "\n".join(report["problems"])
            assert "untouched_at" in report, "the import never ran untouched"

        @pytest.mark.parametrize("variant", ["tiktoken", "blocked"])
        def test_import_retried_after_each_failure(self, variant):
            if variant == "tiktoken":
                pytest.importorskip("tiktoken")
            report = _run_driver("sequential", variant)
            assert report["problems"] == [], "\n".join(report["problems"])
            assert "create_succeeded_at" in report


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "sweep":
        run_sweep(sys.argv[2])
    elif command == "import":
        run_import_sweep(sys.argv[2], sys.argv[3])
    elif command == "sequential":
        run_import_sequential(sys.argv[2])
    else:
        raise SystemExit(f"unknown command {command}")
