"""extract_concepts against the model, on what its one-pass walk relies on.

The native body lower-cases, splits and normalises the query in one walk,
computing each word's key itself while the globals that normalize_term
reads are the module's own, and handing the word to normalize_term
otherwise.  These cases attack each assumption of that walk: the context of
a capital sigma, lower-casing that lengthens a character, whitespace kinds,
marks at the edges of words, irregular plurals mid-query, characters the
per-code-point tables cannot take alone, huge and odd min_length values,
and globals rebound, mutated or read through planted keys once the walk is
warm.  Every case is compared with tests/model.py.
"""

import functools
import re
import types
import unicodedata

import pytest
from hypothesis import given, settings, strategies as st

import model
from outcomes import outcome

# --------------------------------------------------------------------------
# tricky queries, cold and warm
# --------------------------------------------------------------------------

QUERIES = [
    # capital sigma: final or not depends on the whole query, not the word
    "\u039f\u0394\u039f\u03a3", "\u03a3\u0391\u03a3 \u03a3", "\u03a3", "a\u03a3 b\u03a3c",
    "\u0391\u03a3.", "\u0391\u03a3\u0301 \u0392", "\u0391\u03a3\u0300\u0391",
    "\u0391 \u03a3\u0391", ".\u03a3 \u0391\u03a3", "x\u00ad\u03a3",
    # ... with case-ignorable characters around it, next to every kind of
    # separator, at both ends of the query, in a long word
    "\u0391.\u03a3", "\u0391'\u03a3' x", "\u03a3: \u0391\u03a3\u00b7", "\u0391\u2019\u03a3\u2019\u0391",
    "\u0391\u03a3\u00a0\u0392\u03a3\x85\u0393\u03a3\u3000\u0394\u03a3\u2028\u03a3\x1c\u03a3",
    "\u03a3\u0391\u03a3", "\u0391\u03a3\u0301\u0301\u0301", "\u0301\u03a3\u0301 \u0301\u0391\u03a3",
    "\u0391" * 300 + "\u03a3 " + "\u03a3" * 300, "\u0130\u03a3\u0130 \u0130\u0130 \u03a3\u0130\u03a3 ok",
    # a sigma after characters that lower-case longer ('\u0130' -> 'i' + U+0307)
    "\u0130\u0130 \u0391\u03a3", "\u0130\u03a3 x", "\u0130xyz \u03a3\u0391\u03a3 \u0130 \u039f\u0394\u039f\u03a3",
    "\u0130\u0130\u0130\u0130\u03a3\u03a3\u03a3 \u0130\u0130\u0130 abc",
    # '\u0130' alone, at the edges, with plural endings
    "\u0130stanbul", "x\u0130", "\u0130", "\u0130\u0130\u0130s", "\u0130as \u0130os \u0130ns",
    # combining marks at the edges and inside
    "\u0301cafe", "cafe\u0301", "\u0301", "a\u0301\u0301s", "caf\u00e9s \u0301\u0301\u0301 x\u0301y\u0301",
    "\u00e7\u00f5es \u00c7\u00d5ES a\u0303o\u0301es",
    # whitespace kinds: split() splits on these ...
    "a\u00a0bbb\u2028ccc\u3000ddd\x1ceee\x1dfff\x1eggg\x1fhhh\x85iii\u2029jjj\u202fkkk",
    "\t\n\v\f\r word \u1680\u2000\u200a\u205f end",
    # ... and not on these
    "aaa\u200bbbb\u180eccc\ufeffddd\u2060eee",
    # irregular plurals mid-query, in every spelling
    "x carros y", "VE\u00cdCULOS e autom\u00f3veis", "Carros! (carros) CARROS?", "automoveis veiculos",
    "carros\u0301 ve\u0131culos", "\u00bfcarros?",
    # surrogates and astral characters (one of which changes case)
    "\ud800", "a\udfffs \ud800\udc00", "\U0001d400\U0001d401s \U0001d7ce", "\U00010400\U00010401 \U00010428s",
    "\U0001F600 smile \U0001F600", "\U0001d400" * 3 + "os",
    # characters the tables cannot take alone: a spacing combining mark
    # (U+1D165) that NFD reorders, Hangul, ligatures, sharp s
    "a\U0001d165\u0301b x\U0001d165", "\ud55c\uad6d\uc5b4\ub4e4 \ud55c\uad6d", "\ufb01nal Stra\u00dfe",
    "\u1e9e\u1e9e\u1e9es \u2126\u212a\u212b",
    # one byte per character but beyond ASCII: every Latin-1 character,
    # alone and run together, and its two whitespace characters
    " ".join(map(chr, range(256))), "".join(map(chr, range(256))),
    "\u00c0\u00c9\u00ce\u00d5\u00dc \u00df \u00b5 \u00ff\u00d7\u00f7 \u00bfQu\u00e9? \u00a0fim\x85 "
    "\u00ba\u00aa\u00b9\u00b2\u00b3 \u00bc\u00bd\u00be",
    "A\u00c7\u00d5ES \u00c1GUAS H\u00cdFENS M\u00c3ES carros\u00a0Carros\x85CARROS",
    # long words (past any inline buffer)
    "\u00e1" * 300, "A" * 1000 + "s", "\u0130" * 200 + "\u03a3", "x" * 500 + "\u0301" * 500,
    # documented examples
    "What did we discuss about AI projects?", "Automóveis e carros?", "carros carro CARROS!",
    "does menos mas has", "as os ja já e", "? ! ...", "Quais são os veículos da empresa?",
    # empty and blank
    "", " ", "\u3000\u00a0\n", "\x1c\x1d\x1e\x1f",
]
MIN_LENGTHS = [2, 0, 1, -1, 3, 10 ** 30, -(10 ** 30), True]


