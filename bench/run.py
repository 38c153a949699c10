"""Speed of norquill.utils.text against the same functions in plain Python.

    make bench                          # build, install, run with python3.10
    make bench PYTHON=python3.12        # the same for another interpreter
    .venv/python3.10/bin/python bench/run.py [--budget S] [--rounds N] [--only TEXT]

Every case feeds one list of inputs through both versions (bench/plain.py is
the plain one), after checking that the two give equal results on exactly
those inputs; the run stops with a message when they do not.  Inputs are real
text, Debian's word lists and fortune files (a case whose file is missing is
skipped, with a note), plus short ASCII words, accented words and a long text.

A pass maps the function over its inputs with
``collections.deque(map(f, inputs), maxlen=0)``, so the loop costs the same
few nanoseconds per call on both sides; the garbage collector is off during a
pass, as in ``timeit``.  To keep the figures steady on a shared machine, the
inputs are cut into chunks of about 20 ms of plain-Python work, each chunk is
timed on both sides back to back, and the samples of every case are spread
over several rounds through all the cases.  A side's figure is the sum over
the chunks of each chunk's best time, divided by the number of calls; the
JSON file (bench/results/latest.json by default) also keeps the sum of the
medians and the total of every pass.
"""

import argparse
import builtins
import collections
import contextlib
import gc
import itertools
import json
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import corpora  # noqa: E402  (tests/corpora.py: the Debian corpora)

import plain  # noqa: E402  (bench/plain.py, the baseline)

try:
    from norquill.utils import text as native
except ImportError as exc:  # pragma: no cover - reported to the user
    sys.exit(f"cannot import norquill.utils.text ({exc}); run `make bench`, "
             "which builds and installs it first")

SHORT_ASCII = ["carros", "Gateway?", "homens", "project", "the", "AI",
               "discuss", "data", "(beta)", "menos"]
ACCENTED = ["Automóveis", "Veículos", "ações", "caminhões", "ÁGUAS",
            "Hífens", "café", "mães", "¿Qué?", "İstanbul"]
SHORT_ASCII_QUERIES = ["What did we discuss about AI projects?",
                       "carros carro CARROS!", "does menos mas has",
                       "show me the gateway logs", "fix the build on main"]
ACCENTED_QUERIES = ["Automóveis e carros?", "Quais são os veículos da empresa?",
                    "Ações e caminhões no pátio", "Últimas notícias sobre a eleição",
                    "Preços das passagens aéreas"]
BATCH = 100          # words per normalize_items call
CONVERSATION = 8     # messages per count_messages_tokens call
LONG_TEXT_CHARS = 10_000


# --- corpora -----------------------------------------------------------------

class Missing(Exception):
    """A data file that a case needs is not installed."""


def read_corpus(table, name):
    note = corpora.missing_note(table, name)
    if note is not None:
        raise Missing(note)
    return corpora.read_text(table[name][0])


def words(name):
    return [line for line in corpora.lines_of(read_corpus(corpora.WORD_LISTS, name)) if line]


def fortunes(name):
    return corpora.entries_of(read_corpus(corpora.FORTUNES, name))


def cycle(items, n):
    return list(itertools.islice(itertools.cycle(items), n))


