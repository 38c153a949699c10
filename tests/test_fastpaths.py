"""The native shortcuts see every change of what they rely on.

normalize_term, normalize_items, count_tokens and count_messages_tokens
take shortcuts while the globals they read are the objects the module body
made (the edge pattern, the genuine unicodedata, the IRREGULAR_PLURALS
dict as built, the module's own functions, _HAS_TIKTOKEN exactly False)
and nothing has changed since they last looked.  Every test here warms a
shortcut up first, then rebinds, mutates or monkeypatches one of those
things, and checks that the very next call gives what the plain steps give:
tests/model.py for single calls, and bench/plain.py (the same functions as
an ordinary Python module, whose globals are read by the interpreter) for
scenarios where code run by the call itself changes a global part-way.
"""

import gc
import os
import re
import sys
import types
import unicodedata

import pytest

import model
from conftest import guarded_globals
from outcomes import outcome
from standins import Boom, NamespaceKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bench"))
import plain  # noqa: E402  (bench/plain.py)

pytestmark = pytest.mark.thread_unsafe(reason="rebinds, patches or mutates what the fast paths rely on")

WARM = 200  # calls before the change: enough for every cache on the way

WORDS = ["Carros", "carros?", "CARROS", "Gato", "gatos", "homens", "does", "a.b.", "", "?!",
         "  Gateway?  ", "_foo_", "veiculos", "Automóveis", "Veículos", "ações", "AÇÕES!",
         "İstanbul", "Straße", "mães", "ﬁnal", "한국", "\u03a3A", "cafe\u0301",
         " ", "\t\n", "\xa0", "\x85 ", "\x1c"]


class StandInTiktoken:
    """tiktoken as far as count_tokens uses it: `factor` tokens per code point."""

    def __init__(self, factor=10):
        self.factor = factor

    def encoding_for_model(self, name):
        return self

    def get_encoding(self, name):
        return self

    def encode(self, text):
        return [0] * (self.factor * len(text))


class Truthy:
    def __bool__(self):
        return True


class Falsy:
    def __bool__(self):
        return False


@pytest.fixture
def plain_guard():
    with guarded_globals(plain):
        yield plain


def current(mod, name):
    return vars(mod).get(name, model.UNBOUND)


def model_term(mod):
    """model.normalize_term with the globals `mod` holds now."""
    def term(word):
        return model.normalize_term(word, edge_punctuation=current(mod, "_EDGE_PUNCTUATION"),
                                    unicodedata_module=current(mod, "unicodedata"),
                                    irregular_plurals=current(mod, "IRREGULAR_PLURALS"))
    return term


def model_callee(mod, name, own, stand_in):
    """What the global `name` of `mod` stands for in the model: the model's
    function (with `mod`'s globals) while it is the module's own one."""
    value = current(mod, name)
    return stand_in if value is own else value


def warm(call, *args, times=WARM):
    for _ in range(times):
        outcome(call, *args)


# --------------------------------------------------------------------------
# normalize_term and normalize_items after a change between calls
# --------------------------------------------------------------------------

def monkeypatched(attribute, value):
    def change(mod, monkeypatch):
        monkeypatch.setattr(unicodedata, attribute, value, raising=False)
    return change


def rebinding(name, make):
    def change(mod, monkeypatch):
        setattr(mod, name, make())
    return change


def deleting(name):
    def change(mod, monkeypatch):
        delattr(mod, name)
    return change


def mutating_plurals(action):
    def change(mod, monkeypatch):
        action(mod.IRREGULAR_PLURALS)
    return change


class CountingDict(dict):
    def __contains__(self, key):
        return dict.__contains__(self, key)


class GatosInDisguise(str):
    """A key that reads as "carros" but is found by "gatos"."""

    def __hash__(self):
        return hash("gatos")

    def __eq__(self, other):
        return other == "gatos"


