"""Leak check: a million calls of each function of norquill.utils.text.

    make leaks
    .venv/python3.10/bin/python tools/leaks.py [--calls N] [--quick] [--json FILE]
                                               [--only NAME ...] [--self-check]

The scenarios are the entries of tests/paths_catalogue.py, the catalogue
of every path of every function that the allocation-failure sweeps and the
smoke run walk too: main paths and error paths (binding errors of every
kind, str and list subclasses, min_length conversions that fail, module
globals deleted or rebound to objects that return the wrong types or raise,
the real tokenizer, its KeyError fallback and the estimate, accepted and
refused paths in a temporary tree with symbolic links).  The calls of a
function (--calls, default 1,000,000) are split evenly over its scenarios.
Each scenario:

1. rebinds the module globals it needs (restored afterwards, namespace order
   included), makes one call whose value or exception (type and message) is
   checked against the entry's expected outcome (the model's, or the one
   the entry gives), then 1,200 warm-up calls, so that one-off caches
   (tiktoken's encoders, interned strings, the traceback code objects, the inline caches
   that CPython 3.10 gives a code object on its 1,025th call) are filled
   before anything is counted;
2. reads sys.getrefcount of every argument object (and of the elements of
   list and dict arguments, the callbacks and fakes it installs, and their
   heap types), of the module's tables and function objects and of every
   value in the module namespace;
3. after gc.collect(), reads sys.getallocatedblocks();
4. makes its calls in a loop compiled for the scenario's call shape (plain
   positional and keyword calls use the vectorcall convention directly;
   "generic" scenarios go through f(*args, **kwargs)); an error scenario
   must raise exactly the expected exception type on every call;
5. after gc.collect(), reads the blocks and the reference counts again.

A scenario leaks when its block count grew by more than SLACK_BLOCKS or any
tracked reference count changed.  The slack covers what the measurement
itself leaves alive -- the int holding the first block reading (+1, the
delta every clean scenario shows) -- and a table of the interpreter's own
that may grow once after the warm-up (a dict's key table, a lazily built
cache); a leak of one block per call shows as thousands of blocks even in a
--quick run.  Objects the interpreter shares everywhere (None, booleans,
small ints, one-character and empty strings) are not tracked: their counts
move with any code; the string arguments are rebuilt as new objects, since
interned strings are immortal from Python 3.12 on.  Memory that bypasses
Python's object allocator (PyMem_Raw*, C++ new, malloc) is not in the block
count; the maximum and current RSS before and after each function are
printed as a coarse extra sign.  After the run, the module namespace must be
as it was (keys, order, identities, table contents) and the reference counts
of its values unchanged.

The run prints a table per function and a summary line, writes the results
as JSON with --json, and exits 1 on any leak or wrong outcome.
--self-check runs scenarios that go wrong on purpose -- a callback keeping
its arguments, one keeping new objects, one keeping caught exceptions, one
that only adds references (Py_IncRef through ctypes), an error scenario
expecting the wrong type, one whose exception changes after the warm-up --
plus a clean control, and exits 0 only if each is reported as planted and
the control is not.
"""

import argparse
import ctypes
import gc
import json
import os
import resource
import sys
import sysconfig
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import paths_catalogue  # noqa: E402  (tests/paths_catalogue.py: the paths walked)
from norquill.utils import text as mod  # noqa: E402
from paths_catalogue import DELETE, applied, boom, fresh, make_tree  # noqa: E402
from standins import Boom  # noqa: E402  (tests/standins.py)

FUNCTIONS = ("normalize_term", "normalize_items", "extract_concepts",
             "count_tokens", "count_messages_tokens", "validate_file_path")
TABLES = ("STOP_WORDS", "IRREGULAR_PLURALS", "_EDGE_PUNCTUATION")
DEFAULT_CALLS = 1_000_000
QUICK_CALLS = 30_000
SLACK_BLOCKS = 5
# CPython 3.10 gives a code object its inline cache on the 1,025th call (a
# block or two): warming up past that keeps the Python callbacks' caches, and
# those of tiktoken and posixpath, out of the measured loop.
WARMUP_CALLS = 1_200

NS = vars(mod)
ORIGINAL = {name: NS[name] for name in FUNCTIONS}   # call targets, never rebound
UNSET = object()
_HEAPTYPE = 1 << 9


# --------------------------------------------------------------------------
# Scenarios
# --------------------------------------------------------------------------


