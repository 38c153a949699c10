"""extract_concepts holds no more memory than the plain steps do.

The plain steps make a lower-cased copy of the query, a list of its words
and a str for every word; the native walk makes only what it returns (plus
the lower-cased copy of a query holding a capital sigma, which the plain
steps make too).  tracemalloc's peak over one call must therefore stay at
or under the model's, on every kind of text, and a call that keeps nothing
must hold next to nothing.
"""

import random
import tracemalloc

import pytest

import model

pytestmark = pytest.mark.thread_unsafe(reason="tracemalloc counts the allocations of every thread")

ALPHABETS = {
    "ascii": "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ",
    "accented": "a\u00e1\u00e0\u00e2\u00e3e\u00e9\u00eai\u00edo\u00f3\u00f4\u00f5u\u00fa\u00e7A\u00c1\u00c3\u00c9",
    "greek": "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03c3\u03c2\u0391\u0392\u03a3\u03a9",
    "cjk": "".join(chr(c) for c in range(0x4E00, 0x4E40)),
    "astral": "".join(chr(c) for c in range(0x1D400, 0x1D440)),
    "combining": "aeiou\u0301\u0300\u0303\u0327",
}
SIZE = 200_000


def text_of(alphabet, size, seed=7):
    rng = random.Random(seed)
    words, length = [], 0
    while length < size:
        word = "".join(rng.choice(alphabet) for _ in range(rng.randint(2, 9)))
        words.append(word)
        length += len(word) + 1
    return " ".join(words)[:size]


def peak(fn, *args):
    tracemalloc.start()
    try:
        fn(*args)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("alphabet", ALPHABETS.values(), ids=ALPHABETS.keys())
def test_peak_is_at_most_the_models(mod, alphabet):
    query = text_of(alphabet, SIZE)
    mod.extract_concepts(query)     # tables filled, caches warm
    assert peak(mod.extract_concepts, query) <= peak(model.extract_concepts, query)


@pytest.mark.parametrize("alphabet", ["ascii", "accented", "cjk", "astral", "combining"])
def test_nothing_kept_holds_next_to_nothing(mod, alphabet):
    """With no key long enough, only the empty result list is made: no copy
    of the query, no word list, no str per word."""
    query = text_of(ALPHABETS[alphabet], SIZE)
    mod.extract_concepts(query)
    assert peak(mod.extract_concepts, query, 10 ** 9) < 4096
