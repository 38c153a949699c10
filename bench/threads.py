"""Threads against one: how each function's throughput grows with threads.

Every row takes one of the corpus workloads (bench/workloads.py) and times
it on THREADS threads at once against one thread, for native and for the
plain-Python model in the same run, rounds interleaved. Each thread of the
crew gets inputs of its own (copies of every str, list and dict), as the
threads of a program would: threads sharing one object would all write its
reference count. On a free-threaded build with the interpreter lock off,
the aggregate ratio is what the threads gain; with the lock on (any other
build) it stays near or below 1.
"""

import collections
import contextlib
import gc
import itertools
import queue
import statistics
import sys
import threading
import time

THREADS = 8
ROUNDS = 7
WORK_S = 0.03       # one thread's share of a sample: about this long
PREFIX = "threads/"

# (row, the corpus workload it runs, globals rebound in every module for it)
FROZEN = {"STOP_WORDS": frozenset}
ROWS = (
    ("normalize_term", "normalize_term: wamerican ASCII words", {}),
    ("normalize_items", "normalize_items: words of fortunes-br entries", {}),
    ("extract_concepts", "extract_concepts: fortunes entries", {}),
    ("extract_concepts, STOP_WORDS a frozenset", "extract_concepts: fortunes entries", FROZEN),
    ("count_tokens tiktoken", "count_tokens tiktoken: fortune entries (both files)", {}),
    ("count_tokens estimate", "count_tokens estimate: fortune entries (both files)", {}),
    ("count_messages_tokens", "count_messages_tokens estimate: 8 messages/call", {}),
    ("validate_file_path", "validate_file_path: word-list folder files, with base", {}),
)


@contextlib.contextmanager
def rebound(modules, rebind):
    """Each global of `rebind` made what its function makes of it, in every
    module, and put back afterwards."""
    saved = [{name: getattr(m, name) for name in rebind} for m in modules]
    for m in modules:
        for name, make in rebind.items():
            setattr(m, name, make(getattr(m, name)))
    try:
        yield
    finally:
        for m, values in zip(modules, saved):
            for name, value in values.items():
                setattr(m, name, value)


def row_name(label):
    return f"{PREFIX}{label}: {THREADS} against 1"


def gil_state():
    """'free-threaded, GIL off', 'free-threaded, GIL on' or 'GIL build'."""
    import sysconfig
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "GIL build"
    return "free-threaded, GIL " + ("on" if sys._is_gil_enabled() else "off")


def _passes(f, columns, reps):
    consume = collections.deque
    for _ in range(reps):
        consume(map(f, *columns), maxlen=0)


def fresh(value):
    """A copy of `value` that shares no str, list or dict with it."""
    if type(value) is str:
        return (value + ".")[:-1]
    if type(value) is list:
        return [fresh(v) for v in value]
    if type(value) is dict:
        return {fresh(k): fresh(v) for k, v in value.items()}
    return value


def own_columns(columns):
    """Columns of one thread's own: lists copied, constants (repeat()) kept."""
    out = []
    for column in columns:
        if isinstance(column, list):
            out.append(fresh(column))
        else:
            constant = next(iter(column))
            out.append(itertools.repeat(constant))
    return out


class Crew:
    """THREADS threads kept for the whole measurement, so that every sample
    runs on threads whose caches have been warmed: tiktoken's encoder keeps
    per-thread state, and a new thread's first texts run up to twice as slow."""

    def __init__(self, size):
        self.inboxes = [queue.SimpleQueue() for _ in range(size)]
        self.threads = [threading.Thread(target=self._serve, args=(inbox,), daemon=True)
                        for inbox in self.inboxes]
        for t in self.threads:
            t.start()

    @staticmethod
    def _serve(inbox):
        while (job := inbox.get()) is not None:
            job()

    def wall_ns(self, f, columns, reps, threads):
        """Wall time of `threads` of the crew each making `reps` passes,
        started together: from the first start to the last end, as the
        threads themselves saw them (with the interpreter lock, the thread
        that goes last through the start may do all of its work before
        this one runs again). `columns` is one set of columns for every
        thread, or a list of them, one per thread."""
        start, finish = threading.Barrier(threads + 1), threading.Barrier(threads + 1)
        per_thread = columns if isinstance(columns, list) else [columns] * threads
        spans = []

        def job(columns):
            start.wait()
            began = time.perf_counter_ns()
            _passes(f, columns, reps)
            spans.append((began, time.perf_counter_ns()))
            finish.wait()

        for inbox, own in zip(self.inboxes[:threads], per_thread):
            inbox.put(lambda own=own: job(own))
        gc.disable()
        try:
            start.wait()
            finish.wait()
        finally:
            gc.enable()
        return max(end for _, end in spans) - min(began for began, _ in spans)

    def close(self):
        for inbox in self.inboxes:
            inbox.put(None)
        for t in self.threads:
            t.join()


def scaling(sides, rounds=ROUNDS):
    """{side: figures} for sides {name: (function, columns)}: ns per call on
    one thread and of wall time on THREADS, and their ratio (the aggregate
    throughput over one thread's) per round; sides and thread counts
    interleaved."""
    crew = Crew(THREADS)
    try:
        owned = {side: (f, [own_columns(columns) for _ in range(THREADS)])
                 for side, (f, columns) in sides.items()}
        reps, calls = {}, {}
        for side, (f, per_thread) in owned.items():
            crew.wall_ns(f, per_thread, 2, THREADS)  # warms every thread of the crew
            calls[side] = len(per_thread[0][0])
            one = crew.wall_ns(f, per_thread[:1], 1, 1)
            reps[side] = max(1, round(WORK_S * 1e9 / max(one, 1)))
        samples = {side: {1: [], THREADS: []} for side in sides}
        names = list(sides)
        for r in range(rounds):
            for side in names[r % 2:] + names[:r % 2]:
                f, per_thread = owned[side]
                for n in ((1, THREADS) if r % 2 == 0 else (THREADS, 1)):
                    # an untimed pass of the same kind first: a sample right
                    # after one of the other kind runs slower for a while
                    crew.wall_ns(f, per_thread[:n], 1, n)
                    total = reps[side] * calls[side] * n
                    samples[side][n].append(
                        crew.wall_ns(f, per_thread[:n], reps[side], n) / total)
    finally:
        crew.close()
    out = {}
    for side, by_count in samples.items():
        one, many = by_count[1], by_count[THREADS]
        ratios = [a / b for a, b in zip(one, many)]
        out[side] = {"ns_per_call_1_thread": round(statistics.median(one), 1),
                     f"ns_per_call_{THREADS}_threads": round(statistics.median(many), 1),
                     "aggregate_ratio": round(statistics.median(ratios), 2),
                     "aggregate_ratio_rounds": [round(x, 2) for x in ratios]}
    return out


def print_row(result):
    print(f"{result['workload']} ({result['inputs']} inputs, {result['build']})", flush=True)
    for side, s in result["sides"].items():
        print(f"  {side:7} 1 thread {s['ns_per_call_1_thread']:10,.1f} ns/call, "
              f"{THREADS} threads {s[f'ns_per_call_{THREADS}_threads']:10,.1f} ns/call of "
              f"wall time: aggregate {s['aggregate_ratio']:.2f}x", flush=True)