class Scenario:
    """One measured call: a catalogue entry (``Scenario.of``), or a planted
    fault of the self-check, whose expected outcome it gives itself."""
    __slots__ = ("func", "name", "args", "kwargs", "raises", "expect", "match",
                 "rebind", "bset", "cwd", "refs", "generic", "planted", "path")

    def __init__(self, func, name, args=(), kwargs=None, raises=None, expect=UNSET,
                 match=None, rebind=None, bset=None, refs=(), generic=False,
                 planted=None):
        self.func = func            # name of the module function called
        self.name = name
        self.args = fresh(tuple(args))
        self.kwargs = {k: fresh(v) for k, v in (kwargs or {}).items()}
        self.raises = raises        # exact exception type expected, or None
        self.expect = expect        # value of the one checked call, if given
        self.match = match          # text the checked exception's message contains
        self.rebind = dict(rebind or {})   # module globals: name -> value or DELETE
        self.bset = dict(bset or {})       # builtins set for the scenario
        self.cwd = None             # working directory during the calls
        self.refs = tuple(refs)     # further objects whose counts are tracked
        self.generic = generic      # call as f(*args, **kwargs)
        self.planted = planted      # self-check: "blocks" / "refs" / "clean"
        self.path = None            # the catalogue entry, if any

    @classmethod
    def of(cls, path):
        """The scenario of a catalogue entry; its expected outcome is worked
        out when it runs (the model's, where the entry's globals hold)."""
        sc = cls(path.func, path.name, rebind=path.rebind, bset=path.bset,
                 generic=path.generic)
        sc.args, sc.kwargs, sc.cwd, sc.path = path.args, path.kwargs, path.cwd, path
        return sc

    @property
    def outcome(self):
        return self.raises.__name__ if self.raises else "value"


# --------------------------------------------------------------------------
# Self-check: leaks planted on purpose
# --------------------------------------------------------------------------

KEPT = []   # what the planted leaks keep


def self_check_scenarios(ctx):
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]
    incref.restype = None

    def keep_argument(term):
        KEPT.append(term)
        return term

    def keep_new_object(term):
        KEPT.append(term + "!")
        return term

    def keep_exception(text, model):
        try:
            return ORIGINAL["count_tokens"](None)
        except TypeError:
            KEPT.append(sys.exc_info())
            return 0

    def add_reference(term):
        incref(term)
        return term

    def clean(term):
        return term + "!"

    checked = [0]

    def changes_after_warmup(term):
        # the checked call and the warm-up see the expected Boom,
        # the measured calls a KeyError: the loop must count every one
        checked[0] += 1
        if checked[0] <= 1 + WARMUP_CALLS:
            raise Boom("expected")
        raise KeyError(term)

    S = Scenario
    return [
        S("normalize_items", "planted: callback keeps its argument", (["leaky"],),
          rebind={"normalize_term": keep_argument}, planted="refs"),
        S("normalize_items", "planted: callback keeps a new object", (["leaky"],),
          rebind={"normalize_term": keep_new_object}, planted="blocks"),
        S("count_messages_tokens", "planted: callback keeps caught exceptions",
          ([{"content": "a"}],), rebind={"count_tokens": keep_exception},
          planted="blocks"),
        S("normalize_items", "planted: callback adds a reference only", (["leaky"],),
          rebind={"normalize_term": add_reference}, planted="refs"),
        S("normalize_items", "control: callback keeps nothing", (["clean"],),
          rebind={"normalize_term": clean}, planted="clean"),
        S("normalize_term", "planted: wrong exception type expected", (None,),
          raises=ValueError, planted="wrong"),
        S("normalize_items", "planted: outcome changes after the warm-up", (["x"],),
          raises=Boom, rebind={"normalize_term": changes_after_warmup},
          planted="wrong"),
    ]


# --------------------------------------------------------------------------
# Measurement
# --------------------------------------------------------------------------

_LOOP_TEMPLATE = """
def run_value(n, f, {params}):
    for _ in range(n):
        f({call})

def run_raises(n, f, exc, {params}):
    wrong = 0
    for _ in range(n):
        try:
            f({call})
        except exc as e:
            if e.__class__ is not exc:
                wrong += 1
        except Exception:
            wrong += 1
        else:
            wrong += 1
    return wrong
"""
_LOOPS = {}


