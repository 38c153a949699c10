"""Two builds of norquill.utils.text side by side, in one process.

    <bench venv>/bin/python bench/ab.py OLD.so NEW.so [--only PATTERN] [--rounds N]

Loads both extension files as separate modules (each keeps its own state)
and times them on the corpus workloads of bench/run.py, rounds interleaved,
the build that goes first alternating.  Prints each build's median ns/call
and new/old.  Between two processes the same code can move by 30 % on a
shared machine; within one, a change of a few percent shows.
"""

import argparse
import collections
import fnmatch
import gc
import importlib.machinery
import importlib.util
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

MODULE_NAME = "norquill.utils.text"


def load(path):
    loader = importlib.machinery.ExtensionFileLoader(MODULE_NAME, path)
    spec = importlib.util.spec_from_file_location(MODULE_NAME, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def one_pass(function, columns):
    start = time.perf_counter_ns()
    collections.deque(map(function, *columns), maxlen=0)
    return time.perf_counter_ns() - start


def compare(workload, builds, rounds):
    for module in builds:
        if workload.tokenizer is not None:
            module._HAS_TIKTOKEN = workload.tokenizer
    functions = [getattr(module, workload.function) for module in builds]
    results = [[f(*args) for args in workload.arguments()] for f in functions]
    if results[0] != results[1]:
        return None
    samples = [[], []]
    gc.disable()
    try:
        for r in range(rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for side in order:
                elapsed = one_pass(functions[side], workload.columns)
                samples[side].append(elapsed / workload.calls)
    finally:
        gc.enable()
    return [statistics.median(s) for s in samples]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--only", default="*", help="fnmatch pattern on workload names")
    parser.add_argument("--rounds", type=int, default=21)
    args = parser.parse_args()
    builds = [load(args.old), load(args.new)]
    failed = False
    for name, make, reason in workloads.corpus_workloads(tiktoken_reason=None):
        if not fnmatch.fnmatch(name, args.only):
            continue
        try:
            workload = make()
        except workloads.Missing as missing:
            print(f"{name:60} skipped: {missing}")
            continue
        if workload.tokenizer:
            print(f"{name:60} skipped: the tokenizer's time, not the module's")
            continue
        medians = compare(workload, builds, args.rounds)
        if medians is None:
            print(f"{name:60} the two builds disagree")
            failed = True
            continue
        old, new = medians
        print(f"{name:60} old {old:10.1f} ns  new {new:10.1f} ns  new/old {new / old:.3f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