@pytest.mark.parametrize("query", QUERIES)
def test_tricky_queries_match_the_model(mod, query):
    for min_length in MIN_LENGTHS:
        expected = outcome(model.extract_concepts, query, int(min_length))
        # the first call after a change of the namespace may take another
        # route than the next ones: both must agree
        mod.__dict__["_walk_probe"] = min_length
        assert outcome(mod.extract_concepts, query, min_length) == expected, min_length
        assert outcome(mod.extract_concepts, query, min_length) == expected, min_length
        assert outcome(mod.extract_concepts, query + " " + query, min_length) == \
            outcome(model.extract_concepts, query + " " + query, int(min_length))


def test_queries_cut_at_every_position_match_the_model(mod):
    """Every prefix of a query mixing the cases above: a word may end, a
    sigma may be met, and lower-casing may lengthen, anywhere."""
    query = "\u0130x \u0391\u03a3 caf\u00e9s\u00a0CARROS \u0301a\u0301 \U00010400s \u03a3\u0130 end."
    for cut in range(len(query) + 1):
        part = query[:cut]
        assert mod.extract_concepts(part, 0) == model.extract_concepts(part, 0), part


# --------------------------------------------------------------------------
# random text
# --------------------------------------------------------------------------

ALPHABET = (
    "abcosnAEOSN_09 .,!?-'\t\n"
    "\u00e1\u00e9\u00ed\u00f3\u00fa\u00e3\u00f5\u00e7\u00c1\u00c7\u00d5\u00df"
    "\u0391\u03a3\u03c3\u03c2\u039f\u0130\u0131\u0301\u0300\u0327\u00ad"
    "\u00a0\u2028\u3000\x1c\x85\u200b"
    "\ud800\U0001d400\U00010400\U0001d165\ud55c\u4e00\ufb01"
)


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet=ALPHABET, max_size=60), st.integers(min_value=-2, max_value=5))
def test_random_text_matches_the_model(mod, query, min_length):
    assert outcome(mod.extract_concepts, query, min_length) == \
        outcome(model.extract_concepts, query, min_length)


LATIN1 = "".join(map(chr, range(256))) + "AOSaosEN  "


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet=LATIN1, max_size=60), st.integers(min_value=-1, max_value=4))
def test_random_latin1_text_matches_the_model(mod, query, min_length):
    assert outcome(mod.extract_concepts, query, min_length) == \
        outcome(model.extract_concepts, query, min_length)


# --------------------------------------------------------------------------
# globals rebound or mutated after warm-up
# --------------------------------------------------------------------------

WARM = "Caf\u00e9s e carros VE\u00cdCULOS gatos homens a\u00e7\u00f5es \u0130stanbul projects"


def warm(mod):
    for _ in range(3):
        assert mod.extract_concepts(WARM) == model.extract_concepts(WARM)


def edge_vowels(mod):
    pattern = re.compile("[aeiou]")
    mod._EDGE_PUNCTUATION = pattern
    return {"normalize_term": functools.partial(model.normalize_term, edge_punctuation=pattern)}


