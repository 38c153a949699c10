"""What the first count costs, in time and memory, in a fresh interpreter.

    python bench/first_call.py ENCODING MODEL native|tiktoken   # one probe, JSON on stdout

A probe imports norquill.utils.text (which imports tiktoken), then times
tiktoken's own load of the encoding (`tiktoken.get_encoding`) and the first
native `count_tokens` after it, which finds the encoding loaded and pays for
whatever the module builds on its first count, then a second count for
contrast. The module proves the encoding's ranks against tiktoken's core a
slice at a time over its first counts (tiktoken answers meanwhile), so the
probe then counts WARM_CALLS more times, which takes the proof to its end,
and keeps the slowest of those calls and their total. Around each step it
reads the resident set size (VmRSS of /proc/self/status, else statm): the
growth over the warm calls is what the native tables hold. A `tiktoken` probe counts with the
encoding's own encode instead: what a first count costs a caller of tiktoken
(its first encode compiles the special-token pattern, for one).
bench/run.py runs PROBES probes of each kind per encoding, each in a new
process, the encodings and kinds alternating, and takes the medians.
"""

import json
import os
import statistics
import subprocess
import sys
import time

PROBES = 5
WARM_CALLS = 62
FIRST_TEXT = "What did we decide about the gateway logs and the build on main yesterday?"
SECOND_TEXT = "And which of the release notes still need a review before Friday?"
ENCODINGS = (("o200k_base", "gpt-4o"), ("cl100k_base", "gpt-4"))


def rss_bytes():
    """The resident set size of this process, or None where it cannot be read."""
    try:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        with open("/proc/self/statm", encoding="ascii") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None


def probe(encoding_name, model, counter):
    import tiktoken

    from norquill.utils import text as native

    if counter == "native":
        def count(text):
            return native.count_tokens(text, model)
    else:
        def count(text):
            return len(encoding.encode(text))
    clock = time.perf_counter_ns
    rss_before = rss_bytes()
    began = clock()
    encoding = tiktoken.get_encoding(encoding_name)
    loaded = clock()
    rss_loaded = rss_bytes()
    ready = clock()
    first = count(FIRST_TEXT)
    counted = clock()
    rss_counted = rss_bytes()
    second = count(SECOND_TEXT)
    again = clock()
    slowest = total = 0
    for _ in range(WARM_CALLS):
        start = clock()
        count(SECOND_TEXT)
        took = clock() - start
        slowest, total = max(slowest, took), total + took
    rss_warm = rss_bytes()

    def growth(after, before):
        return None if after is None or before is None else after - before

    return {
        "get_encoding_ns": loaded - began,
        "first_count_ns": counted - ready,
        "second_count_ns": again - counted,
        "rss_before_bytes": rss_before,
        "rss_growth_get_encoding_bytes": growth(rss_loaded, rss_before),
        "rss_growth_first_count_bytes": growth(rss_counted, rss_loaded),
        "warm_calls_slowest_ns": slowest,
        "warm_calls_total_ns": total,
        "rss_growth_warm_calls_bytes": growth(rss_warm, rss_loaded),
        "counts_agree": [first, second] == [len(encoding.encode(t))
                                            for t in (FIRST_TEXT, SECOND_TEXT)],
    }


COUNTERS = ("native", "tiktoken")


def run_probes(encodings, probes=PROBES):
    """{encoding: summary} over `probes` fresh processes per encoding and
    counter, the encodings and the counters alternating."""
    runs = {(name, c): [] for name, _ in encodings for c in COUNTERS}
    failures = {}
    for i in range(probes):
        for name, model in encodings:
            for counter in COUNTERS[i % 2:] + COUNTERS[:i % 2]:
                if name in failures:
                    continue
                done = subprocess.run([sys.executable, os.path.abspath(__file__), name, model,
                                       counter], capture_output=True, text=True)
                if done.returncode:
                    failures[name] = (done.stderr.strip().splitlines() or ["no output"])[-1]
                    continue
                runs[name, counter].append(json.loads(done.stdout))
    out = {}
    for name, model in encodings:
        if name in failures:
            out[name] = {"model": model, "failed": failures[name]}
            continue
        out[name] = summarise(model, runs[name, "native"], runs[name, "tiktoken"])
    return out