TERM_CHANGES = {
    "edge-rebound-vowels": rebinding("_EDGE_PUNCTUATION", lambda: re.compile("[aeiou]")),
    "edge-rebound-stand-in": rebinding(
        "_EDGE_PUNCTUATION", lambda: types.SimpleNamespace(sub=lambda r, t: t.upper())),
    "edge-rebound-same-pattern-flags": rebinding(
        "_EDGE_PUNCTUATION", lambda: re.compile(r"^[^\w]+|[^\w]+$", re.ASCII)),
    "edge-deleted": deleting("_EDGE_PUNCTUATION"),
    "ud-rebound-stand-in": rebinding("unicodedata", lambda: types.SimpleNamespace(
        normalize=lambda f, t: t[::-1], category=unicodedata.category)),
    "ud-rebound-3.2": rebinding("unicodedata", lambda: unicodedata.ucd_3_2_0),
    "ud-deleted": deleting("unicodedata"),
    "ud-normalize-patched": monkeypatched("normalize", lambda f, t: t.upper()),
    "ud-category-patched": monkeypatched("category", lambda c: "Mn" if c in "aeiou" else "Lo"),
    "ud-unrelated-attribute": monkeypatched("nq_probe", 1),
    "plurals-rebound": rebinding("IRREGULAR_PLURALS", lambda: {"gato": "felino"}),
    "plurals-rebound-equal-copy": rebinding("IRREGULAR_PLURALS",
                                            lambda: dict(model.IRREGULAR_PLURALS)),
    "plurals-rebound-subclass": rebinding("IRREGULAR_PLURALS",
                                          lambda: CountingDict(model.IRREGULAR_PLURALS)),
    "plurals-deleted": deleting("IRREGULAR_PLURALS"),
    "plurals-key-added": mutating_plurals(lambda t: t.__setitem__("gato", "felino")),
    "plurals-key-deleted": mutating_plurals(lambda t: t.__delitem__("carros")),
    "plurals-value-replaced": mutating_plurals(lambda t: t.__setitem__("carros", "CARRO")),
    "plurals-value-not-str": mutating_plurals(lambda t: t.__setitem__("veiculos", 5)),
    "plurals-value-none": mutating_plurals(lambda t: t.__setitem__("automoveis", None)),
    "plurals-cleared": mutating_plurals(dict.clear),
    # five keys again, but not the five of the module body
    "plurals-key-swapped": mutating_plurals(
        lambda t: (t.pop("carros"), t.__setitem__("gatos", "felino"))),
    "plurals-key-str-subclass": mutating_plurals(
        lambda t: (t.pop("carros"), t.__setitem__(GatosInDisguise("carros"), "x"))),
    "plurals-same-value-stored": mutating_plurals(
        lambda t: t.__setitem__("carros", t["carros"])),
}


@pytest.mark.parametrize("change", list(TERM_CHANGES.values()), ids=list(TERM_CHANGES))
class TestTermAfterChange:
    @pytest.mark.parametrize("word", WORDS)
    def test_normalize_term(self, mod, monkeypatch, change, word):
        warm(mod.normalize_term, word)
        change(mod, monkeypatch)
        assert outcome(mod.normalize_term, word) == outcome(model_term(mod), word)

    def test_normalize_items(self, mod, monkeypatch, change):
        warm(mod.normalize_items, WORDS)
        change(mod, monkeypatch)
        term = model_callee(mod, "normalize_term", mod.normalize_term, model_term(mod))
        expected = outcome(model.normalize_items, WORDS, normalize_term=term)
        assert outcome(mod.normalize_items, WORDS) == expected

    def test_change_undone(self, mod, monkeypatch, change):
        """Putting the module's own objects back brings back its results."""
        names = ("_EDGE_PUNCTUATION", "unicodedata", "IRREGULAR_PLURALS")
        saved = {name: getattr(mod, name) for name in names}
        table = dict(mod.IRREGULAR_PLURALS)
        warm(mod.normalize_term, "Carros")
        change(mod, monkeypatch)
        outcome(mod.normalize_term, "Carros")
        monkeypatch.undo()
        vars(mod).update(saved)
        mod.IRREGULAR_PLURALS.clear()
        mod.IRREGULAR_PLURALS.update(table)
        for word in WORDS:
            assert outcome(mod.normalize_term, word) == outcome(model.normalize_term, word)


# Words stored one byte per character beyond ASCII take the Latin-1 tables:
# every Latin-1 character at the edges, inside, before each plural ending,
# next to the spaces only Latin-1 has, and in the irregular keys' spellings.
LATIN1_TEMPLATES = ["{c}", "{c}{c}", "x{c}y", "{c}abc", "abc{c}", "{c}s", "{c}os", "{c}oes",
                    "ca{c}as", "{c}ns", " {c}\u00a0", "\x85{c}\x85", "?{c}!", "{c}{c}{c}\u00e9s"]
LATIN1_WORDS = (["VE\u00cdCULOS", "ve\u00edculos", "AUTOM\u00d3VEIS", "Autom\u00f3veis!",
                 "\u00bfCarros?", "Stra\u00dfe", "stra\u00dfe", "\u00aa\u00ba", "\u00b5s",
                 "\u00ff\u00ffs", "\u00d7\u00f7", "\u00c1GUAS", "H\u00cdFENS", "m\u00e3es",
                 "\u00c7\u00d5ES", "\u00a0\u00a0", "\u00e1" * 300 + "s",
                 "\u00c9" * 127 + "s", "\u00c9" * 128, "\u00e9" * 129, "\u00e9" * 128 + "os"]
                + [t.format(c=chr(c)) for t in LATIN1_TEMPLATES for c in range(0x80, 0x100)])