def _generic(sc):
    """Called through f(*args, **kwargs): when asked, or when a keyword name
    cannot be written in a call (a str subclass, a surrogate, not a str)."""
    return sc.generic or not all(type(k) is str and k.isidentifier() and k.isascii()
                                 for k in sc.kwargs)


def loops_for(sc):
    """The two loops for the scenario's call shape, compiled once per shape.
    An exception is bound only inside its except clause, which unbinds it on
    exit, so no traceback (and none of the frames it holds) outlives the
    iteration that raised it."""
    if _generic(sc):
        shape = ("generic",)
        params, call = "pos, kw", "*pos, **kw"
    else:
        shape = (len(sc.args), tuple(sc.kwargs))
        names = [f"a{i}" for i in range(len(sc.args))]
        kwvals = [f"k{i}" for i in range(len(sc.kwargs))]
        params = ", ".join(names + kwvals)
        call = ", ".join(names + [f"{k}={v}" for k, v in zip(sc.kwargs, kwvals)])
    if shape not in _LOOPS:
        ns = {}
        src = _LOOP_TEMPLATE.format(params=params, call=call)
        exec(compile(src, f"<leak loop {shape}>", "exec"), ns)
        _LOOPS[shape] = (ns["run_value"], ns["run_raises"])
    return _LOOPS[shape]


def loop_args(sc):
    if _generic(sc):
        return (sc.args, sc.kwargs)
    return sc.args + tuple(sc.kwargs.values())


def _shared(obj):
    """Objects the interpreter shares everywhere: their counts move with any
    code, so they are not tracked."""
    if obj is None or obj is Ellipsis or obj is NotImplemented or type(obj) is bool:
        return True
    if type(obj) is int and -5 <= obj <= 256:
        return True
    if type(obj) in (str, bytes, tuple) and len(obj) <= 1:
        return True
    return False


def tracked_objects(sc):
    """(label, object) pairs whose reference counts must not change."""
    found, seen = [], set()

    def add(label, obj, depth=0):
        if _shared(obj) or id(obj) in seen:
            return
        seen.add(id(obj))
        found.append((label, obj))
        if type(obj).__flags__ & _HEAPTYPE:
            add(f"type({label})", type(obj), depth + 1)  # noqa: F821 (itself; unbound only by the del below)
        if depth >= 2:
            return
        if type(obj) in (list, tuple, set, frozenset):
            for i, item in enumerate(obj):
                add(f"{label}[{i}]", item, depth + 1)  # noqa: F821 (itself; unbound only by the del below)
        elif type(obj) is dict:
            for key, value in obj.items():
                add(f"{label}.key", key, depth + 1)  # noqa: F821 (itself; unbound only by the del below)
                add(f"{label}[{key!r}]", value, depth + 1)  # noqa: F821 (itself; unbound only by the del below)
        elif type(obj) is types.SimpleNamespace:
            for key, value in vars(obj).items():
                add(f"{label}.{key}", value, depth + 1)  # noqa: F821 (itself; unbound only by the del below)

    for name in FUNCTIONS:
        add(name, ORIGINAL[name])
    for name in TABLES:
        add(name, ORIG_TABLES[name])
    for i, arg in enumerate(sc.args):
        add(f"arg{i}", arg)
    for key, value in sc.kwargs.items():
        add(f"kwname {key!r}", key)
        add(f"kw {key!r}", value)
    for key, value in sc.rebind.items():
        if value is not DELETE:
            add(f"rebound {key}", value)
    for key, value in sc.bset.items():
        add(f"builtins.{key}", value)
    for i, ref in enumerate(sc.refs):
        add(f"ref{i}", ref)
    add("Boom", Boom)
    for key, value in NS.items():
        add(f"module.{key}", value)
    del add   # the closure refers to itself: unbind it, or `found` lives on in a cycle
    return found


