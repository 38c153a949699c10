"""normalize_items on lists long enough that its native walk holds keys back.

On a long list of exact str elements the walk computes each key natively and
adds it to the set a few steps later (so that the set's memory can be fetched
meanwhile). Nothing may tell: an element that runs code (a str subclass, a
non-str object, a replacement normalize_term, a key whose comparison runs
code) must find every earlier key added, in order, and the keys after it must
be made by whatever normalize_term is bound by then. Each case builds the
same scenario twice, on fresh objects, and runs it through the module and
through tests/model.py; the outcomes (value or exception), the calls made and
what the list holds afterwards must agree.
"""

import signal
import time

import pytest

import model
from outcomes import outcome
from standins import Boom

pytestmark = pytest.mark.thread_unsafe(reason="rebinds normalize_term while a long list is walked")

# Enough distinct words that the set outgrows the cache-sized table where the
# walk adds keys at once, and more than one stretch between signal checks.
WORDS = [f"palavra{i}s" for i in range(6000)]
AT = 2603          # past the point where keys start waiting, not on a boundary
LATE = 4100        # past the first signal check (before element 4095)


def upper(term):
    return "U:" + term


def hostile(kind, ns, items, log):
    """An element that runs code when the walk reaches it, with side effects
    on `items` and on the module or model `ns`."""

    def act():
        log.append(kind)
        if kind == "rebind":
            ns.normalize_term = upper
        elif kind == "shorten":
            del items[AT + 10:]
        elif kind == "extend":
            items.extend(["extra1s", "extra2s", 7, "Extra3s"])
        elif kind == "raise":
            raise Boom("strip")
        elif kind == "clear":
            items.clear()

    class Element(str):
        def strip(self):
            act()
            return str.strip(self)

    return Element("elemento")


class Key(str):
    """A key of a replacement normalize_term equal to a later native key:
    adding that native key compares with it, and the comparison rebinds
    normalize_term and extends the list (once)."""
    fired = None

    def __eq__(self, other):
        if self.fired is not None and not self.fired:
            self.fired.append(1)
            self.ns.normalize_term = upper
            self.items.append("tardios")
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def colliding(offset):
    """A str subclass element whose key (from a one-shot replacement) equals
    the native key of the element `offset` steps away: a later one, or an
    earlier one whose add must come before the replacement key's."""
    return lambda ns, items, log: colliding_element(ns, items, log, WORDS[AT + offset])


def colliding_element(ns, items, log, target):
    own = ns.normalize_term

    def once(term):
        log.append("once")
        ns.normalize_term = own
        key = Key(own(target))
        key.fired, key.ns, key.items = [], ns, items
        return key

    class Element(str):
        def strip(self):
            ns.normalize_term = once
            return str.strip(self)

    return Element("gatilho")


def acting(kind):
    return lambda ns, items, log: hostile(kind, ns, items, log)


SCENARIOS = {
    # name: (position of the element, how it is made)
    "subclass rebinds normalize_term": (AT, acting("rebind")),
    "subclass rebinds, past a check": (LATE, acting("rebind")),
    "subclass shortens the list": (AT, acting("shorten")),
    "subclass extends the list": (AT, acting("extend")),
    "subclass empties the list": (LATE, acting("clear")),
    "subclass strip raises": (AT, acting("raise")),
    "later key's comparison rebinds and extends": (AT, colliding(5)),
    "earlier key's comparison rebinds and extends": (AT, colliding(-3)),
}


def run(fn, ns, position, make):
    log = []
    items = [str(w) + "" for w in WORDS]
    items.insert(position, make(ns, items, log))
    saved = ns.normalize_term
    try:
        got = outcome(fn, items)
    finally:
        ns.normalize_term = saved
    return got, list(items), log


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("position, make", list(SCENARIOS.values()), ids=list(SCENARIOS))
def test_element_running_code_mid_list(mod, position, make):
    got = run(mod.normalize_items, mod, position, make)
    expected = run(model.normalize_items, model, position, make)
    assert got == expected