def stored_as(text):
    """What a str says of its own storage: a key made with the wrong widest
    character compares equal to the right one, but not here."""
    return text.isascii(), text.encode("utf-8", "surrogatepass"), sys.getsizeof(text)


class TestLatin1Words:
    def test_each_word_matches_the_model(self, mod):
        warm(mod.normalize_term, "Autom\u00f3veis")
        for word in LATIN1_WORDS:
            assert outcome(mod.normalize_term, word) == outcome(model.normalize_term, word), word
            assert stored_as(mod.normalize_term(word)) == \
                stored_as(model.normalize_term(word)), word

    def test_items_match_the_model(self, mod):
        warm(mod.normalize_items, LATIN1_WORDS[:20], times=3)
        assert outcome(mod.normalize_items, LATIN1_WORDS) == \
            outcome(model.normalize_items, LATIN1_WORDS)

    @pytest.mark.parametrize("change", [TERM_CHANGES[k] for k in (
        "ud-category-patched", "ud-rebound-3.2", "plurals-key-added", "edge-rebound-vowels")],
        ids=["ud-category-patched", "ud-rebound-3.2", "plurals-key-added",
             "edge-rebound-vowels"])
    def test_words_after_change(self, mod, monkeypatch, change):
        words = LATIN1_WORDS[:40] + ["g\u00e1to", "GATOS"]
        warm(mod.normalize_term, "Autom\u00f3veis")
        change(mod, monkeypatch)
        term = model_term(mod)
        for word in words:
            assert outcome(mod.normalize_term, word) == outcome(term, word), word


# Words stored one byte per character are read eight characters at a time,
# the last ones as the eight or sixteen bytes that end at the last
# character: whatever lies before the characters (the str's own header, the
# edges stripped) must never count as a capital, an accent or a plural
# ending, and the key's header must come out whole. Every length up to 20,
# a marked letter at each place, each ending, each edge; the interned copies
# have other header bytes.
def words_by_length(marks):
    words = []
    for n in range(21):
        base = "abcdefghijklmnopqrstu"[:n]
        stems = [base] + [base[:p] + mark + base[p + 1:] for p in range(n) for mark in marks]
        for stem in stems:
            for ending in ("", "s", "S", "os", "OS", "as", "ns", "Ns", "oes", "OES", "es"):
                for before, after in (("", ""), (" ", ""), ("'", "?!"), ("(S", ""),
                                      ("", "S."), ("\t\t", "  "), ("\xa0\xbf", "\xbb"),
                                      ("\x85", "\xa0")):
                    words.append(before + stem + ending + after)
    return words


WORDS_BY_LENGTH = {"ascii": words_by_length(["Q"]),
                   "latin1": words_by_length(["\u00c9", "\u00e7", "\u00df"])}


class TestWordsByLength:
    @pytest.mark.parametrize("intern", [False, True], ids=["fresh", "interned"])
    @pytest.mark.parametrize("alphabet", WORDS_BY_LENGTH)
    def test_each_word_matches_the_model(self, mod, alphabet, intern):
        warm(mod.normalize_term, "Carros")
        for word in WORDS_BY_LENGTH[alphabet]:
            if intern:
                word = sys.intern(word)
            hash(word)
            key = mod.normalize_term(word)
            expected = model.normalize_term(word)
            assert (type(key), key) == (type(expected), expected), word
            assert stored_as(key) == stored_as(expected), word
            assert hash(key) == hash(expected) and {key: 1}[expected] == 1, word

    @pytest.mark.parametrize("alphabet", WORDS_BY_LENGTH)
    def test_items_and_concepts_match_the_model(self, mod, alphabet):
        words = WORDS_BY_LENGTH[alphabet]
        warm(mod.normalize_items, ["Carros", "gatos"], times=3)
        assert outcome(mod.normalize_items, words) == outcome(model.normalize_items, words)
        query = " ".join(words[:3000])
        assert outcome(mod.extract_concepts, query, 0) == \
            outcome(model.extract_concepts, query, 0)