def edge_recompiled(mod):
    """An equal pattern compiled again is another object: no longer the
    module's own, yet it gives the same keys."""
    pattern = re.compile(r"^[^\w]+|[^\w]+$", re.ASCII)
    mod._EDGE_PUNCTUATION = pattern
    return {"normalize_term": functools.partial(model.normalize_term, edge_punctuation=pattern)}


def stand_in_unicodedata(mod):
    stand_in = types.SimpleNamespace(normalize=lambda form, s: s.upper(),
                                     category=unicodedata.category)
    mod.unicodedata = stand_in
    return {"normalize_term": functools.partial(model.normalize_term,
                                                unicodedata_module=stand_in)}


def python_normalize_term(mod):
    def fn(word):
        return word[::-1] + "!"
    mod.normalize_term = fn
    return {"normalize_term": fn}


def plurals_added(mod):
    mod.IRREGULAR_PLURALS["gatos"] = "felino"
    mod.IRREGULAR_PLURALS["cafes"] = "x"
    table = dict(model.IRREGULAR_PLURALS, gatos="felino", cafes="x")
    return {"normalize_term": functools.partial(model.normalize_term, irregular_plurals=table)}


def plurals_removed(mod):
    del mod.IRREGULAR_PLURALS["carros"]
    table = {k: v for k, v in model.IRREGULAR_PLURALS.items() if k != "carros"}
    return {"normalize_term": functools.partial(model.normalize_term, irregular_plurals=table)}


def plurals_value_changed(mod):
    mod.IRREGULAR_PLURALS["veiculos"] = "carroca"
    table = dict(model.IRREGULAR_PLURALS, veiculos="carroca")
    return {"normalize_term": functools.partial(model.normalize_term, irregular_plurals=table)}


def plurals_equal_copy(mod):
    table = dict(mod.IRREGULAR_PLURALS)
    mod.IRREGULAR_PLURALS = table
    return {"normalize_term": functools.partial(model.normalize_term, irregular_plurals=table)}


def stop_words_added(mod):
    mod.STOP_WORDS.add("gato")
    mod.STOP_WORDS.add("istanbul")
    return {"stop_words": model.STOP_WORDS | {"gato", "istanbul"}}


def stop_words_list(mod):
    words = ["homem", "project"]
    mod.STOP_WORDS = words
    return {"stop_words": words}


class Container:
    def __init__(self, members):
        self.members, self.asked = set(members), []

    def __contains__(self, key):
        self.asked.append(key)
        return key in self.members


def stop_words_container(mod):
    container = Container({"acao", "carro"})
    mod.STOP_WORDS = container
    return {"stop_words": Container({"acao", "carro"}), "_native": container}


REBINDINGS = [edge_vowels, edge_recompiled, stand_in_unicodedata, python_normalize_term,
              plurals_added, plurals_removed, plurals_value_changed, plurals_equal_copy,
              stop_words_added, stop_words_list, stop_words_container]


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("rebind", REBINDINGS, ids=lambda f: f.__name__)
def test_rebinding_after_warm_up_is_seen_by_the_next_call(mod, rebind):
    warm(mod)
    overrides = rebind(mod)
    native_container = overrides.pop("_native", None)
    expected = outcome(model.extract_concepts, WARM, 2, **overrides)
    assert outcome(mod.extract_concepts, WARM) == expected
    if native_container is not None:
        assert native_container.asked == overrides["stop_words"].asked
    # and again, now that the changed globals are the warm ones
    assert outcome(mod.extract_concepts, WARM) == expected


@pytest.mark.thread_unsafe(reason="rebinds the module's globals")
def test_genuine_unicodedata_changed_in_place_is_seen(mod, monkeypatch):
    warm(mod)
    monkeypatch.setattr(unicodedata, "normalize", lambda form, s: s.upper())
    fn = functools.partial(model.normalize_term, unicodedata_module=unicodedata)
    expected = outcome(model.extract_concepts, WARM, 2, normalize_term=fn)
    assert outcome(mod.extract_concepts, WARM) == expected
    monkeypatch.undo()
    assert mod.extract_concepts(WARM) == model.extract_concepts(WARM)


@pytest.mark.thread_unsafe(reason="rebinds the module's globals")
def test_restoring_the_globals_brings_the_keys_back(mod):
    warm(mod)
    own = mod.normalize_term
    mod.normalize_term = str.upper
    assert mod.extract_concepts("abc def") == ["ABC", "DEF"]
    mod.normalize_term = own
    assert mod.extract_concepts("abc def") == ["abc", "def"]