def check_once(fn, sc):
    """One call; returns a description of a wrong outcome, or None."""
    if sc.path is not None:
        want = paths_catalogue.expected(sc.path)
        sc.raises = want[1] if want[0] == "raises" else None
        try:
            value = fn(*sc.args, **sc.kwargs)
        except Exception as exc:  # noqa: BLE001 - compared with the expected outcome
            if paths_catalogue.agrees(want, exc=exc):
                return None
            return (f"raised {type(exc).__name__}: {exc}, expected "
                    f"{paths_catalogue.describe(want)}")
        if paths_catalogue.agrees(want, value):
            return None
        return f"returned {value!r:.200}, expected {paths_catalogue.describe(want)}"
    try:
        value = fn(*sc.args, **sc.kwargs)
    except Exception as exc:  # noqa: BLE001 - compared with the expected outcome
        if sc.raises is None:
            return f"raised {type(exc).__name__}: {exc}"
        if type(exc) is not sc.raises:
            return f"raised {type(exc).__name__}: {exc}, expected {sc.raises.__name__}"
        if sc.match is not None and sc.match not in str(exc):
            return f"message {str(exc)!r} lacks {sc.match!r}"
        return None
    if sc.raises is not None:
        return f"returned {value!r}, expected {sc.raises.__name__}"
    if sc.expect is not UNSET and (type(value) is not type(sc.expect) or value != sc.expect):
        return f"returned {value!r}, expected {sc.expect!r}"
    return None


def measure(sc, n, warm):
    fn = ORIGINAL[sc.func]
    run_value, run_raises = loops_for(sc)
    args = loop_args(sc)
    result = {"function": sc.func, "scenario": sc.name, "outcome": sc.outcome,
              "calls": n, "warmup": warm, "wrong": 0, "problem": None}
    with applied(mod, sc):
        problem = check_once(fn, sc)
        result["outcome"] = sc.outcome   # a catalogue entry knows it only now
        if problem is None:
            try:
                if sc.raises is None:
                    run_value(warm, fn, *args)
                    wrong = 0
                else:
                    wrong = run_raises(warm, fn, sc.raises, *args)
            except Exception as exc:  # noqa: BLE001 - reported as a wrong outcome
                problem = f"warm-up raised {type(exc).__name__}: {exc}"
            else:
                if wrong:
                    problem = f"{wrong} of {warm} warm-up calls had a wrong outcome"
        if problem is not None:
            result.update(wrong=1, problem=problem, calls=0, blocks=0, refs={},
                          leak=False)
            return result
        pairs = tracked_objects(sc)
        labels = [label for label, _ in pairs]
        objects = [obj for _, obj in pairs]
        del pairs
        before = [sys.getrefcount(obj) for obj in objects]
        gc.collect()
        blocks0 = sys.getallocatedblocks()
        try:
            if sc.raises is None:
                run_value(n, fn, *args)
                wrong = 0
            else:
                wrong = run_raises(n, fn, sc.raises, *args)
        except Exception as exc:  # noqa: BLE001 - reported as a wrong outcome
            wrong = n
            problem = f"raised {type(exc).__name__}: {exc}"
        gc.collect()
        blocks1 = sys.getallocatedblocks()
        after = [sys.getrefcount(obj) for obj in objects]
    deltas = {label: a - b for label, a, b in zip(labels, after, before) if a != b}
    result.update(blocks=blocks1 - blocks0, refs=deltas, wrong=wrong,
                  tracked=len(objects))
    if wrong and problem is None:
        problem = f"{wrong} of {n} calls had a wrong outcome"
    result["problem"] = problem
    result["leak"] = result["blocks"] > SLACK_BLOCKS or bool(deltas)
    return result


def maxrss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def rss_kib():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except (OSError, ValueError):
        return -1


def split_calls(total, count):
    each, extra = divmod(total, count)
    return [each + (1 if i < extra else 0) for i in range(count)]


def fmt_refs(deltas, limit=3):
    if not deltas:
        return "0"
    items = sorted(deltas.items(), key=lambda kv: -abs(kv[1]))
    text = ", ".join(f"{k} {v:+,}" for k, v in items[:limit])
    if len(items) > limit:
        text += f", +{len(items) - limit} more"
    return text


def status(r):
    if r["problem"]:
        return "WRONG"
    return "LEAK" if r["leak"] else "ok"


def print_table(title, results, seconds, rss):
    calls = sum(r["calls"] for r in results)
    warm = sum(r["warmup"] for r in results)
    print(f"\n{title}: {calls:,} calls in {len(results)} scenarios "
          f"(+{warm:,} warm-up), {seconds:.1f} s")
    width = max(len(r["scenario"]) for r in results)
    print(f"  {'scenario':<{width}}  {'outcome':<15} {'calls':>9} {'blocks':>7}  "
          f"{'status':<6} refcount deltas")
    for r in results:
        print(f"  {r['scenario']:<{width}}  {r['outcome']:<15} {r['calls']:>9,} "
              f"{r['blocks']:>+7,}  {status(r):<6} {fmt_refs(r['refs'])}")
        if r["problem"]:
            print(f"  {'':<{width}}  !! {r['problem']}")
    total_blocks = sum(r["blocks"] for r in results)
    nonzero = sum(1 for r in results if r["refs"])
    print(f"  {'total':<{width}}  {'':<15} {calls:>9,} {total_blocks:>+7,}  "
          f"{'':<6} {nonzero} scenarios with refcount deltas")
    print(f"  RSS: max {rss[0]:,} -> {rss[1]:,} KiB, current {rss[2]:,} -> {rss[3]:,} KiB")


