"""Speed of norquill.utils.text against its peers and its floor.

    make bench                               # python3.10, in .venv/bench-mypyc-python3.10
    make bench PYTHON=python3.13             # another interpreter
    make bench BENCH_ARGS="--quick --only extract_concepts"
    <bench venv>/bin/python bench/run.py [--quick] [--only PATTERN]... [--rounds N] [--max-size N]

Four sides run every workload, all in this one process: ``plain`` (bench/plain.py
under the interpreter), ``mypyc`` (the same file compiled by mypyc),
``native`` (the installed norquill.utils.text) and ``floor`` (bench/floor.c:
only the work that no implementation can avoid).  Before any timing, every
workload's inputs go through all three implementations: a workload on which
native and plain disagree is not timed (and the run exits non-zero); one on
which only the mypyc build differs is timed and marked.

A sample is one pass ``deque(map(f, *columns), maxlen=0)`` over the inputs
(repeated for fast sides so that a sample lasts at least MIN_SAMPLE_S), with the
garbage collector off.  A side whose pass is shorter than WARM_UP_S runs
untimed for about that long before each of its samples.  A round takes one
sample of each side, the side that starts moving on by one each round;
ns/call is the median over the rounds.
For the generated inputs of a given size, the peak memory of one call is
counted with tracemalloc after the timing.  The tokens/ rows (bench/tokens.py)
time the tokenizer path the same way, then 8 threads against one, and the
first call's time and memory in fresh processes (bench/first_call.py).
bench/README.md explains the columns.
"""

import argparse
import collections
import contextlib
import fnmatch
import gc
import json
import math
import os
import platform
import shutil
import statistics
import sys
import sysconfig
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import first_call  # noqa: E402
import peers  # noqa: E402
import plain  # noqa: E402  (bench/plain.py, the plain-Python model)
import threads  # noqa: E402
import tokens  # noqa: E402
import workloads  # noqa: E402

try:
    from norquill.utils import text as native
except ImportError as exc:  # pragma: no cover - reported to the user
    sys.exit(f"cannot import norquill.utils.text ({exc}); run `make bench`, "
             "which builds and installs it first")

MIN_SAMPLE_S = 0.003      # a sample repeats the pass until it lasts this long
WORKLOAD_BUDGET_S = 1.0   # about this much timing per workload (all sides) ...
MIN_ROUNDS, MAX_ROUNDS = 5, 25   # ... within these many rounds
LONG_ROUND_S, MIN_ROUNDS_LONG = 2.0, 3   # but 3 will do when a round takes 2 s
WARM_UP_S = 0.02          # untimed work of a fast side before each of its samples
# A checking pass shorter than this is followed by a second pass, whose time
# sizes the side's samples and warm-up: a first pass may carry one-time work.
RETIME_BELOW_S = 0.5
MEMORY_SIDES = ("plain", "native", "floor")
QUICK_ROUNDS = 3
SIDE_NAMES = ("plain", "mypyc", "native", "floor")
KEYS_FLOOR = "keys floor"  # a fifth side, for normalize_items only


# --- the tokenizer switch ------------------------------------------------------

@contextlib.contextmanager
def tokenizer(modules, enabled):
    """_HAS_TIKTOKEN set to `enabled` in every module, restored afterwards."""
    saved = [m._HAS_TIKTOKEN for m in modules]
    for m in modules:
        m._HAS_TIKTOKEN = enabled
    try:
        yield
    finally:
        for m, value in zip(modules, saved):
            m._HAS_TIKTOKEN = value


def tiktoken_unavailable(modules):
    """Why the tokenizer path cannot be measured here, or None."""
    if not all(m._HAS_TIKTOKEN for m in modules):
        return "tiktoken is not installed"
    cache = os.environ.get("TIKTOKEN_CACHE_DIR")
    if not cache or not os.path.isdir(cache):
        return "TIKTOKEN_CACHE_DIR is unset or not a directory (no offline encodings)"
    try:
        import tiktoken
        tiktoken.encoding_for_model("gpt-4o").encode("probe")
    except Exception as exc:  # any failure to load the encodings
        return f"tiktoken cannot load its encodings: {type(exc).__name__}: {exc}"
    probe = "a text long enough that tokens and the estimate differ " * 4
    for m in modules:  # rebinding must switch every side, or the figures lie
        with tokenizer(modules, False):
            estimate = m.count_tokens(probe)
        with tokenizer(modules, True):
            counted = m.count_tokens(probe)
        if estimate == counted:
            return f"rebinding _HAS_TIKTOKEN does not switch {m.__name__}"
    return None


