"""A signal reaches extract_concepts in the middle of a long call.

A real interval timer (signal.setitimer) fires while the call walks a large
query; its handler either raises KeyboardInterrupt, which must leave the
call promptly with the function's traceback entry, or rebinds a global,
which the words after the signal must see as the plain loop would (where
the handler runs between two bytecodes of the loop).

The inputs are sized so that the call runs for far longer than the timer's
delay; the bounds on time are generous, so that a loaded machine cannot
make the cases fail.
"""

import gc
import signal
import time

import pytest

import model

pytestmark = [pytest.mark.skipif(not hasattr(signal, "setitimer"),
                                 reason="needs signal.setitimer"),
              # signals reach the main thread only, and their handlers are the process's
              pytest.mark.thread_unsafe(reason="signals and their handlers are process-wide")]

DELAY = 0.005          # seconds from the call's start to an early signal
PROMPT = 0.5           # how late KeyboardInterrupt may arrive after it

# Each takes twenty milliseconds or more: many ASCII words, many accented
# words, Greek with capital sigmas (walked over its lower-cased copy), and
# single huge words that one loop walks character by character (one byte
# per character, or wider).
LARGE = {
    "ascii-words": lambda: " ".join(f"alpha{i}" for i in range(4_000_000)),
    "accented-words": lambda: " ".join(f"\u00e1lpha{i}" for i in range(2_000_000)),
    "sigma-words": lambda: " ".join(f"\u0391\u03a3{i}" for i in range(2_000_000)),
    "ascii-word": lambda: "a" * 80_000_000,
    "latin1-word": lambda: "\u00e1" * 80_000_000,
    "wide-word": lambda: "\u0101" * 10_000_000,
    "blank": lambda: " " * 80_000_000,
}


@pytest.fixture
def alarm():
    """alarm(handler): a SIGALRM handler and the timer, both undone after.

    The collector's callbacks are set aside meanwhile: they are Python code
    (hypothesis installs one), and a handler that happens to run inside one
    raises there, where the exception is reported as unraisable instead of
    leaving the call."""
    previous = signal.getsignal(signal.SIGALRM)
    callbacks = gc.callbacks[:]

    def arm(handler, delay=DELAY):
        gc.callbacks.clear()
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, delay)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)
    gc.callbacks[:] = callbacks


def duration(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def entries(tb):
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@pytest.mark.parametrize("when", ["early", "halfway"])
@pytest.mark.parametrize("make", LARGE.values(), ids=LARGE.keys())
def test_keyboard_interrupt_arrives_mid_call(mod, alarm, make, when):
    """A signal early in the call, or halfway through (for one huge word,
    while its key is being made, after the walk of its characters), is
    handled inside the call, as the plain loop handles it before it
    returns."""
    query = make()
    delay = DELAY
    if when == "halfway":
        # the shortest of three calls: a load spike while timing one could
        # put the signal past the end of the call
        delay = min(duration(lambda: mod.extract_concepts(query)) for _ in range(3)) / 2
    fired = []
    armed = [True]

    def handler(signum, frame):
        if armed[0]:  # a signal after a call that ended first only fails the test
            fired.append(time.perf_counter())
            raise KeyboardInterrupt

    alarm(handler, delay)
    with pytest.raises(KeyboardInterrupt) as info:
        mod.extract_concepts(query)
        armed[0] = False
        pytest.fail("the call ended before the signal")   # pragma: no cover
    arrived = time.perf_counter()
    assert fired and arrived - fired[0] < PROMPT
    names = entries(info.value.__traceback__)
    # the handler's own frame is the innermost; the function's entry is
    # right above it
    assert names[-1] == "handler"
    assert names[-2] == "norquill.utils.text.extract_concepts"


class Everything:
    """Holds every key: what a rebound STOP_WORDS filters from then on."""

    def __contains__(self, key):
        return True


def words_and_keys(kind, count=1_000_000):
    """Words whose keys are known without the model (about ten times more
    than the native walk gets through before the signal)."""
    first = {"ascii": "alpha", "latin1": "\u00e1lpha", "wide": "\u0101lpha"}[kind]
    return [f"{first}{i}" for i in range(count)], [f"alpha{i}" for i in range(count)]


@pytest.mark.parametrize("kind", ["ascii", "latin1", "wide"])
def test_handler_rebinding_stop_words_filters_the_rest(mod, alarm, kind):
    words, keys = words_and_keys(kind)
    assert model.extract_concepts(" ".join(words[:50])) == keys[:50]

    def handler(signum, frame):
        mod.STOP_WORDS = Everything()

    query = " ".join(words)
    alarm(handler)
    got = mod.extract_concepts(query)
    assert isinstance(mod.STOP_WORDS, Everything), "the call ended before the signal"
    assert 0 < len(got) < len(keys)
    assert got == keys[:len(got)]


@pytest.mark.parametrize("kind", ["ascii", "latin1", "wide"])
def test_handler_rebinding_normalize_term_changes_the_rest(mod, alarm, kind):
    words, keys = words_and_keys(kind)

    def handler(signum, frame):
        mod.normalize_term = str.upper

    query = " ".join(words)
    alarm(handler)
    got = mod.extract_concepts(query)
    assert mod.normalize_term is str.upper, "the call ended before the signal"
    assert len(got) == len(words)
    switch = next(i for i, key in enumerate(got) if key != keys[i])
    assert 0 < switch
    assert got[:switch] == keys[:switch]
    assert got[switch:] == [w.upper() for w in words[switch:]]


def test_interrupted_call_leaves_the_module_usable(mod, alarm):
    def handler(signum, frame):
        raise KeyboardInterrupt

    alarm(handler)
    with pytest.raises(KeyboardInterrupt):
        mod.extract_concepts("\u00e1 " * 20_000_000)
    assert mod.extract_concepts("Caf\u00e9s e carros") == model.extract_concepts("Caf\u00e9s e carros")