def run_group(title, scenarios, total_calls):
    counts = split_calls(total_calls, len(scenarios))
    rss0 = (maxrss_kib(), rss_kib())
    start = time.perf_counter()
    results = []
    for sc, n in zip(scenarios, counts):
        warm = WARMUP_CALLS
        results.append(measure(sc, n, warm))
    seconds = time.perf_counter() - start
    rss = (rss0[0], maxrss_kib(), rss0[1], rss_kib())
    print_table(title, results, seconds, rss)
    return {"calls": sum(r["calls"] for r in results), "seconds": round(seconds, 3),
            "blocks_delta": sum(r["blocks"] for r in results),
            "maxrss_kib": [rss[0], rss[1]], "rss_kib": [rss[2], rss[3]],
            "scenarios": results}


def namespace_state():
    return ([(k, id(v)) for k, v in NS.items()],
            sorted(NS["STOP_WORDS"]) if type(NS.get("STOP_WORDS")) is set else None,
            list(NS["IRREGULAR_PLURALS"].items())
            if type(NS.get("IRREGULAR_PLURALS")) is dict else None)


def _blocks_around(run, *args):
    gc.collect()
    blocks0 = sys.getallocatedblocks()
    run(*args)
    gc.collect()
    return sys.getallocatedblocks() - blocks0


def calibrate():
    """The harness alone: a Python no-op and a Python raiser, measured as the
    scenarios are, show what the measurement itself leaves (+1: the int of
    the first reading, alive at the second)."""
    out = {}
    for label, fn, exc in (("value", lambda x: None, None), ("raises", boom, Boom)):
        run_value, run_raises = loops_for(Scenario("normalize_term", label, ("abc",)))
        if exc is None:
            run_value(WARMUP_CALLS, fn, "abc")
            out[label] = _blocks_around(run_value, 20_000, fn, "abc")
        else:
            run_raises(WARMUP_CALLS, fn, exc, "abc")
            out[label] = _blocks_around(run_raises, 20_000, fn, exc, "abc")
    return out