def encoding_reasons(reason):
    """{encoding name: why the rows on it cannot run, or None}, given the reason
    of tiktoken_unavailable (which loaded o200k_base through gpt-4o)."""
    reasons = {"o200k_base": reason, "cl100k_base": reason}
    if reason is None:
        try:
            import tiktoken
            tiktoken.get_encoding("cl100k_base").encode("probe")
        except Exception as exc:  # any failure to load the encoding
            reasons["cl100k_base"] = (f"tiktoken cannot load cl100k_base: "
                                      f"{type(exc).__name__}: {exc}")
    return reasons


# --- one workload ----------------------------------------------------------------

class Sides:
    """The callables of one workload, by side name."""

    def __init__(self, workload, mypyc, floor):
        self.workload = workload
        f = workload.function
        self.functions = {"plain": getattr(plain, f), "mypyc": getattr(mypyc, f),
                          "native": getattr(native, f),
                          "floor": getattr(floor, workload.floor)}
        self.columns = dict.fromkeys(self.functions, workload.columns)
        if workload.floor_columns is not None:
            self.columns["floor"] = workload.floor_columns
        # normalize_items has a second floor: the keys any implementation
        # must make (floor.c, normalize_items_keys), from a plan per call.
        if workload.key_plans is not None:
            self.functions[KEYS_FLOOR] = floor.normalize_items_keys
            self.columns[KEYS_FLOOR] = workload.columns + (workload.key_plans,)
        self.names = tuple(self.functions)
        self.modules = (plain, mypyc, native)

    @contextlib.contextmanager
    def setting(self):
        if self.workload.tokenizer is None:
            yield
        else:
            with tokenizer(self.modules, self.workload.tokenizer):
                yield


def check(sides):
    """Runs every input through plain, mypyc and native once (also the warm-up).

    A side whose checking pass took less than RETIME_BELOW_S makes a second
    pass, and that pass's time is the one returned. The first pass can hold
    work done once per process: the native counter proves an encoding's ranks
    during its first counts (about 0.2 s for o200k_base). Sized by that pass,
    the fast side of the first tokens/ row got one pass per sample and no
    warm-up, and read twice its own time.

    Returns ({side: ns for the pass}, why native differs or None, why mypyc
    differs or None): a workload on which native and plain disagree is not
    timed; one on which only mypyc differs is timed and flagged.  Where the
    floor gives the same results (floor_counts), a floor that disagrees with
    plain counts as native's disagreement: the row would compare two counts.
    """
    w = sides.workload
    results, times = {}, {}
    with sides.setting():
        for s in sides.names:
            gc.disable()
            try:
                start = time.perf_counter_ns()
                results[s] = list(map(sides.functions[s], *sides.columns[s]))
                times[s] = time.perf_counter_ns() - start
                if times[s] < RETIME_BELOW_S * 1e9:
                    times[s] = one_pass(sides.functions[s], sides.columns[s], 1)
            finally:
                gc.enable()
    problem = _difference(w, results, "native")
    if problem is None and w.floor_counts:
        problem = _difference(w, results, "floor")
    return times, problem, _difference(w, results, "mypyc")


def _difference(w, results, side):
    if results[side] == results["plain"]:
        return None
    lines = [f"{side} and plain disagree on {w.name!r}:"]
    args = w.arguments()
    shown = 0
    for i, (p, o) in enumerate(zip(results["plain"], results[side])):
        if p != o and shown < 3:
            lines.append(f"  input {args[i]!r:.160}\n    plain  {p!r:.160}\n"
                         f"    {side:<6} {o!r:.160}")
            shown += 1
    return "\n".join(lines)


def one_pass(f, columns, reps):
    consume = collections.deque
    gc.disable()
    try:
        start = time.perf_counter_ns()
        for _ in range(reps):
            consume(map(f, *columns), maxlen=0)
        return time.perf_counter_ns() - start
    finally:
        gc.enable()