# --------------------------------------------------------------------------
# rebinding in the middle of a call, from the membership test
# --------------------------------------------------------------------------
#
# The membership test of STOP_WORDS may run any code between two words; the
# words after it must see what it did.

def rebinds_normalize_term(mod):
    mod.normalize_term = str.upper


def rebinds_edge(mod):
    mod._EDGE_PUNCTUATION = re.compile("[aeiou]")


def adds_plural(mod):
    mod.IRREGULAR_PLURALS["betta"] = "x-y-z"


def replaces_normalize(mod):
    unicodedata.normalize = lambda form, s: s.upper()


MID_CALL = [
    (rebinds_normalize_term, ["alpha", "BETTA", "GAMMA", "DELTAS"]),
    (rebinds_edge, ["alpha", "btt", "gmm", "dlts"]),
    (adds_plural, ["alpha", "x-y-z", "gamma", "delta"]),
    (replaces_normalize, ["alpha", "BETTA", "GAMMA", "DELTAS"]),
]


@pytest.mark.thread_unsafe(reason="rebinds the module's globals")
@pytest.mark.parametrize("action, expected", MID_CALL, ids=[a.__name__ for a, _ in MID_CALL])
def test_membership_test_that_rebinds_is_seen_by_the_next_word(mod, monkeypatch, action,
                                                               expected):
    monkeypatch.setattr(unicodedata, "normalize", unicodedata.normalize)  # restored after
    warm(mod)

    class Rebinding:
        def __init__(self):
            self.calls = 0

        def __contains__(self, key):
            self.calls += 1
            if self.calls == 1:
                action(mod)
            return False

    mod.STOP_WORDS = Rebinding()
    assert mod.extract_concepts("alpha betta gamma deltas") == expected


# --------------------------------------------------------------------------
# planted namespace keys: every read the model makes, and no other
# --------------------------------------------------------------------------

class CountingKey(str):
    """Hashes like a global's name and sits before it in the namespace's
    probe order, so every read of that global compares with it first.  It
    answers equal (so the read ends there, with the global's own value) and
    changes the namespace, so that no read can be answered from an earlier
    one."""

    def __new__(cls, name, on_compare):
        key = str.__new__(cls, "\x00counting:" + name)
        key.name_hash, key.on_compare = hash(name), on_compare
        return key

    def __hash__(self):
        return self.name_hash

    def __eq__(self, other):
        self.on_compare(other)
        return True

    def __ne__(self, other):
        return not self.__eq__(other)


def model_reads(query, min_length=2):
    """How often the plain steps read each global for this query."""
    reads = dict.fromkeys(["normalize_term", "_EDGE_PUNCTUATION", "unicodedata",
                           "IRREGULAR_PLURALS", "STOP_WORDS"], 0)
    for word in query.lower().split():
        reads["normalize_term"] += 1
        reads["_EDGE_PUNCTUATION"] += 1
        term = model.EDGE_PUNCTUATION.sub("", word.strip().lower())
        decomposed = unicodedata.normalize("NFD", term)
        reads["unicodedata"] += 1 + len(decomposed)
        term = "".join(c for c in decomposed if unicodedata.category(c) != "Mn")
        reads["IRREGULAR_PLURALS"] += 1 + (term in model.IRREGULAR_PLURALS)
        if len(model.normalize_term(word)) > min_length:
            reads["STOP_WORDS"] += 1
    return reads


READ_QUERIES = ["alpha beta gamma", "Carros e ve\u00edculos caf\u00e9s", "\u0130\u03a3 x \u0391\u03a3",
                "a bb ccc dddd eeeee", "   ", "?! ... \u0301"]


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("name", ["normalize_term", "_EDGE_PUNCTUATION", "unicodedata",
                                  "IRREGULAR_PLURALS", "STOP_WORDS"])
@pytest.mark.parametrize("query", READ_QUERIES)
def test_planted_key_counts_the_reads_of_the_model(mod, name, query):
    warm(mod)
    ns = vars(mod)
    seen, armed = [], []

    def on_compare(other):
        if armed:
            seen.append(str.__str__(other))
            ns["_planted_tick"] = object()

    ns["_planted_tick"] = None
    value = ns.pop(name)
    key = CountingKey(name, on_compare)
    ns[key] = value      # takes the probe slot that the name left
    ns[name] = value
    armed.append(True)
    try:
        got = mod.extract_concepts(query)
        got_again = mod.extract_concepts(query)
    finally:
        armed.clear()
        del ns[key]
    assert got == got_again == model.extract_concepts(query)
    assert seen == [name] * (2 * model_reads(query)[name])