def main(argv=None):
    global ORIG_TABLES
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=None,
                        help=f"calls per function (default {DEFAULT_CALLS:,}; "
                             f"--quick: {QUICK_CALLS:,})")
    parser.add_argument("--quick", action="store_true", help="a small run")
    parser.add_argument("--json", metavar="FILE", help="write the results here")
    parser.add_argument("--only", action="append", choices=FUNCTIONS,
                        help="check only this function (repeatable)")
    parser.add_argument("--self-check", action="store_true",
                        help="run planted leaks; exit 0 only if all are reported")
    opts = parser.parse_args(argv)
    total = opts.calls if opts.calls is not None else (
        QUICK_CALLS if opts.quick or opts.self_check else DEFAULT_CALLS)
    if total < 1:
        parser.error("--calls must be at least 1")

    if sys.getallocatedblocks() == 0:
        print("leaks: sys.getallocatedblocks() reports 0 (PYTHONMALLOC=malloc?); "
              "block counts are not available", file=sys.stderr)
        return 2

    ORIG_TABLES = {name: NS[name] for name in TABLES}
    has_tiktoken = bool(NS.get("_HAS_TIKTOKEN"))
    notes = []
    if has_tiktoken and not os.environ.get("TIKTOKEN_CACHE_DIR"):
        notes.append("TIKTOKEN_CACHE_DIR is not set: the scenarios with the real "
                     "tokenizer are skipped (it would try to download its encodings)")
        has_tiktoken = False
    elif not has_tiktoken:
        notes.append("tiktoken was not importable: the real-tokenizer scenarios are skipped")

    print(f"leaks: Python {sys.version.split()[0]}, {mod.__file__}")
    print(f"leaks: tiktoken {'real path included' if has_tiktoken else 'skipped'}; "
          f"leak = blocks delta > {SLACK_BLOCKS} or any refcount delta")
    cal = calibrate()
    print(f"leaks: harness alone (20,000 Python calls): blocks {cal['value']:+d} "
          f"(returning), {cal['raises']:+d} (raising)")
    for note in notes:
        print(f"leaks: note: {note}")

    if has_tiktoken:
        # tiktoken imports modules and loads its encodings on first use, and
        # the module's native counter proves an encoding's ranks a slice per
        # call over its first counts and then keeps its tables; do all that
        # now so the whole-run comparison below sees only what the calls did
        for model in ("gpt-4o", "gpt-4", "no-such-model"):
            for _ in range(200):
                ORIGINAL["count_tokens"]("warm", model)
    settle_thread_caches()
    state0 = namespace_state()
    counts0 = {k: sys.getrefcount(v) for k, v in list(NS.items()) if not _shared(v)}
    report = {"python": sys.version, "module": mod.__file__.encode().decode(), "slack_blocks": SLACK_BLOCKS,
              "calls_per_function": total, "calibration": cal, "notes": notes,
              "functions": {}}
    start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="norquill-leaks-") as tmp:
        ctx = {"tiktoken": has_tiktoken, "tree": os.path.realpath(tmp)}
        make_tree(ctx["tree"])
        if opts.self_check:
            scenarios = self_check_scenarios(ctx)
            report["functions"]["self-check"] = run_group(
                "self-check", scenarios, total)
        else:
            catalogue = paths_catalogue.catalogue(ctx["tree"], has_tiktoken)
            for name in FUNCTIONS:
                if opts.only and name not in opts.only:
                    continue
                report["functions"][name] = run_group(
                    name, [Scenario.of(p) for p in catalogue[name]], total)
            del catalogue
    seconds = time.perf_counter() - start
    KEPT.clear()

    gc.collect()
    settle_thread_caches()
    state1 = namespace_state()
    counts1 = {k: sys.getrefcount(v) for k, v in list(NS.items()) if not _shared(v)}
    restored = state0 == state1
    drift = {k: counts1.get(k, 0) - c for k, c in counts0.items() if counts1.get(k) != c}
    results = [r for g in report["functions"].values() for r in g["scenarios"]]
    calls = sum(r["calls"] for r in results)
    report.update(seconds=round(seconds, 3), namespace_restored=restored,
                  module_refcount_drift=drift, calls=calls)
    print(f"\nleaks: module namespace {'restored' if restored else 'NOT restored'}; "
          f"refcounts of module values over the whole run: {fmt_refs(drift, 20)}")

    if opts.self_check:
        planted = list(zip(scenarios, results))
        missed = []
        for sc, r in planted:
            caught = {"refs": bool(r["refs"]), "blocks": r["blocks"] > SLACK_BLOCKS,
                      "clean": not r["leak"] and not r["problem"],
                      "wrong": bool(r["problem"])}[sc.planted]
            if not caught:
                missed.append(r["scenario"])
        report["self_check_missed"] = missed
        ok = not missed and restored
        print(f"leaks: self-check: {len(planted) - len(missed)}/{len(planted)} planted "
              f"outcomes reported as expected"
              + (f"; MISSED: {', '.join(missed)}" if missed else "")
              + f" ({seconds:.1f} s)")
        write_json(opts.json, report)
        return 0 if ok else 1

    leaks = sum(1 for r in results if r.get("leak"))
    wrong = sum(1 for r in results if r["problem"])
    report.update(leaks=leaks, wrong_outcomes=wrong)
    print(f"leaks: {len(report['functions'])} functions, {calls:,} calls, {leaks} leaks"
          f", {wrong} wrong outcomes, {seconds:.1f} s")
    write_json(opts.json, report)
    return 0 if not leaks and not wrong and restored and not drift else 1


def settle_thread_caches():
    """On free-threaded builds each thread's caches hold the globals they
    read: the namespace is moved on and one call made, so that this thread's
    caches hold the same few references whenever the counts are read."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return
    NS["_norquill_leaks_settle"] = None
    del NS["_norquill_leaks_settle"]
    ORIGINAL["normalize_term"]("settle")
    gc.collect()


def write_json(path, report):
    if not path:
        return
    with open(path, "w") as f:
        json.dump(report, f, indent=1, default=repr)
        f.write("\n")


ORIG_TABLES = {}

if __name__ == "__main__":
    sys.exit(main())