def _median(runs, key):
    values = [r[key] for r in runs if r[key] is not None]
    return statistics.median(values) if values else None


def summarise(model, runs, reference):
    """The medians of the native probes, with the tiktoken probes' first encode
    beside them; get_encoding over both kinds (it runs the same in each)."""
    load = _median(runs + reference, "get_encoding_ns")
    first = _median(runs, "first_count_ns")
    load_rss = _median(runs + reference, "rss_growth_get_encoding_bytes")
    first_rss = _median(runs, "rss_growth_first_count_bytes")
    return {
        "model": model,
        "probes": len(runs),
        "get_encoding_ns": load,
        "first_count_ns": first,
        "second_count_ns": _median(runs, "second_count_ns"),
        "first_count/get_encoding": round(first / load, 4),
        "tiktoken_first_encode_ns": _median(reference, "first_count_ns"),
        "tiktoken_second_encode_ns": _median(reference, "second_count_ns"),
        "rss_growth_get_encoding_bytes": load_rss,
        "rss_growth_first_count_bytes": first_rss,
        "rss_first_count/get_encoding": (None if not load_rss or first_rss is None
                                         else round(first_rss / load_rss, 4)),
        "rss_growth_tiktoken_first_encode_bytes": _median(reference,
                                                          "rss_growth_first_count_bytes"),
        "warm_calls_slowest_ns": _median(runs, "warm_calls_slowest_ns"),
        "warm_calls_total_ns": _median(runs, "warm_calls_total_ns"),
        "rss_growth_warm_calls_bytes": _median(runs, "rss_growth_warm_calls_bytes"),
        "tiktoken_rss_growth_warm_calls_bytes": _median(reference,
                                                        "rss_growth_warm_calls_bytes"),
        "counts_agree": all(r["counts_agree"] for r in runs),
        "runs": runs,
        "tiktoken_runs": reference,
    }


def _mib(n):
    return "n/a" if n is None else f"{n / 2**20:,.1f} MiB"


def print_probes(results):
    print(f"\ntokens/first call and tokens/memory: fresh interpreters, median of "
          f"{PROBES} per encoding and counter")
    for name, r in results.items():
        if "failed" in r:
            print(f"  {name:12} probe failed: {r['failed']}", flush=True)
            continue
        ratio = r["rss_first_count/get_encoding"]
        print(f"  {name:12} ({r['model']}): get_encoding {r['get_encoding_ns'] / 1e6:,.1f} ms, "
              f"first native count {r['first_count_ns'] / 1e6:,.2f} ms "
              f"(first/get_encoding {r['first_count/get_encoding']:.3f}), "
              f"second {r['second_count_ns'] / 1e3:,.1f} µs"
              + ("" if r["counts_agree"] else "  COUNTS DIFFER FROM tiktoken"), flush=True)
        print(f"  {'':12} tiktoken's own first encode {r['tiktoken_first_encode_ns'] / 1e6:,.2f} "
              f"ms, second {r['tiktoken_second_encode_ns'] / 1e3:,.1f} µs", flush=True)
        print(f"  {'':12} RSS growth: get_encoding {_mib(r['rss_growth_get_encoding_bytes'])}, "
              f"first native count {_mib(r['rss_growth_first_count_bytes'])}"
              + ("" if ratio is None else f" (first/get_encoding {ratio:.3f})")
              + f", tiktoken's first encode "
              f"{_mib(r['rss_growth_tiktoken_first_encode_bytes'])}", flush=True)
        print(f"  {'':12} the next {WARM_CALLS} native counts (the proof's slices): slowest "
              f"{r['warm_calls_slowest_ns'] / 1e6:,.2f} ms, all {r['warm_calls_total_ns'] / 1e6:,.1f} "
              f"ms; RSS growth since get_encoding {_mib(r['rss_growth_warm_calls_bytes'])} "
              f"(tiktoken's encode alike: {_mib(r['tiktoken_rss_growth_warm_calls_bytes'])})",
              flush=True)


if __name__ == "__main__":
    print(json.dumps(probe(*sys.argv[1:4])))
