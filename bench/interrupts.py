"""How soon Ctrl-C reaches a long call: a signal DELAY_S into one call of
each function, handled by SIGINT's own handler (signal.default_int_handler),
and the time until KeyboardInterrupt has come out of that call.

    <venv>/bin/python bench/interrupts.py [--rounds N]

The kernel sends the signal (an interval timer, SIGALRM, whose handler is
the one SIGINT has): no thread of the process needs to run to send it, on
either kind of build. Medians and maxima over the rounds, in milliseconds,
from the moment the timer fired to the moment the exception left the call.
"""

import argparse
import signal
import statistics
import sys
import sysconfig
import time

from norquill.utils import text

DELAY_S = 0.02

# Each call runs for a second or more on this machine.
CALLS = {
    "extract_concepts: 4M ASCII words": lambda: (
        text.extract_concepts, (" ".join(f"alpha{i}" for i in range(4_000_000)),)),
    "extract_concepts: one word of 80M": lambda: (text.extract_concepts, ("a" * 80_000_000,)),
    "normalize_items: 3M items": lambda: (
        text.normalize_items, ([f"Carros{i}" for i in range(3_000_000)],)),
    "normalize_term: one term of 80M": lambda: (text.normalize_term, ("\u00e1" * 80_000_000,)),
    "count_tokens tiktoken: 170M characters": lambda: (
        text.count_tokens, ("palavras, coisas " * 10_000_000, "gpt-4o")),
}


def one(function, args):
    """Milliseconds from the signal to the exception out of the call, or
    None when the call ended first."""
    signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        started = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, DELAY_S)
        function(*args)
    except KeyboardInterrupt:
        return (time.perf_counter() - started - DELAY_S) * 1e3
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL build"
    if build == "free-threaded":
        build += ", GIL " + ("on" if sys._is_gil_enabled() else "off")
    print(f"SIGINT {DELAY_S * 1e3:g} ms into one call, Python {sys.version.split()[0]} ({build})")
    try:
        text.tiktoken.encoding_for_model("gpt-4o")
        # The first counts with an encoding prove its ranks a slice per call,
        # tiktoken counting meanwhile: warmed up, the count is the module's.
        for _ in range(20_000):
            text.count_tokens("a few words to warm up", "gpt-4o")
    except Exception as exc:  # noqa: BLE001 - no encoding data here: that row goes
        print(f"  (no gpt-4o encoding: {type(exc).__name__}; the count_tokens row is skipped)")
        del CALLS["count_tokens tiktoken: 170M characters"]
    for name, make in CALLS.items():
        function, call_args = make()
        got = [one(function, call_args) for _ in range(args.rounds)]
        late = [g for g in got if g is not None]
        if not late:
            print(f"  {name:42} every call ended before the signal")
            continue
        print(f"  {name:42} median {statistics.median(late):6.2f} ms, "
              f"max {max(late):6.2f} ms ({len(late)} of {len(got)} calls interrupted)",
              flush=True)


if __name__ == "__main__":
    main()