def time_workload(sides, warm, rounds=None, budget=WORKLOAD_BUDGET_S):
    """{side: [ns per call, one per round]}; warm: {side: ns of the checking pass}.

    When a round takes more than LONG_ROUND_S, the checking pass (plain,
    mypyc, native, floor in that order, gc off, one call each when the pass
    holds one call) counts as the first round: at a second or more per
    sample the noise averages out within the sample, and a 10^6 input costs
    seconds of plain Python per pass.

    A side whose pass is shorter than WARM_UP_S makes untimed passes for
    about that long before each sample. Right after a pass of plain or mypyc
    over the same inputs, a fast side's calls run up to twice as slow for
    their first few milliseconds (back to their own speed after about 15 ms
    on normalize_term's word list). In the fixed rotation one side always
    follows mypyc, so without the warm-up that side alone would pay it in
    every round, and the side after it never would. A side whose pass takes
    longer than WARM_UP_S pays it within its first pass, too small a share of
    its sample to show.
    """
    w = sides.workload
    with sides.setting():
        reps = {s: max(1, round(MIN_SAMPLE_S * 1e9 / max(t, 1))) for s, t in warm.items()}
        warm_ups = {s: math.ceil(WARM_UP_S * 1e9 / max(t, 1)) if t < WARM_UP_S * 1e9 else 0
                    for s, t in warm.items()}
        round_ns = sum(max(warm[s] * reps[s], 1) for s in warm)
        names = sides.names
        samples = {s: [] for s in names}
        first = 0
        if round_ns > LONG_ROUND_S * 1e9 and w.calls == 1 and rounds is None:
            for s in names:
                samples[s].append(warm[s] / w.calls)
            first = 1
            rounds = MIN_ROUNDS_LONG
        elif rounds is None:
            rounds = min(MAX_ROUNDS, max(MIN_ROUNDS, int(budget * 1e9 / round_ns)))
        for r in range(first, rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for s in order:
                if warm_ups[s]:
                    one_pass(sides.functions[s], sides.columns[s], warm_ups[s])
                ns = one_pass(sides.functions[s], sides.columns[s], reps[s])
                samples[s].append(ns / (reps[s] * w.calls))
    return samples


def peak_bytes(f, args):
    """Peak of memory allocated during one call f(*args), as tracemalloc counts it."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = f(*args)
        peak = tracemalloc.get_traced_memory()[1] - before
        del result
    finally:
        tracemalloc.stop()
    return peak


def harness_cost(rounds):
    """ns per call of the harness with a C function that does nothing (1 and 2 args)."""
    import itertools
    inputs = [str(i) for i in range(100_000)]
    out = {}
    for label, columns in (("1 arg", (inputs,)),
                           ("2 args", (inputs, itertools.repeat("gpt-4o")))):
        out[label] = statistics.median(
            one_pass(floor_module.noop, columns, 1) / len(inputs) for _ in range(rounds))
    return out


# --- the report --------------------------------------------------------------------

def summary(sides, samples):
    w = sides.workload
    med = {s: statistics.median(v) for s, v in samples.items()}
    row = {
        "workload": w.name, "function": w.function, "alphabet": w.alphabet,
        "size": w.size, "unit": w.unit, "calls_per_pass": w.calls,
        "rounds": len(samples["plain"]),
        "ns_per_call": {s: round(v, 1) for s, v in med.items()},
        "ns_per_call_rounds": {s: [round(x, 1) for x in v] for s, v in samples.items()},
        # half the spread between the quartiles, relative to the median
        "spread": {s: round(_spread(v), 4) for s, v in samples.items()},
        "plain/native": round(med["plain"] / med["native"], 3),
        "mypyc/native": round(med["mypyc"] / med["native"], 3),
        "native/floor": round(med["native"] / med["floor"], 3),
    }
    if w.group is not None:
        row["group"] = w.group
        row.update(w.extra)
    if KEYS_FLOOR in med:
        for side in ("plain", "mypyc", "native"):
            row[f"{side}/keys floor"] = round(med[side] / med[KEYS_FLOOR], 3)
    return row


def _spread(values):
    if len(values) < 4:
        return (max(values) - min(values)) / 2 / statistics.median(values)
    q = statistics.quantiles(values, n=4)
    return (q[2] - q[0]) / 2 / statistics.median(values)


NAME_WIDTH = 56
COLUMNS = [("workload", NAME_WIDTH, "<"), ("plain", 13, ">"), ("mypyc", 14, ">"),
           ("native", 11, ">"), ("floor", 10, ">"), ("±nat", 5, ">"),
           ("pl/nat", 7, ">"), ("my/nat", 8, ">"), ("nat/fl", 7, ">"), ("mem n/p", 7, ">")]


def fmt_ns(ns):
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


def print_header():
    print("  ".join(f"{name:{align}{width}}" for name, width, align in COLUMNS))
    print("-" * (sum(w for _, w, _ in COLUMNS) + 2 * (len(COLUMNS) - 1)), flush=True)


def print_row(row):
    ns = row["ns_per_call"]
    mem = row.get("peak_native/plain")
    mark = "≠" if "mypyc_differs" in row else " "
    cells = [row["workload"][:NAME_WIDTH], fmt_ns(ns["plain"]), fmt_ns(ns["mypyc"]) + mark,
             fmt_ns(ns["native"]), fmt_ns(ns["floor"]),
             f"{100 * row['spread']['native']:.0f}%",
             f"{row['plain/native']:.2f}", f"{row['mypyc/native']:.2f}" + mark,
             f"{row['native/floor']:.2f}", "" if mem is None else f"{mem:.2f}"]
    print("  ".join(f"{c:{align}{width}}" for c, (_, width, align) in zip(cells, COLUMNS)),
          flush=True)
    if KEYS_FLOOR in ns:
        print(f"  keys floor {fmt_ns(ns[KEYS_FLOOR])} ns (set(items) with a new str for each "
              f"key that differs from its item): native/keys floor "
              f"{row['native/keys floor']:.2f}, mypyc/keys floor {row['mypyc/keys floor']:.2f}, "
              f"plain/keys floor {row['plain/keys floor']:.2f}", flush=True)


SCALE_SIZES = (10**3, 10**6)  # the range over which the lead should hold


def scale_summary(rows):
    """Per function and alphabet, over the sizes from 10^3 to 10^6 that were
    timed: the lowest ratio as a share of the highest, for plain/native and,
    as the bound of what any implementation could show, plain/floor."""
    groups = {}
    for row in rows:
        if row["size"] is not None and SCALE_SIZES[0] <= row["size"] <= SCALE_SIZES[1]:
            groups.setdefault((row["function"], row["alphabet"]), []).append(row)
    out = []
    for (function, alphabet), group in groups.items():
        if len(group) < 2:
            continue
        ns = [r["ns_per_call"] for r in group]
        by_size = {r["size"]: n for r, n in zip(group, ns)}
        plain_native = {k: n["plain"] / n["native"] for k, n in by_size.items()}
        plain_floor = {k: n["plain"] / n["floor"] for k, n in by_size.items()}
        out.append({
            "function": function, "alphabet": alphabet, "sizes": sorted(by_size),
            "plain/native": {str(k): round(v, 2) for k, v in sorted(plain_native.items())},
            "plain/native lowest/highest": round(min(plain_native.values())
                                                 / max(plain_native.values()), 3),
            "plain/floor lowest/highest": round(min(plain_floor.values())
                                                / max(plain_floor.values()), 3),
        })
    return out


def print_scale(scale):
    if not scale:
        return
    print("\nthe lead as inputs grow (sizes 10^3 to 10^6 timed): lowest plain/native as a "
          "share of its highest,\nand the same share for plain/floor (what an implementation "
          "doing only the floor's work would show)")
    for entry in scale:
        print(f"  {entry['function']:17} {entry['alphabet']:16} "
              f"plain/native {entry['plain/native lowest/highest']:.2f}   "
              f"plain/floor {entry['plain/floor lowest/highest']:.2f}")


def main():
    global floor_module
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help=f"{QUICK_ROUNDS} rounds, sizes up to 10^4: a smoke check")
    parser.add_argument("--only", action="append", default=[], metavar="PATTERN",
                        help="only the workloads whose name contains PATTERN, or matches it "
                             "as a shell pattern (e.g. 'extract_concepts: CJK*'); given more "
                             "than once, those of any of them")
    parser.add_argument("--rounds", type=int, default=None,
                        help=f"rounds per workload (default: what fits in about "
                             f"{WORKLOAD_BUDGET_S:g} s, {MIN_ROUNDS} to {MAX_ROUNDS})")
    parser.add_argument("--max-size", type=int, default=None,
                        help="generated inputs up to this size only (10^5 halves the run)")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory counts")
    parser.add_argument("--json", default=os.path.join(HERE, "results", "latest.json"))
    parser.add_argument("--chart", default=os.path.join(HERE, "results", "ratios.png"),
                        help="the chart of every workload")
    parser.add_argument("--headline-chart", default=os.path.join(HERE, "results", "headline.png"),
                        help="the chart of the headline workloads (the README's)")
    args = parser.parse_args()
    rounds = args.rounds or (QUICK_ROUNDS if args.quick else None)

    started = time.perf_counter()
    print(f"norquill.utils.text, Python {platform.python_version()} ({sys.executable})")
    mypyc, floor_module = peers.load()
    reason = tiktoken_unavailable((plain, mypyc, native))
    if reason is None:
        import tiktoken
        floor_module.set_encoder(tiktoken.encoding_for_model("gpt-4o").encode)
    sizes = workloads.QUICK_SIZES if args.quick else workloads.SIZES
    if args.max_size:
        sizes = [n for n in sizes if n <= args.max_size]
    reasons = encoding_reasons(reason)
    # the tokens/ rows last, next to the figures that follow the table
    listed = (workloads.corpus_workloads(reason) + workloads.sized_workloads(sizes)
              + workloads.scale_workloads(sizes) + tokens.token_workloads(reasons))

    def wanted(name):
        return not args.only or any(p in name or fnmatch.fnmatch(name, p) for p in args.only)

    rows, skipped, failed, mypyc_differs = [], [], [], []
    harness = harness_cost(15)
    print(f"harness: deque(map(f, ...)) with a C function that does nothing costs "
          f"{harness['1 arg']:.1f} ns/call (1 arg), {harness['2 args']:.1f} (2 args)\n")
    print_header()
    group = None
    for name, factory, why in listed:
        if not wanted(name):
            continue
        if name.startswith("tokens/") and group != "tokens":
            group = "tokens"
            print("tokens/ rows: count_tokens and count_messages_tokens with tiktoken; floor = "
                  "tiktoken's own encode of the model's\nencoding, looked up once (a reference, "
                  "not a lower bound: a module that counts by itself can go below it)",
                  flush=True)
        elif not name.startswith("tokens/"):
            group = None
        if why is None:
            try:
                workload = factory()
            except workloads.Missing as exc:
                why = str(exc)
        if why is not None:
            skipped.append({"workload": name, "reason": why})
            print(f"{name[:NAME_WIDTH]:<{NAME_WIDTH}}  skipped: {why}", flush=True)
            continue
        workload_started = time.perf_counter()
        sides = Sides(workload, mypyc, floor_module)
        warm, problem, mypyc_problem = check(sides)
        if problem:
            failed.append({"workload": name, "problem": problem})
            print(f"{name[:NAME_WIDTH]:<{NAME_WIDTH}}  NOT TIMED: native and plain disagree",
                  flush=True)
            print(problem, file=sys.stderr, flush=True)
            continue
        row = summary(sides, time_workload(sides, warm, rounds))
        if mypyc_problem:
            row["mypyc_differs"] = mypyc_problem
            mypyc_differs.append(mypyc_problem)
        if workload.size is not None and not args.no_memory:
            arguments = workload.arguments()[0]
            peaks = {s: peak_bytes(sides.functions[s], arguments) for s in MEMORY_SIDES}
            row["peak_bytes"] = peaks
            row["peak_native/plain"] = round(peaks["native"] / max(peaks["plain"], 1), 3)
        row["seconds"] = round(time.perf_counter() - workload_started, 2)
        rows.append(row)
        print_row(row)
    scale = scale_summary(rows)
    print_scale(scale)
    threads, first_calls = token_extras(wanted, reasons, skipped, failed)
    thread_rows = thread_scaling_rows(listed, wanted, mypyc, skipped)
    elapsed = time.perf_counter() - started
    print(f"\nns/call: median over rounds; ±nat: half the interquartile range of native's "
          f"rounds, of its median;\nmem n/p: tracemalloc peak of one call, native / plain. "
          f"{elapsed:.0f} s in all.")

    report = {
        "module": native.__file__,
        "mypyc_module": mypyc.__file__,
        "floor_module": floor_module.__file__,
        "python": platform.python_version(),
        "executable": sys.executable,
        "machine": platform.machine(),
        "platform": platform.platform(),
        "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "tiktoken": getattr(sys.modules.get("tiktoken"), "__version__", None),
        "mypy": __import__("mypy.version").version.__version__,
        "quick": args.quick,
        "method": "one process; per round one sample per side (plain, mypyc, native, floor, "
                  "start rotating), a sample = deque(map(f, *columns), maxlen=0) repeated "
                  f"to >= {MIN_SAMPLE_S * 1e3:g} ms, gc off, after an untimed "
                  f"{WARM_UP_S * 1e3:g} ms of the same side when its pass is shorter; "
                  "ns/call = median over rounds",
        "harness_ns_per_call": {k: round(v, 2) for k, v in harness.items()},
        "elapsed_s": round(elapsed, 1),
        "workloads": rows,
        "scale": scale,
        "tokens_threads": threads,
        "threads": thread_rows,
        "tokens_first_call": first_calls,
        "skipped": skipped,
        "disagreements": failed,
        "mypyc_disagreements": len(mypyc_differs),
    }
    # latest.json and the two charts, and a copy of each named by the interpreter
    # (python3.10.json ...) so that the runs of several versions stay side by side.
    version = "python%d.%d" % sys.version_info[:2]
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        version += "t"  # the free-threaded build, beside the default one

    def copy_of(target, name):
        return os.path.join(os.path.dirname(os.path.abspath(target)), name)

    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    written = [args.json, copy_of(args.json, f"{version}.json")]
    for target in written:
        with open(target, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)
            f.write("\n")
    if rows:
        import chart
        for target in chart.draw(report, args.chart, args.headline_chart):
            stem, ext = os.path.splitext(os.path.basename(target))
            copy = copy_of(target, f"{stem}-{version}{ext}")
            shutil.copyfile(target, copy)
            written += [target, copy]
    print("results: " + ", ".join(os.path.relpath(t) for t in written))
    if failed:
        sys.exit(f"{len(failed)} workload(s) not timed because the implementations disagree")


def token_extras(wanted, reasons, skipped, failed):
    """The tokens/ measurements that are not rows of the table: 8 threads
    against one, and the first call's time and memory in fresh processes.
    Returns (threads result or None, {encoding: probe summary}); a probe whose
    native counts differ from tiktoken's goes to `failed`."""
    threads = None
    if wanted(tokens.THREADS_NAME):
        why = reasons["o200k_base"]
        if why is None:
            try:
                threads = tokens.thread_scaling(native)
            except workloads.Missing as exc:
                why = str(exc)
        if why is None:
            tokens.print_threads(threads)
        else:
            skipped.append({"workload": tokens.THREADS_NAME, "reason": why})
            print(f"\n{tokens.THREADS_NAME}  skipped: {why}", flush=True)
    probed = []
    for name, model in first_call.ENCODINGS:
        if not (wanted(f"tokens/first call: {name}") or wanted(f"tokens/memory: {name}")):
            continue
        if reasons[name] is None:
            probed.append((name, model))
            continue
        for row in ("first call", "memory"):
            skipped.append({"workload": f"tokens/{row}: {name}", "reason": reasons[name]})
        print(f"\ntokens/first call and memory: {name}  skipped: {reasons[name]}", flush=True)
    first_calls = first_call.run_probes(probed) if probed else {}
    if first_calls:
        first_call.print_probes(first_calls)
    for name, result in first_calls.items():
        if not result.get("counts_agree", True):
            failed.append({"workload": f"tokens/first call: {name}",
                           "problem": "native count_tokens and tiktoken's encode disagree"})
    return threads, first_calls


def thread_scaling_rows(listed, wanted, mypyc, skipped):
    """The threads/ rows: per function, THREADS threads against one, native
    and plain side by side (bench/threads.py)."""
    factories = {name: (factory, why) for name, factory, why in listed}
    rows = []
    for label, source, rebind in threads.ROWS:
        name = threads.row_name(label)
        if not wanted(name):
            continue
        if not rows:
            print(f"\n{threads.PREFIX} rows: {threads.THREADS} threads against one, "
                  f"{threads.gil_state()}", flush=True)
        factory, why = factories[source]
        if why is None:
            try:
                workload = factory()
            except workloads.Missing as exc:
                why = str(exc)
        if why is not None:
            skipped.append({"workload": name, "reason": why})
            print(f"{name}  skipped: {why}", flush=True)
            continue
        sides = Sides(workload, mypyc, floor_module)
        with sides.setting(), threads.rebound((native, plain), rebind):
            figures = threads.scaling({side: (sides.functions[side], workload.columns)
                                       for side in ("native", "plain")})
        row = {"workload": name, "source": workload.name, "build": threads.gil_state(),
               "inputs": len(workload.columns[0]), "sides": figures}
        threads.print_row(row)
        rows.append(row)
    return rows


floor_module = None

if __name__ == "__main__":
    main()