def batches(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


def long_text():
    """About LONG_TEXT_CHARS characters of fortunes, English and Portuguese."""
    parts, size = [], 0
    pools = []
    for name in corpora.FORTUNES:
        try:
            pools.append(fortunes(name))
        except Missing:
            pass
    if not pools:
        base = " ".join(SHORT_ASCII + ACCENTED)
        return (base + " ") * (LONG_TEXT_CHARS // (len(base) + 1) + 1)
    for entry in itertools.chain.from_iterable(zip(*pools)):
        parts.append(entry)
        size += len(entry) + 1
        if size >= LONG_TEXT_CHARS:
            break
    return "\n".join(parts)


def conversations(entries):
    roles = itertools.cycle(["user", "assistant"])
    messages = [{"role": next(roles), "content": e} for e in entries]
    return batches(messages, CONVERSATION)


# --- switching the tokenizer path -----------------------------------------------

@contextlib.contextmanager
def tokenizer(enabled):
    saved = (plain._HAS_TIKTOKEN, native._HAS_TIKTOKEN)
    plain._HAS_TIKTOKEN = native._HAS_TIKTOKEN = enabled
    try:
        yield
    finally:
        plain._HAS_TIKTOKEN, native._HAS_TIKTOKEN = saved


def tokenizer_unavailable():
    """Why the tokenizer path cannot be measured here, or None."""
    if not (plain._HAS_TIKTOKEN and native._HAS_TIKTOKEN):
        return "tiktoken is not installed"
    cache = os.environ.get("TIKTOKEN_CACHE_DIR")
    if not cache or not os.path.isdir(cache):
        return "TIKTOKEN_CACHE_DIR is unset or not a directory (no offline encodings)"
    try:
        import tiktoken
        tiktoken.encoding_for_model("gpt-4o").encode("probe")
        tiktoken.get_encoding("cl100k_base").encode("probe")
    except Exception as exc:  # any failure to load the encodings
        return f"tiktoken cannot load its encodings: {type(exc).__name__}: {exc}"
    return None


# --- paths ---------------------------------------------------------------------

@contextlib.contextmanager
def path_tree():
    """A temporary tree (made the working directory) and paths into it."""
    root = tempfile.mkdtemp(prefix="nq-bench-")
    cwd = os.getcwd()
    try:
        base = os.path.join(root, "data", "app")
        for d in range(10):
            os.makedirs(os.path.join(base, f"d{d}", "sub"))
            for f in range(5):
                open(os.path.join(base, f"d{d}", f"f{f}.txt"), "w").close()
        os.symlink(os.path.join(base, "d0"), os.path.join(base, "link"))
        os.chdir(base)
        paths = []
        for d in range(10):
            for f in range(5):
                paths += [os.path.join(base, f"d{d}", f"f{f}.txt"),  # absolute, exists
                          f"d{d}/f{f}.txt",                          # relative
                          f"./d{d}/./sub/new{f}.log",                # dots, missing file
                          f"link/sub/x{d}{f}"]                       # through the link
        refused = [p.replace("/", "/../", 1) for p in paths[1::4]] + ["..", "../etc/passwd"]
        yield base, paths, refused
    finally:
        os.chdir(cwd)
        shutil.rmtree(root, ignore_errors=True)


def refusals(f, paths, base):
    out = []
    for p in paths:
        try:
            f(p, base)
        except ValueError as exc:
            out.append(str(exc))
    return out


# --- cases ---------------------------------------------------------------------

class Case:
    """One function over one list of inputs, on both sides.

    inputs is the tuple of iterables handed to map(): lists, or repeat()
    objects for a constant argument. tokenizer, when not None, is the value of
    _HAS_TIKTOKEN in both modules while the case runs.
    """

    def __init__(self, name, function, inputs, tokenizer=None, runner=None):
        self.name = name
        self.function = function
        self.inputs = inputs
        self.tokenizer = tokenizer
        self.runner = runner           # or a callable(f, *inputs) -> results
        self.calls = len(inputs[0])

    @contextlib.contextmanager
    def setting(self):
        if self.tokenizer is None:
            yield
        else:
            with tokenizer(self.tokenizer):
                yield

    def results(self, module):
        f = getattr(module, self.function)
        with self.setting():
            if self.runner:
                return self.runner(f, *self.inputs)
            return list(map(f, *self.inputs))

    def chunks(self, count):
        """The inputs cut into `count` consecutive parts (repeat() inputs stay whole)."""
        n = len(self.inputs[0])
        bounds = [n * i // count for i in range(count + 1)]
        return [tuple(i[a:b] if isinstance(i, list) else i for i in self.inputs)
                for a, b in zip(bounds, bounds[1:]) if b > a]

    def timed_pass(self, module, inputs=None):
        """ns for one pass over `inputs` (default: all of them); call within setting()."""
        f = getattr(module, self.function)
        inputs, runner = inputs or self.inputs, self.runner
        consume = collections.deque
        gc.disable()
        try:
            if runner:
                start = time.perf_counter_ns()
                runner(f, *inputs)
            else:
                start = time.perf_counter_ns()
                consume(map(f, *inputs), maxlen=0)
            return time.perf_counter_ns() - start
        finally:
            gc.enable()


def case_list(tree, tokenizer_reason):
    """[(name, factory or None, reason to skip or None)]; a factory may raise Missing."""
    repeat = itertools.repeat
    text = long_text()
    out = []

    def add(name, function, make_inputs, tokenizer=None, runner=None, reason=None):
        def factory():
            return Case(name, function, make_inputs(), tokenizer=tokenizer, runner=runner)
        out.append((name, factory, reason))

    for name in corpora.WORD_LISTS:
        add(f"normalize_term: {name} words", "normalize_term",
            lambda name=name: (words(name),))
    add("normalize_term: short ASCII words", "normalize_term",
        lambda: (cycle(SHORT_ASCII, 100_000),))
    add("normalize_term: accented words", "normalize_term",
        lambda: (cycle(ACCENTED, 100_000),))
    add(f"normalize_term: long text ({len(text):,} chars)", "normalize_term",
        lambda: ([text] * 200,))
    for name in corpora.WORD_LISTS:
        add(f"normalize_items: {name}, {BATCH} words/call", "normalize_items",
            lambda name=name: (batches(words(name), BATCH),))
    add(f"normalize_items: short ASCII, {BATCH} words/call", "normalize_items",
        lambda: (batches(cycle(SHORT_ASCII, 100_000), BATCH),))
    add(f"normalize_items: accented, {BATCH} words/call", "normalize_items",
        lambda: (batches(cycle(ACCENTED, 100_000), BATCH),))
    for name in corpora.FORTUNES:
        add(f"extract_concepts: {name} entries", "extract_concepts",
            lambda name=name: (fortunes(name),))
    add("extract_concepts: short ASCII queries", "extract_concepts",
        lambda: (cycle(SHORT_ASCII_QUERIES, 20_000),))
    add("extract_concepts: accented queries", "extract_concepts",
        lambda: (cycle(ACCENTED_QUERIES, 20_000),))
    add(f"extract_concepts: long text ({len(text):,} chars)", "extract_concepts",
        lambda: ([text] * 100,))

    for enabled, label, reason in ((False, "estimate", None),
                                   (True, "tiktoken", tokenizer_reason)):
        for name in corpora.FORTUNES:
            add(f"count_tokens {label}: {name} entries", "count_tokens",
                lambda name=name: (fortunes(name), repeat("gpt-4o")),
                tokenizer=enabled, reason=reason)
        if enabled:
            add("count_tokens tiktoken, unknown model: fortunes entries", "count_tokens",
                lambda: (fortunes("fortunes"), repeat("no-such-model")),
                tokenizer=enabled, reason=reason)
        else:
            add("count_tokens estimate: short ASCII words", "count_tokens",
                lambda: (cycle(SHORT_ASCII, 100_000), repeat("gpt-4o")), tokenizer=enabled)
        calls = 50 if enabled else 100_000
        add(f"count_tokens {label}: long text ({len(text):,} chars)", "count_tokens",
            lambda calls=calls: ([text] * calls, repeat("gpt-4o")),
            tokenizer=enabled, reason=reason)
        for name in corpora.FORTUNES:
            add(f"count_messages_tokens {label}: {name}, {CONVERSATION} msgs/call",
                "count_messages_tokens",
                lambda name=name: (conversations(fortunes(name)), repeat("gpt-4o")),
                tokenizer=enabled, reason=reason)

    base, paths, refused = tree
    add(f"validate_file_path: {len(paths)} paths, no base", "validate_file_path",
        lambda: (paths,))
    add(f"validate_file_path: {len(paths)} paths, with base", "validate_file_path",
        lambda: (paths, repeat(base)))
    add(f"validate_file_path: {len(refused)} '..' paths refused", "validate_file_path",
        lambda: (refused, None), runner=refusals)
    return out


# --- measuring -------------------------------------------------------------------

def check_equal(case):
    """Stops the run unless both sides give equal results; returns their times in ns."""
    start = time.perf_counter_ns()
    expected = case.results(plain)
    middle = time.perf_counter_ns()
    got = case.results(native)
    end = time.perf_counter_ns()
    if expected == got:
        return {"plain": middle - start, "native": end - middle}
    lines = [f"the native module and bench/plain.py disagree in case {case.name!r}:"]
    args = case.inputs[0] if case.runner else list(zip(*[
        i if isinstance(i, list) else list(itertools.islice(i, len(expected)))
        for i in case.inputs]))
    shown = 0
    for i, (e, g) in enumerate(itertools.zip_longest(expected, got)):
        if e != g and shown < 5:
            arg = args[i] if i < len(args) else "?"
            lines.append(f"  input {arg!r:.200}: plain {e!r:.200}, native {g!r:.200}")
            shown += 1
    sys.exit("\n".join(lines))


CHUNK_S = 0.02  # plain-Python seconds per timed chunk
SIDES = (("plain", plain), ("native", native))


class Timing:
    """The samples of one case: per chunk and side, one list of ns per pass.

    The inputs are cut into chunks of about CHUNK_S seconds of plain work,
    and each chunk is timed on both sides back to back (the side that goes
    first alternates), so that both see the same state of the machine.
    Cases with short passes repeat them within a round so that every case
    gets about the same share of time.
    """

    def __init__(self, case, round_s, whole):
        self.case = case
        count = max(1, min(case.calls, round(whole["plain"] / 1e9 / CHUNK_S)))
        self.chunks = case.chunks(count)
        pass_s = (whole["plain"] + whole["native"]) / 1e9
        self.inner = max(1, min(50, round(round_s / pass_s)))
        self.samples = {side: [[] for _ in self.chunks] for side, _ in SIDES}
        self.flip = False

    def run_round(self):
        with self.case.setting():
            for _ in range(self.inner):
                order = SIDES[::-1] if self.flip else SIDES
                self.flip = not self.flip
                for c, inputs in enumerate(self.chunks):
                    for side, module in order:
                        self.samples[side][c].append(self.case.timed_pass(module, inputs))

    def row(self):
        calls = self.case.calls
        fig = {}
        for side, per_chunk in self.samples.items():
            passes = len(per_chunk[0])
            fig[side] = {
                "best": sum(min(t) for t in per_chunk) / calls,
                "median": sum(statistics.median(t) for t in per_chunk) / calls,
                "passes": [sum(t[r] for t in per_chunk) / calls for r in range(passes)],
            }
        p, n = fig["plain"], fig["native"]
        return {
            "case": self.case.name,
            "function": self.case.function,
            "calls": calls,
            "chunks": len(self.chunks),
            "passes": len(p["passes"]),
            "plain_ns_best": round(p["best"], 1),
            "native_ns_best": round(n["best"], 1),
            "plain_ns_median": round(p["median"], 1),
            "native_ns_median": round(n["median"], 1),
            "speedup": round(p["best"] / n["best"], 2),
            "speedup_median": round(p["median"] / n["median"], 2),
            "plain_ns_passes": [round(t, 1) for t in p["passes"]],
            "native_ns_passes": [round(t, 1) for t in n["passes"]],
        }


def harness_floor():
    """ns per call of the pass itself, measured with the built-in len."""
    case = Case("len", "len", (cycle(SHORT_ASCII, 100_000),))
    return min(case.timed_pass(builtins) for _ in range(3)) / case.calls


WIDTHS = (58, 9, 14, 14, 9)


def print_row(cells):
    print(f"{cells[0]:<{WIDTHS[0]}}  " + "  ".join(
        f"{c:>{w}}" for c, w in zip(cells[1:], WIDTHS[1:])), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--budget", type=float, default=1.2,
                        help="about this many seconds of timing per case (default 1.2)")
    parser.add_argument("--rounds", type=int, default=6,
                        help="rounds over all the cases; each case's samples are spread "
                             "over them (default 6)")
    parser.add_argument("--only", default="",
                        help="run only the cases whose name contains this text")
    parser.add_argument("--json", default=None,
                        help="where to write the results (default bench/results/latest.json, "
                             "and a copy as bench/results/python<X.Y>.json)")
    args = parser.parse_args()

    started = time.perf_counter()
    print(f"norquill.utils.text, Python {platform.python_version()} ({sys.executable})")
    timings, skipped = [], []
    with path_tree() as tree:
        print("checking that both versions agree on every input ...", flush=True)
        for name, factory, reason in case_list(tree, tokenizer_unavailable()):
            if args.only not in name:
                continue
            if reason is None:
                try:
                    case = factory()
                except Missing as exc:
                    reason = str(exc)
            if reason is not None:
                skipped.append({"case": name, "reason": reason})
                print(f"  skipped {name}: {reason}", flush=True)
                continue
            whole = check_equal(case)  # also the warm-up of both sides
            timings.append(Timing(case, args.budget / args.rounds, whole))
        print(f"timing {len(timings)} cases in {args.rounds} rounds ...\n", flush=True)
        floor = float("inf")
        for r in range(args.rounds):
            for timing in timings:
                timing.run_round()
            floor = min(floor, harness_floor())
    rows = [t.row() for t in timings]

    print_row(["case", "calls", "plain ns/call", "native ns/call", "speed-up"])
    print("-" * (sum(WIDTHS) + 2 * (len(WIDTHS) - 1)))
    for row in rows:
        print_row([row["case"], f"{row['calls']:,}", f"{row['plain_ns_best']:,.0f}",
                   f"{row['native_ns_best']:,.0f}", f"{row['speedup']:.1f}x"])
    for s in skipped:
        print_row([s["case"], "skipped", "", "", ""])
    elapsed = time.perf_counter() - started
    print(f"\nns/call: sum over the chunks of each chunk's best time, / calls. The harness "
          f"itself (map of the built-in len\nover short words) costs {floor:.0f} ns/call. "
          f"Every case was first checked to give equal results in both\nversions. "
          f"{elapsed:.0f} s in all.")

    report = {
        "module": native.__file__,
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "machine": platform.machine(),
        "platform": platform.platform(),
        "timestamp": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
        "tiktoken": getattr(sys.modules.get("tiktoken"), "__version__", None),
        "method": "deque(map(f, chunk), maxlen=0), gc off; chunks of ~20 ms of plain "
                  "work timed back to back on both sides, in rounds over all cases; "
                  "ns/call = sum over chunks of the best (median) chunk time / calls",
        "harness_ns_per_call": round(floor, 1),
        "elapsed_s": round(elapsed, 1),
        "cases": rows,
        "skipped": skipped,
    }
    if args.json:
        targets = [args.json]
    else:
        version = "python%d.%d" % sys.version_info[:2]
        targets = [os.path.join(HERE, "results", name) for name in
                   ("latest.json", f"{version}.json")]
    for target in targets:
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        with open(target, "w", encoding="utf-8") as f:
            json.dump(report, f, indent=2, ensure_ascii=False)
            f.write("\n")
    shown = [os.path.relpath(t) for t in targets]
    print("results written to " + ", ".join(
        t if s.startswith("..") else s for t, s in zip(targets, shown)))


if __name__ == "__main__":
    main()