def test_replacement_key_type_is_kept_next_to_native_keys(mod):
    """The replacement's Key survives beside the native key equal to it."""
    got, _, _ = run(mod.normalize_items, mod, AT, colliding(5))
    assert got[0] == "ok"
    keys = [k for k in got[2] if type(k) is Key]
    assert len(keys) == 1


def raise_at(word):
    def normalize_term(term):
        if term == word:
            raise Boom("nt")
        return term.lower()
    return normalize_term


# A replacement bound for the whole call fails late in a long list.
ERRORS = {
    "replacement raises on a late element": raise_at(WORDS[AT]),
    "unhashable key late": lambda term: [term] if term == WORDS[LATE] else term,
}


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("replacement", list(ERRORS.values()), ids=list(ERRORS))
def test_replacement_error_late_in_long_list(mod, replacement):
    def call(fn, ns):
        saved = ns.normalize_term
        ns.normalize_term = replacement
        try:
            return outcome(fn, list(WORDS))
        finally:
            ns.normalize_term = saved
    assert call(mod.normalize_items, mod) == call(model.normalize_items, model)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("items", [
    WORDS,
    WORDS + ["", "  ", "?!"] * 100 + WORDS[:50],
    [w.upper() for w in WORDS[:5000]] + ["Autom\u00f3veis", "ve\u00edculos"] * 3000,
], ids=["distinct", "with blanks and repeats", "mixed ASCII and accented"])
def test_long_lists_match_the_model(mod, items):
    assert outcome(mod.normalize_items, list(items)) == outcome(model.normalize_items, list(items))


# --------------------------------------------------------------------------
# a signal handler mid-call
# --------------------------------------------------------------------------

@pytest.fixture
def alarm():
    previous = signal.getsignal(signal.SIGALRM)

    def arm(handler, delay):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, delay)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.thread_unsafe
@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
def test_handler_rebinding_normalize_term_is_seen_after_the_check(mod, alarm):
    """Keys switch to the replacement's exactly at the element after a
    signal check: every key before it is native, every one after replaced."""
    words = [f"alpha{i}" for i in range(2_000_000)]

    def handler(signum, frame):
        mod.normalize_term = upper

    saved = mod.normalize_term
    alarm(handler, 0.02)
    try:
        got = mod.normalize_items(words)
    finally:
        mod.normalize_term = saved
    replaced = {k for k in got if k.startswith("U:")}
    switch = len(words) - len(replaced)
    assert 0 < switch < len(words), "the signal came before or after the call"
    assert switch % 4096 == 4095
    assert got == set(words[:switch]) | {upper(w) for w in words[switch:]}


@pytest.mark.thread_unsafe
@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
@pytest.mark.parametrize("item", ["\u00e1" * 80_000_000, "\u0101" * 10_000_000],
                         ids=["latin1", "wide"])
def test_a_signal_during_one_long_item_is_handled_inside_the_call(mod, alarm, item):
    """Halfway through the key of one huge item (there is no next element to
    check before), the handler still runs inside the call, as the plain
    loop runs it before it returns."""
    mod.normalize_items([item])  # the first call may make tables
    # the shortest of three calls: a load spike while timing one could put
    # the signal past the end of the call
    delay = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        mod.normalize_items([item])
        delay = min(delay, (time.perf_counter() - started) / 2)
    armed = [True]

    def handler(signum, frame):
        if armed[0]:  # a signal after a call that ended first only fails the test
            raise KeyboardInterrupt

    alarm(handler, delay)
    with pytest.raises(KeyboardInterrupt) as info:
        mod.normalize_items([item])
        armed[0] = False
        pytest.fail("the call ended before the signal")   # pragma: no cover
    tb, names = info.value.__traceback__, []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert names[-2:] == ["norquill.utils.text.normalize_items", "handler"]