# Every character first, in the middle and last of words of each length
# around eight and sixteen characters. An ASCII word of up to eight
# characters is keyed on the one 64-bit word that holds it, a longer one on
# the words that hold its ending; a Latin-1 word is translated eight
# characters at a time, its last eight read as the word that ends at its
# last character. LATIN1_SHORT_WORDS adds Latin-1 edges and white space,
# irregular keys and keys beyond ASCII.
def words_with_each_char(base, chars):
    words = []
    for n in (1, 2, 3, 4, 7, 8, 9, 15, 16, 17):
        start = (base * 3)[:n - 1] + "s"
        for place in sorted({0, n // 2, n - 1}):
            words += [start[:place] + chr(c) + start[place + 1:] for c in chars]
    return words


LATIN1_SHORT_WORDS = ["\xabcarros\xbb", "ve\xedculos", "VE\xcdCULOS", "Ve\xedculos!",
                      "\xa0casa", "casa\xa0", "\x85casas\x85", "\xaas", "\xba", "\xff", "\xdf",
                      "\xe6s", "\xd1o\xf1os", "\xab\xbb", "\xa0", "\xf5es", "p\xe3es", "irm\xe3s",
                      "\xc9S", "\xe9", "\xe1s", "\xb5m", "caf\xe9\xb7", "\xbfqu\xe9?"]
SHORT_WORDS = {
    "ascii": words_with_each_char("CarrOes", range(128)),
    "latin-1": words_with_each_char("C\xe3rr\xd5es", range(256)) + LATIN1_SHORT_WORDS,
}


@pytest.mark.parametrize("alphabet", SHORT_WORDS)
def test_each_char_in_short_words(mod, alphabet):
    words = SHORT_WORDS[alphabet]
    warm(mod.normalize_term, "Carros")
    warm(mod.normalize_items, ["Carros", "p\xe3es"])
    for word in words:
        key = mod.normalize_term(word)
        expected = model.normalize_term(word)
        assert (key, stored_as(key)) == (expected, stored_as(expected)), word
        keys = mod.normalize_items([word])
        assert keys == model.normalize_items([word]), word
        assert [stored_as(k) for k in keys] == [stored_as(k) for k in {expected} - {""}], word
    assert outcome(mod.normalize_items, words) == outcome(model.normalize_items, words)


# Keys equal to their word (the word itself may come back) and words that
# differ from their key only in their last character, or only by a plural
# rule, in every storage width.
SAME_OR_NEAR = ["\u65e5\u672c", "\u65e5\u672c\u03a9", "\u65e5\u672cs", "\u65e5\u672cos",
                "\u65e5\u672c\u0301", "\u0301\u65e5\u672c", "\U0001d400\U0001d401",
                "\U0001d400\U0001d401\u00c9", "\U0001d400ns", "\ufb01nal", "\ufb01nal\u00c0",
                "\u03c9\u03c9\u03c9", "\u03c9\u03c9\u03ac", "\u03c9\u03c9\u03a3", "\u017f\u0101",
                "\u0101\u0101", "stra\u00dfe", "stra\u00dfes", "abc", "abC", "abcos", "\u00ff\u00ff",
                "\u00ff\u00ffS", " \u65e5\u672c ", "\u3000\u65e5\u672c", "\ud55c\uad6d"]


@pytest.mark.parametrize("word", SAME_OR_NEAR)
def test_keys_equal_to_their_word(mod, word):
    warm(mod.normalize_term, word, times=3)
    assert outcome(mod.normalize_term, word) == outcome(model.normalize_term, word)
    assert stored_as(mod.normalize_term(word)) == stored_as(model.normalize_term(word))
    assert outcome(mod.normalize_items, [word, word]) == outcome(model.normalize_items, [word])


# Words whose key is one character: str's own methods give the
# interpreter's shared str of a character below U+0100, and so must a key.
ONE_CHAR_KEYS = {"A": "a", "Q!": "q", " Z ": "z", "\u00c9": "e", "\u00c6?": "\u00e6",
                 "\u00df!": "\u00df", "\u00ff?": "y", "\u00c7!": "c", "\u00c1s": "a",
                 "\u00e1\u0301": "a"}


@pytest.mark.parametrize("word, key", ONE_CHAR_KEYS.items(), ids=list(ONE_CHAR_KEYS))
def test_one_character_keys_are_the_shared_str(mod, word, key):
    shared = chr(ord(key))
    assert model.normalize_term(word) is shared
    for attempt in range(3):  # cold, then warm
        assert mod.normalize_term(word) is shared
        assert next(iter(mod.normalize_items([word]))) is shared


ITEMS_CALLEES = {
    "upper": lambda: str.upper,
    "empty": lambda: (lambda w: ""),
    "model": lambda: model.normalize_term,
    "unhashable": lambda: (lambda w: [w]),
    "none": lambda: (lambda w: None),
}


@pytest.mark.parametrize("make", list(ITEMS_CALLEES.values()), ids=list(ITEMS_CALLEES))
def test_items_see_normalize_term_rebound(mod, make):
    warm(mod.normalize_items, WORDS)
    mod.normalize_term = make()
    expected = outcome(model.normalize_items, WORDS, normalize_term=mod.normalize_term)
    assert outcome(mod.normalize_items, WORDS) == expected


def test_items_see_normalize_term_deleted_then_in_builtins(mod, monkeypatch):
    import builtins
    warm(mod.normalize_items, WORDS)
    del mod.normalize_term
    assert outcome(mod.normalize_items, WORDS) == outcome(
        model.normalize_items, WORDS, normalize_term=model.UNBOUND)
    monkeypatch.setattr(builtins, "normalize_term", str.upper, raising=False)
    assert outcome(mod.normalize_items, WORDS) == ("ok", set, {w.upper() for w in WORDS
                                                               if w.strip()})


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("change", [
    lambda m: setattr(m, "STOP_WORDS", {"carro", "gato"}),
    lambda m: m.STOP_WORDS.add("carro"),
    lambda m: m.STOP_WORDS.discard("the"),
    lambda m: delattr(m, "STOP_WORDS"),
], ids=["rebound", "added", "discarded", "deleted"])
def test_concepts_see_stop_words_changed(mod, change):
    query = "The carros and the gatos of Automóveis"
    warm(mod.extract_concepts, query)
    change(mod)
    expected = outcome(model.extract_concepts, query,
                       normalize_term=model_term(mod), stop_words=current(mod, "STOP_WORDS"))
    assert outcome(mod.extract_concepts, query) == expected


def test_unrelated_writes_keep_results_exact(mod, monkeypatch):
    """Writes to the other dicts the module watches (os, os.path, stat,
    unicodedata, the namespace itself) between calls: every result stays
    the model's, and a change made after them is still seen."""
    import stat
    words = WORDS * 3
    for round_ in range(3):
        warm(mod.normalize_items, words, times=5)
        monkeypatch.setattr(os, "nq_probe", round_, raising=False)
        monkeypatch.setattr(os.path, "nq_probe", round_, raising=False)
        monkeypatch.setattr(stat, "nq_probe", round_, raising=False)
        monkeypatch.setattr(unicodedata, "nq_probe", round_, raising=False)
        mod.nq_probe = round_
        for word in WORDS:
            assert outcome(mod.normalize_term, word) == outcome(model_term(mod), word)
    mod.IRREGULAR_PLURALS["gato"] = "felino"
    assert mod.normalize_term("Gato") == "felino"
    assert mod.validate_file_path("/") == "/"


# --------------------------------------------------------------------------
# count_tokens and count_messages_tokens after a change between calls
# --------------------------------------------------------------------------

TEXTS = ["", "a", "abc", "abcd", "abcdefgh", "x" * 100, "ãã", "a\u0303a\u0303"]
MESSAGES = [{"content": t} for t in TEXTS] + [{}, {"role": "user"}]

FLAGS = {
    "false": False, "zero": 0, "true": True, "one": 1, "truthy-object": Truthy(),
    "falsy-object": Falsy(), "none": None, "empty-list": [],
}


def model_count(mod):
    def count(text, model_name="gpt-4o"):
        return model.count_tokens(text, model_name, has_tiktoken=current(mod, "_HAS_TIKTOKEN"),
                                  tiktoken=current(mod, "tiktoken"))
    return count


@pytest.mark.parametrize("flag", list(FLAGS.values()), ids=list(FLAGS))
class TestTokensAfterFlagChange:
    @pytest.fixture(autouse=True)
    def stand_in(self, mod):
        mod._HAS_TIKTOKEN = False
        mod.tiktoken = StandInTiktoken(3)

    @pytest.mark.parametrize("text", TEXTS)
    @pytest.mark.parametrize("args", [(), ("gpt-4o",)], ids=["default-model", "model"])
    def test_count_tokens(self, mod, flag, text, args):
        warm(mod.count_tokens, text, *args)
        mod._HAS_TIKTOKEN = flag
        assert outcome(mod.count_tokens, text, *args) == outcome(model_count(mod), text, *args)

    def test_count_messages_tokens(self, mod, flag):
        warm(mod.count_messages_tokens, MESSAGES)
        mod._HAS_TIKTOKEN = flag
        expected = outcome(model.count_messages_tokens, MESSAGES, count_tokens=model_count(mod))
        assert outcome(mod.count_messages_tokens, MESSAGES) == expected


@pytest.mark.thread_unsafe
def test_flag_deleted_and_tiktoken_deleted(mod):
    mod._HAS_TIKTOKEN = False
    warm(mod.count_tokens, "abcd")
    del mod._HAS_TIKTOKEN
    assert outcome(mod.count_tokens, "abcd") == outcome(model_count(mod), "abcd")
    assert outcome(mod.count_tokens, "") == ("ok", int, 0)  # no read for the empty text
    mod._HAS_TIKTOKEN = True
    vars(mod).pop("tiktoken", None)
    assert outcome(mod.count_messages_tokens, MESSAGES) == outcome(
        model.count_messages_tokens, MESSAGES, count_tokens=model_count(mod))


COUNTERS = {
    "float": lambda: (lambda t, m: 0.5),
    "int": lambda: (lambda t, m: 7),
    "none": lambda: (lambda t, m: None),
    "model": lambda: model.count_tokens,
    "str-result": lambda: (lambda t, m: "x"),
}


@pytest.mark.parametrize("make", list(COUNTERS.values()), ids=list(COUNTERS))
def test_messages_see_count_tokens_rebound(mod, make):
    mod._HAS_TIKTOKEN = False
    warm(mod.count_messages_tokens, MESSAGES)
    mod.count_tokens = make()
    expected = outcome(model.count_messages_tokens, MESSAGES, count_tokens=mod.count_tokens)
    assert outcome(mod.count_messages_tokens, MESSAGES) == expected


def test_keyword_calls_skip_nothing(mod):
    mod._HAS_TIKTOKEN = False
    warm(mod.count_tokens, "abcd")
    assert mod.count_tokens(text="abcd") == 2
    assert outcome(mod.count_tokens, "abcd", model=None)[:2] == ("raise", TypeError)
    assert outcome(mod.count_tokens, "abcd", None)[:2] == ("raise", TypeError)
    assert outcome(mod.normalize_term, term="Carros") == ("ok", str, "carro")


# --------------------------------------------------------------------------
# changes made by code that the call itself runs
# --------------------------------------------------------------------------
#
# Each scenario runs on the native module and on bench/plain.py, with
# objects that act on the module they are given; the two must agree.

class ClassProperty:
    """A non-str element whose isinstance() test runs `action`."""

    def __init__(self, action):
        self.action = action

    @property
    def __class__(self):
        self.action()
        return ClassProperty


class Message:
    """A non-dict message whose get() runs `action` first."""

    def __init__(self, content, action=lambda: None):
        self.content, self.action = content, action

    def get(self, key, default):
        self.action()
        return self.content


class Finaliser:
    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def item_scenarios():
    def rebinds(name, make):
        return lambda m: (lambda: setattr(m, name, make(m)))

    return {
        "normalize-term-upper": rebinds("normalize_term", lambda m: str.upper),
        "plurals-rebound": rebinds("IRREGULAR_PLURALS", lambda m: {"gato": "felino"}),
        "plurals-mutated": lambda m: (lambda: m.IRREGULAR_PLURALS.__setitem__("gato", "x")),
        "plurals-key-dropped": lambda m: (lambda: m.IRREGULAR_PLURALS.pop("carros", None)),
        "edge-rebound": rebinds("_EDGE_PUNCTUATION", lambda m: re.compile("[aeiou]")),
        "ud-rebound": rebinds("unicodedata", lambda m: types.SimpleNamespace(
            normalize=lambda f, t: t, category=lambda c: "Lu")),
        "normalize-term-deleted": lambda m: (lambda: vars(m).pop("normalize_term", None)),
    }


ITEM_SCENARIOS = item_scenarios()


def run_items(module, action_for, via_finaliser):
    action = action_for(module)
    if via_finaliser:
        holder = [Finaliser(action)]
        trigger = ClassProperty(holder.clear)  # the finaliser runs inside the test
    else:
        trigger = ClassProperty(action)
    items = ["Carros", "Gato", "Ações", trigger, "Carros", "Gato", "Ações", "veículos"]
    return outcome(module.normalize_items, items)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("via_finaliser", [False, True], ids=["direct", "finaliser"])
@pytest.mark.parametrize("action_for", list(ITEM_SCENARIOS.values()), ids=list(ITEM_SCENARIOS))
def test_items_see_changes_made_mid_loop(mod, plain_guard, action_for, via_finaliser):
    warm(mod.normalize_items, ["Carros", "Gato", "Ações", "veículos"])
    expected = run_items(plain_guard, action_for, via_finaliser)
    assert run_items(mod, action_for, via_finaliser) == expected


UNICODEDATA_PATCHES = {
    "normalize": lambda f, t: t.upper(),
    "category": lambda c: "Mn" if c in "aeiou" else "Lo",
    "nq_probe": 1,  # an attribute nothing reads: a write all the same
}


@pytest.mark.parametrize("via_finaliser", [False, True], ids=["direct", "finaliser"])
@pytest.mark.parametrize("name", list(UNICODEDATA_PATCHES))
def test_items_see_unicodedata_patched_mid_loop(mod, plain_guard, monkeypatch, name,
                                                via_finaliser):
    """A write to the unicodedata module itself (not to the namespace) half
    way through the list: the elements after it see the patched module."""
    def patch_for(module):
        return lambda: monkeypatch.setattr(unicodedata, name, UNICODEDATA_PATCHES[name],
                                           raising=False)

    expected = run_items(plain_guard, patch_for, via_finaliser)
    monkeypatch.undo()
    warm(mod.normalize_items, ["Carros", "Gato", "Ações", "veículos"])
    assert run_items(mod, patch_for, via_finaliser) == expected
    monkeypatch.undo()
    assert mod.normalize_items(["Ações", "Gato"]) == {"acao", "gato"}


def message_scenarios():
    return {
        "count-tokens-rebound": lambda m: (lambda: setattr(m, "count_tokens", lambda t, x: 100)),
        "flag-true": lambda m: (lambda: setattr(m, "_HAS_TIKTOKEN", True)),
        "flag-one": lambda m: (lambda: setattr(m, "_HAS_TIKTOKEN", 1)),
        "flag-zero": lambda m: (lambda: setattr(m, "_HAS_TIKTOKEN", 0)),
        "flag-truthy-object": lambda m: (lambda: setattr(m, "_HAS_TIKTOKEN", Truthy())),
        "flag-deleted": lambda m: (lambda: vars(m).pop("_HAS_TIKTOKEN", None)),
        "count-tokens-deleted": lambda m: (lambda: vars(m).pop("count_tokens", None)),
    }


MESSAGE_SCENARIOS = message_scenarios()


def run_messages(module, action_for, via):
    module._HAS_TIKTOKEN = False
    module.tiktoken = StandInTiktoken(3)
    action = action_for(module)
    messages = [{"content": "abcd"}, {"content": "abcdefgh"}]
    if via == "get":
        messages.append(Message("abc", action))
    elif via == "finaliser":
        holder = [Finaliser(action)]
        messages.append(Message("abc", holder.clear))
    else:  # the list drops the only reference to a message the loop has left
        def replace():
            messages[2] = {"content": "abc"}
        messages.append(Message("abc", replace))
        messages[2].finaliser = Finaliser(action)
    messages += [{"content": "abcd"}, {"content": ""}, {"content": "abcdefghijkl"}]
    return outcome(module.count_messages_tokens, messages)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("via", ["get", "finaliser", "dropped-message"])
@pytest.mark.parametrize("action_for", list(MESSAGE_SCENARIOS.values()),
                         ids=list(MESSAGE_SCENARIOS))
def test_messages_see_changes_made_mid_loop(mod, plain_guard, action_for, via):
    mod._HAS_TIKTOKEN = False
    warm(mod.count_messages_tokens, [{"content": "abcd"}, {"content": "abcdefgh"}])
    expected = run_messages(plain_guard, action_for, via)
    assert run_messages(mod, action_for, via) == expected


def test_collector_finaliser_mid_loop(mod):
    """A finaliser run by the garbage collector while the loop runs: every
    key is either the one before or the one after the rebinding, and every
    call made after it sees it."""
    items = ["Carros"] * 5000
    warm(mod.normalize_items, items, times=3)
    fired = []

    class Cycle:
        def __del__(self):
            fired.append(True)
            mod.normalize_term = str.upper

    saved = gc.get_threshold()
    try:
        for _ in range(20):
            a = Cycle()
            a.self = a
            del a
        gc.set_threshold(1)
        result = mod.normalize_items(items + [ClassProperty(lambda: [0])])
    finally:
        gc.set_threshold(*saved)
        gc.collect()
    assert result <= {"carro", "CARROS"}
    assert fired
    assert mod.normalize_items(["Carros"]) == {"CARROS"}


# --------------------------------------------------------------------------
# reads counted by keys planted in the namespace
# --------------------------------------------------------------------------
#
# A str-subclass key that hashes like a global's name, planted before it,
# is compared at every lookup of that name; counting its comparisons counts
# the reads.  The same key planted in bench/plain.py's namespace counts the
# interpreter's own reads of the same steps.  When the key also changes the
# namespace at every comparison, nothing can be answered from memory on
# either side; when it does not, the module still reads at every step (only
# the interpreter's own lookup cache of 3.10 may skip some).

def count_reads(module, name, call, ticking):
    ns = vars(module)
    seen = []

    def on_compare(other):
        seen.append(str.__str__(other))
        if ticking:
            ns["_planted_tick"] = object()
        return True

    ns["_planted_tick"] = None
    current_value = ns.pop(name)
    key = NamespaceKey(name, on_compare)
    ns[key] = current_value
    ns[name] = current_value
    try:
        key.armed = True
        result = outcome(call, module)
        key.armed = False
    finally:
        key.armed = False
        ns.pop(key, None)
        ns.pop("_planted_tick", None)
    return result, len(seen)


# name, call, reads as the steps are written (unicodedata once for the
# decomposition and once per character tested; IRREGULAR_PLURALS once more
# for a key; the callee once per element, the flag once per non-empty text)
READS = [
    ("_EDGE_PUNCTUATION", lambda m: m.normalize_term("Carros?"), 1),
    ("unicodedata", lambda m: m.normalize_term("Gato"), 1 + 4),
    ("unicodedata", lambda m: m.normalize_term("Ações"), 1 + 7),
    ("IRREGULAR_PLURALS", lambda m: m.normalize_term("Carros"), 2),
    ("IRREGULAR_PLURALS", lambda m: m.normalize_term("gatos"), 1),
    ("IRREGULAR_PLURALS", lambda m: m.normalize_items(["Carros", "gatos", "Veículos"]), 5),
    ("normalize_term", lambda m: m.normalize_items(["a", "", 3, "Carros", " ", "Ações"]), 3),
    ("_EDGE_PUNCTUATION", lambda m: m.normalize_items(["a", "Carros", "Ações"]), 3),
    ("unicodedata", lambda m: m.normalize_items(["ab", "Ações"]), 3 + 8),
    ("STOP_WORDS", lambda m: m.extract_concepts("the carros and gatos"), 4),
    ("_HAS_TIKTOKEN", lambda m: m.count_tokens("abcd"), 1),
    ("_HAS_TIKTOKEN", lambda m: m.count_tokens(""), 0),
    ("_HAS_TIKTOKEN",
     lambda m: m.count_messages_tokens([{"content": "ab"}, {}, {"content": "x"}]), 2),
    ("count_tokens",
     lambda m: m.count_messages_tokens([{"content": "ab"}, {}, {"content": "x"}]), 3),
]


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("ticking", [True, False], ids=["ticking", "quiet"])
@pytest.mark.parametrize("name, call, count", READS,
                         ids=[f"{n}-{i}" for i, (n, _, _) in enumerate(READS)])
def test_reads_counted_like_plain_python(mod, plain_guard, name, call, count, ticking):
    """The module reads as often as the steps say, warm or not; so does
    plain Python on 3.11 and later (3.10's own lookup cache records the
    namespace's version after the lookup, so it answers repeated reads
    from memory even when the key changes the namespace)."""
    for module in (mod, plain_guard):
        module._HAS_TIKTOKEN = False
        warm(call, module)
    native_result, native_reads = count_reads(mod, name, call, ticking)
    assert native_reads == count
    if sys.version_info >= (3, 11):
        plain_result, plain_reads = count_reads(plain_guard, name, call, ticking)
        assert (native_result, native_reads) == (plain_result, plain_reads)
    # and once the key is gone, the shortcut is back with the same result
    assert outcome(call, mod) == native_result


@pytest.mark.parametrize("word", ["Gato", "Ações", "?!"])
@pytest.mark.parametrize("answer", ["raises", "equal", "unequal"])
def test_key_planted_in_unicodedata(mod, word, answer):
    """A key in unicodedata's own dict that hashes like "normalize": the
    module's check of that dict meets it too, and must neither leak its
    exception nor change the outcome."""
    def on_compare(other):
        if answer == "raises":
            raise Boom("compared with " + other)
        return answer == "equal"

    warm(mod.normalize_term, word)
    ud = vars(unicodedata)
    genuine = ud.pop("normalize")
    key = NamespaceKey("normalize", on_compare)
    ud[key] = lambda form, text: text.upper()
    ud["normalize"] = genuine
    try:
        key.armed = True
        got = outcome(mod.normalize_term, word)
        expected = outcome(model_term(mod), word)
        key.armed = False
    finally:
        key.armed = False
        ud.pop(key, None)
    assert got == expected
    assert outcome(mod.normalize_term, word) == outcome(model.normalize_term, word)
