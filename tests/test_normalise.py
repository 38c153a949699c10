"""normalize_term, normalize_items and extract_concepts.

Hand-written cases first (tables), then the module globals that the bodies
read at call time (rebinding, deletion, built-ins fallback), traceback
entries, and finally differential runs against the pure-Python model in
tests/model.py over generated Unicode text and over real word lists and
fortunes.
"""

import builtins
import contextlib
import operator
import re
import sys
import types
import unicodedata

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

import corpora
import model
from outcomes import NOT_A_CONTAINER_INT, UNHASHABLE_LIST_IN_SET
from standins import BoolRaises, Boom, StrSub

FILE = "norquill/utils/text"
NT = "norquill.utils.text.normalize_term"
NI = "norquill.utils.text.normalize_items"
EC = "norquill.utils.text.extract_concepts"
NOTE = model.SUBCLASS_NOTE

REAL_NORMALIZE = unicodedata.normalize
REAL_CATEGORY = unicodedata.category


# --------------------------------------------------------------------------
# helpers
# --------------------------------------------------------------------------


def typed(value):
    """A value together with the exact types of it and of its members.

    A str also carries whether its ASCII flag agrees with its contents (a
    string built natively with the wrong flag still compares equal)."""
    if type(value) is list:
        return (list, [typed(v) for v in value])
    if type(value) is set:
        return (set, frozenset(typed(v) for v in value))
    if type(value) is str:
        return (str, value, value.isascii() == all(ord(c) < 128 for c in value))
    return (type(value), value)


def outcome(fn, *args, **kwargs):
    """What a call did: its typed result, or the type and text of its error."""
    try:
        value = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - any outcome is compared
        return ("raises", type(exc), str(exc))
    return ("returns", typed(value))


def tb_entries(exc):
    """(file, function) of every traceback entry, outermost first."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_filename, code.co_name))
        tb = tb.tb_next
    return entries


def tb_names(exc):
    return [name for _, name in tb_entries(exc)]


def nfd_none_error():
    try:
        unicodedata.normalize("NFD", None)
    except TypeError as exc:
        return str(exc)
    raise AssertionError("unicodedata.normalize accepted None")


# --------------------------------------------------------------------------
# strategies
# --------------------------------------------------------------------------

ALL_CHARS = [chr(c) for c in range(sys.maxunicode + 1)]
WHITESPACE = [c for c in ALL_CHARS if c.isspace()]          # str.strip/split
MARKS = [c for c in ALL_CHARS if unicodedata.category(c).startswith("M")]
PUNCTUATION = list("!?.,;:-_'\"()[]{}#@%&*/\\|~`^+=<>") + list(
    "\u2014\u2013\u2026\u00bf\u00a1\u00ab\u00bb\u201c\u201d\u2018\u2019\u00b7\u00ad"
    "\u200b\u180e\ufeff\u2060\u200c\u200d")   # look like spaces, are not
SPECIAL = list(
    "\u0130I\u0131i\u03a3\u03c3\u03c2\u039f\u0394"      # dotted I, sigma forms
    "\ufb01\ufb02\ufb00\ufb03\ufb04\ufb05\ufb06"        # ligatures
    "\u00df\u1e9e\u01c4\u01c5\u01c6\u0149\u0390\u01f0"  # special casing
    "\uff21\uff41\u2460\u00bd\u00b2\u0663\u0a69"        # full width, numerics
    "\u1100\u1161\u11a8\u3131"                          # jamo
    "aeiou\u00e1\u00e9\u00ed\u00f3\u00fa\u00e3\u00f5\u00e2\u00ea\u00f4\u00e7"
    "AEIOU\u00c1\u00c9\u00cd\u00d3\u00da\u00c3\u00d5\u00c7sn"
    "\u0928\u092e\u0938\u094d\u0924\u0947"              # Devanagari (Mn, Mc)
    "\x00\ud800\udfff\udc80") + [
    "\U0001d538", "\U0001d400", "\U0001f600", "\U00010400", "\U00010428",
    "\U0001e900", "\U000e0001", "\U0010ffff"]            # astral
# marks that NFD reorders but step 3 keeps (combining class > 0, not "Mn"), and
# musical symbols that decompose into them: their order after NFD matters
REORDERED = [c for c in MARKS
             if unicodedata.combining(c) and unicodedata.category(c) != "Mn"] + [
    chr(c) for c in list(range(0x1D15E, 0x1D165)) + list(range(0x1D1BB, 0x1D1C1))]
SUFFIXES = ["oes", "OES", "\u00f5es", "\u00d5ES", "as", "os", "ns", "AS", "OS", "NS",
            "\u00e1s", "\u00f3s", "s", "es", "is", "us", "ss", "oes?", "os!", "ns.",
            "\u00e3os", "ais", "eis"]
KNOWN_WORDS = (list(model.IRREGULAR_PLURALS) + list(model.IRREGULAR_PLURALS.values())
               + sorted(model.STOP_WORDS) + [
                   "Carros", "AUTOM\u00d3VEIS", "Ve\u00edculos", "VE\u00cdCULOS",
                   "Autom\u00f3veis", "automo\u0301veis", "J\u00c1", "ja", "ma", "ha",
                   "wa", "meno", "dao", "\u0130stanbul", "Stra\u00dfe", "\ufb01nal",
                   "\ud55c\uad6d", "caf\u00e9", "cafe\u0301", "a\u00e7\u00f5es", "discuss",
                   "projects"])

any_char = st.characters(codec=None, exclude_categories=())   # surrogates too
chars = st.one_of(
    any_char,
    st.sampled_from(SPECIAL),
    st.sampled_from(MARKS),
    st.sampled_from(WHITESPACE),
    st.sampled_from(PUNCTUATION),
    st.characters(min_codepoint=0xAC00, max_codepoint=0xD7A3),  # Hangul
    st.characters(min_codepoint=0x10000, exclude_categories=()),  # astral
    st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF,      # lone surrogates
                  exclude_categories=()),
)


def text_of(alphabet, **kwargs):
    # st.text() would merge the alphabets and lose the lone surrogates
    return st.lists(alphabet, **kwargs).map("".join)


edge = text_of(st.sampled_from(PUNCTUATION + WHITESPACE + MARKS[:40]), max_size=3)
terms = st.one_of(
    text_of(any_char),
    text_of(chars),
    st.builds(operator.add, text_of(chars, max_size=8), st.sampled_from(SUFFIXES)),
    st.builds(lambda a, w, b: a + w + b, edge, st.sampled_from(KNOWN_WORDS), edge),
    # Portuguese-looking words, to reach every plural rule and its neighbours
    st.builds(operator.add,
              text_of(st.sampled_from(list("abcdeimnorsuAEOS\u00e1\u00e3\u00f5\u00e7\u00c3"
                                           "\u00d5\u0303\u0301")), max_size=6),
              st.sampled_from(SUFFIXES)),
    # canonical reordering of the marks that stay
    text_of(st.sampled_from(REORDERED + ["\u0301", "\u0316", "\u05b0", "\u0327", "a", "x"]),
            max_size=8),
    # context-dependent lower-casing: final sigma, dotted capital I
    text_of(st.sampled_from(list("\u039f\u0394\u03a3\u03c3\u03c2\u0130I\u0131i\u0386"
                                 "\u0301\u0345\u00ad.' -_1")), max_size=8),
)
separators = text_of(st.sampled_from(WHITESPACE), min_size=1, max_size=3)
queries = st.one_of(
    text_of(chars),
    st.lists(st.tuples(terms, separators), max_size=8).map(
        lambda parts: "".join(w + s for w, s in parts)),
)
min_lengths = st.one_of(
    st.integers(-3, 8),
    st.integers(),
    st.sampled_from([2**31, 2**63 - 1, 2**63, -2**63 - 1, 2**64, 2**100, -2**100]),
)
elements = st.one_of(
    terms, terms, st.integers(), st.none(), st.binary(max_size=4), st.floats(),
    st.lists(st.text(max_size=2), max_size=2), st.builds(StrSub, terms),
)


class TestTables:
    # --------------------------------------------------------------------------
    # tables
    # --------------------------------------------------------------------------


    def test_tables_as_published(self, mod):
        assert type(mod.STOP_WORDS) is set
        assert mod.STOP_WORDS == model.STOP_WORDS and len(mod.STOP_WORDS) == 67
        assert "j\u00e1" in mod.STOP_WORDS and "ja" not in mod.STOP_WORDS
        assert all(type(w) is str for w in mod.STOP_WORDS)
        assert type(mod.IRREGULAR_PLURALS) is dict
        assert list(mod.IRREGULAR_PLURALS.items()) == list(model.IRREGULAR_PLURALS.items())
        assert "autom\u00f3veis" in mod.IRREGULAR_PLURALS
        assert "ve\u00edculos" in mod.IRREGULAR_PLURALS
        pattern = mod._EDGE_PUNCTUATION
        assert type(pattern) is re.Pattern
        assert pattern.pattern == "^[^\\w]+|[^\\w]+$" and len(pattern.pattern) == 15
        assert pattern.flags == re.UNICODE


# --------------------------------------------------------------------------
# normalize_term: documented cases
# --------------------------------------------------------------------------

HANGUL_JAMO = "\u1112\u1161\u11ab\u1100\u116e\u11a8"

TERM_CASES = [
    # docstring examples (both through the table)
    ("Autom\u00f3veis", "automovel"),
    ("Carros?", "carro"),
    # nothing left after the edge stripping
    ("", ""), ("?!", ""), ("...", ""), ("\u2014", ""), ("   ", ""), ("\u0301", ""),
    # trimming, edges, interior kept
    ("  Gateway?  ", "gateway"), ("\u00bfQu\u00e9?", "que"), ("(beta)", "beta"),
    ("#hashtag", "hashtag"), ("_foo_", "_foo_"), ("a.b.", "a.b"),
    ("well-known", "well-known"), ("foo bar?", "foo bar"),
    ("\u3000\x1cGATO\u2029", "gato"), ("\u200bgato\u200b", "gato"),
    # rule 1: "oes"
    ("a\u00e7\u00f5es", "acao"), ("caminh\u00f5es", "caminhao"), ("does", "dao"),
    ("oes", "ao"), ("A\u00c7\u00d5ES!", "acao"),
    # rule 2: "as" / "os"
    ("gatos", "gato"), ("casas", "casa"), ("\u00c1GUAS", "agua"), ("g\u00e1s", "ga"),
    ("menos", "meno"), ("os", "o"), ("as", "a"),
    # rule 3: "ns"
    ("homens", "homem"), ("sons", "som"), ("H\u00edfens", "hifem"), ("ns", "m"),
    # no rule
    ("discuss", "discuss"), ("projects", "projects"), ("pais", "pais"), ("s", "s"),
    ("m\u00e3es", "maes"), ("automoveis?", "automovel"), ("CARROS", "carro"),
    # accented input reaches the unaccented keys
    ("Ve\u00edculos", "veiculo"), ("VE\u00cdCULOS", "veiculo"),
    ("automo\u0301veis", "automovel"),
    # Unicode corners
    ("\u0130stanbul", "istanbul"),          # lower() adds U+0307, step 3 drops it
    ("cafe\u0301", "cafe"),                 # trailing mark goes with the edges
    ("caf\u00e9", "cafe"),                  # precomposed: goes in step 3
    ("Stra\u00dfe", "stra\u00dfe"),         # no decomposition for sharp s
    ("\ufb01nal", "\ufb01nal"),             # no compatibility decomposition
    ("\ud55c\uad6d", HANGUL_JAMO),          # not recomposed: six conjoining jamo
    ("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"),  # final sigma
    ("\uff21\uff22", "\uff41\uff42"),       # full width only lower-cased
    ("\ud800", ""), ("x\udfffy", "x\udfffy"),  # lone surrogates
    ("\U0001d538\U00010400", "\U0001d538\U00010428"),
]


class TestNormalizeTermDocumented:
    @pytest.mark.parametrize("term, expected", TERM_CASES,
                             ids=[ascii(t) for t, _ in TERM_CASES])
    def test_normalize_term_cases(self, mod, term, expected):
        result = mod.normalize_term(term)
        assert type(result) is str
        assert result == expected
        assert model.normalize_term(term) == expected


# --------------------------------------------------------------------------
# normalize_items: documented cases
# --------------------------------------------------------------------------

ITEMS_CASES = [
    ([], set()),
    (["Carros", "carro", "Autom\u00f3veis", "Ve\u00edculos"], {"carro", "automovel", "veiculo"}),
    (["", "   ", "?!", "..."], set()),
    ([3, None, [], b"gato", 4.5, {"a": 1}, ("x",), object()], set()),
    (["  Gateway?  ", "gateway", 3, "GATEWAY!"], {"gateway"}),
    (["\u3000", "\x1c\x1d", "\u200b", "\u0301"], set()),
    (["\u0130stanbul", "Stra\u00dfe", "\ufb01nal", "\ud55c\uad6d"],
     {"istanbul", "stra\u00dfe", "\ufb01nal", HANGUL_JAMO}),
]


class TestNormalizeItemsDocumented:
    @pytest.mark.parametrize("items, expected", ITEMS_CASES)
    def test_normalize_items_cases(self, mod, items, expected):
        before = list(items)
        result = mod.normalize_items(items)
        assert typed(result) == typed(expected)
        assert items == before          # the argument is left alone
        assert mod.normalize_items(items) is not result

    def test_normalize_items_refuses_str_subclass_element(self, mod):
        with pytest.raises(TypeError) as info:
            mod.normalize_items(["ok", StrSub("x")])
        assert str(info.value) == (
            "Argument 'term' has incorrect type (expected str, got StrSub). " + NOTE)
        names = tb_names(info.value)
        assert names.count(NI) == 1
        assert NT not in names           # refused by the argument check: no entry

    def test_normalize_items_whitespace_str_subclass_is_skipped(self, mod):
        # it passes isinstance but its strip() is empty: normalize_term never runs
        assert mod.normalize_items([StrSub(" \t "), StrSub("")]) == set()


# --------------------------------------------------------------------------
# extract_concepts: documented cases
# --------------------------------------------------------------------------

DOC_QUERY = "What did we discuss about AI projects?"

CONCEPT_CASES = [
    # the docstring example does not hold
    (DOC_QUERY, 2, ["what", "discuss", "about", "projects"]),
    (DOC_QUERY, 1, ["what", "we", "discuss", "about", "ai", "projects"]),
    ("Autom\u00f3veis e carros?", 2, ["automovel", "carro"]),
    ("carros carro CARROS!", 2, ["carro", "carro", "carro"]),
    ("", 2, []), (" \t\n\u3000\x1c ", 2, []),
    ("does menos mas has", 2, ["dao", "meno"]),
    ("as os ja j\u00e1 e", 0, ["ja", "ja"]),
    ("? ! ...", -1, ["", "", ""]),
    ("? ! ...", 0, []),
    ("Quais s\u00e3o os ve\u00edculos da empresa?", 2, ["quais", "sao", "veiculo", "empresa"]),
    # accented queries
    ("A\u00c7\u00d5ES, C\u00e2meras e Fun\u00e7\u00f5es!", 2, ["acao", "camera", "funcao"]),
    ("Tudo sobre o \u00d4nibus", 2, ["tudo", "onibus"]),
    ("\u0130STANBUL \u0130zmir", 2, ["istanbul", "izmir"]),
    # stop words are judged after normalisation
    ("Para, COM... que? The THIS that!", 2, []),
    ("MAS, Has, was; J\u00e1 menos", 1, ["ma", "ha", "wa", "ja", "meno"]),
    ("da do de d\u00e1 j\u00e1", 1, ["ja"]),   # "dá" becomes the member "da"
    # separators: every str.split whitespace; others are interior
    ("gato\u00a0rato\u2003pato\x1cmato\u2028tato", 2, ["gato", "rato", "pato", "mato", "tato"]),
    ("gato\u200brato", 2, ["gato\u200brato"]),
    # min_length extremes
    ("abc ab a", 2**100, []),
    ("x ? e abcd", -2**100, ["x", "", "abcd"]),
    ("abc ab a", 2**63, []),
    ("abc ab a", -2**63 - 1, ["abc", "ab"]),
]


class TestExtractConceptsDocumented:
    @pytest.mark.parametrize("query, min_length, expected", CONCEPT_CASES)
    def test_extract_concepts_cases(self, mod, query, min_length, expected):
        result = mod.extract_concepts(query, min_length)
        assert typed(result) == typed(expected)
        assert model.extract_concepts(query, min_length) == expected

    def test_extract_concepts_default_min_length(self, mod):
        assert mod.extract_concepts(DOC_QUERY) == ["what", "discuss", "about", "projects"]

    @pytest.mark.parametrize("min_length, expected", [
        (True, ["abc", "ab"]),       # converted to 1 by the binding layer
        (2.9, ["abc"]),              # converted to 2
    ])
    def test_extract_concepts_converted_min_length(self, mod, min_length, expected):
        assert mod.extract_concepts("abc ab a", min_length) == expected


# --------------------------------------------------------------------------
# normalize_term: module globals read at call time
# --------------------------------------------------------------------------


class RecordingPattern:
    def __init__(self):
        self.calls = []

    def sub(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return args[1]


class ReturningPattern:
    def __init__(self, value):
        self.value = value

    def sub(self, repl, string):
        return self.value


class RecordingUnicodedata:
    """normalize upper-cases; category calls vowels nonspacing marks."""

    def __init__(self):
        self.calls = []

    def normalize(self, form, text):
        self.calls.append(("normalize", form, text))
        return text.upper()

    def category(self, char):
        self.calls.append(("category", char))
        return "Mn" if char in "AEIOU" else "Lu"


class BadIterator:
    def __iter__(self):
        return self

    def __next__(self):
        raise Boom("next")


class IterStr(str):
    def __iter__(self):
        return iter(["X", "Y"])


class NeFalse:
    def __ne__(self, other):
        return False


class NeNotImplemented:
    def __ne__(self, other):
        return NotImplemented


class NeRaises:
    def __ne__(self, other):
        raise Boom("ne")


class NeBadBool:
    def __ne__(self, other):
        return BoolRaises()


class NeZero:
    def __ne__(self, other):
        return 0


class AlwaysIn(dict):
    def __contains__(self, key):
        return True


class NeverContains(dict):
    def __contains__(self, key):
        return False


class OwnGetItem(dict):
    def __getitem__(self, key):
        return "overridden"


class Mapping:
    def __init__(self, value, contains=True):
        self.value, self.contains = value, contains

    def __contains__(self, key):
        return self.contains

    def __getitem__(self, key):
        return self.value


@pytest.mark.thread_unsafe(reason="rebinds the module's globals or patches unicodedata")
class TestNormalizeTermGlobals:
    def test_edge_pattern_receives_trimmed_lowered_term(self, mod):
        pattern = RecordingPattern()
        mod._EDGE_PUNCTUATION = pattern
        assert mod.normalize_term("  \u00bfQU\u00c9?  ") == "\u00bfque?"
        assert pattern.calls == [(("", "\u00bfqu\u00e9?"), {})]
        assert [type(a) for a in pattern.calls[0][0]] == [str, str]

    @pytest.mark.parametrize("pattern, term, expected", [
        (re.compile("[?]"), "\u00bfQu\u00e9?", "\u00bfque"),
        (re.compile(r"\s+"), " a b c ", "abc"),
        (re.compile(r"^\W+"), "!gatos!", "gatos!"),
        (re.compile(r"[aeiou]"), "Carros", "crrs"),
        (re.compile(""), "Carros?", "carros?"),
        (re.compile(r"s\b"), "ab\u00e1s", "aba"),     # the plural rule then sees "aba"
    ])
    def test_edge_pattern_rebound(self, mod, pattern, term, expected):
        mod._EDGE_PUNCTUATION = pattern
        assert mod.normalize_term(term) == expected
        assert model.normalize_term(term, edge_punctuation=pattern) == expected
        # normalize_items and extract_concepts reach the same body
        assert mod.normalize_items([term]) == ({expected} if expected else set())
        assert mod.extract_concepts(term.replace(" ", ""), -1) == [
            model.normalize_term(term.replace(" ", "").lower(), edge_punctuation=pattern)]

    @pytest.mark.parametrize("value, message", [
        (5, "Expected str, got int"),
        (b"x", "Expected str, got bytes"),
        (True, "Expected str, got bool"),
        (StrSub("gato"), "Expected str, got StrSub"),
        (["x"], "Expected str, got list"),
        (re.compile("x"), "Expected str, got re.Pattern"),           # the C-level type name
        (type("N" * 300, (), {})(), "Expected str, got " + "N" * 200),  # cut at 200
        # ... of UTF-8 bytes, the last character cut as the interpreter cuts it
        (wide := type("a" + "\u00e9" * 150, (), {})(),
         "Expected str, got " + model.tp_name(type(wide), 200)),
    ])
    def test_edge_pattern_result_must_be_exact_str(self, mod, value, message):
        mod._EDGE_PUNCTUATION = ReturningPattern(value)
        with pytest.raises(TypeError) as info:
            mod.normalize_term("gato")
        assert str(info.value) == message
        assert tb_names(info.value).count(NT) == 1
        assert outcome(model.normalize_term, "gato", edge_punctuation=ReturningPattern(value)) == (
            "raises", TypeError, message)

    def test_edge_pattern_returning_none_reaches_unicodedata(self, mod):
        mod._EDGE_PUNCTUATION = ReturningPattern(None)
        with pytest.raises(TypeError) as info:
            mod.normalize_term("gato")
        assert str(info.value) == nfd_none_error()

    def test_edge_pattern_sub_exception_passes_through(self, mod):
        class Raising:
            def sub(self, repl, string):
                raise Boom(string)

        mod._EDGE_PUNCTUATION = Raising()
        with pytest.raises(Boom) as info:
            mod.normalize_term(" X ")
        assert info.value.args == ("x",)
        names = tb_names(info.value)
        assert names[-2:] == [NT, "sub"] and "genexpr" not in names

    @pytest.mark.thread_unsafe
    def test_edge_pattern_deleted_then_from_builtins(self, mod):
        del mod._EDGE_PUNCTUATION
        for term in ("gato", "", "?"):
            with pytest.raises(NameError, match=r"^name '_EDGE_PUNCTUATION' is not defined$"):
                mod.normalize_term(term)
        builtins._EDGE_PUNCTUATION = re.compile("[aeiou]")
        assert mod.normalize_term("gatos") == "gts"
        mod._EDGE_PUNCTUATION = model.EDGE_PUNCTUATION     # a module binding comes first
        assert mod.normalize_term("gatos") == "gato"

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("holder", ["module", "builtins"])
    def test_unicodedata_stand_in(self, mod, holder):
        stand_in = RecordingUnicodedata()
        if holder == "module":
            mod.unicodedata = stand_in
        else:
            del mod.unicodedata
            builtins.unicodedata = stand_in
        assert mod.normalize_term("Gato?") == "GT"
        assert stand_in.calls == [("normalize", "NFD", "gato"), ("category", "G"),
                                  ("category", "A"), ("category", "T"), ("category", "O")]
        assert mod.normalize_items(["Gatos", 1]) == {"GTS"}
        assert mod.extract_concepts("Gatos gato", 1) == ["GTS", "GT"]

    @pytest.mark.thread_unsafe
    def test_unicodedata_looked_up_for_every_character(self, mod):
        class First:
            def normalize(self, form, text):
                return text

            def category(self, char):
                mod.unicodedata = Second()
                return "Ll"

        class Second:
            def normalize(self, form, text):
                raise AssertionError("normalize is looked up once per call")

            def category(self, char):
                return "Mn"

        mod.unicodedata = First()
        assert mod.normalize_term("abc") == "a"

    @pytest.mark.thread_unsafe
    def test_unicodedata_deleted(self, mod):
        del mod.unicodedata
        for term in ("gato", "", "?!"):
            with pytest.raises(NameError, match=r"^name 'unicodedata' is not defined$") as info:
                mod.normalize_term(term)
            assert tb_names(info.value)[-1] == NT
        builtins.unicodedata = unicodedata
        assert mod.normalize_term("Ve\u00edculos") == "veiculo"

    @pytest.mark.thread_unsafe
    def test_unicodedata_deleted_between_characters(self, mod):
        """The lookup of the character test runs inside the generator."""
        class DeletingCategory:
            normalize = staticmethod(REAL_NORMALIZE)

            @staticmethod
            def category(char):
                del mod.unicodedata
                return "Ll"

        mod.unicodedata = DeletingCategory()
        with pytest.raises(NameError, match=r"^name 'unicodedata' is not defined$") as info:
            mod.normalize_term("ab")
        assert tb_names(info.value)[-2:] == [NT, "genexpr"]

    def test_real_unicodedata_category_replaced(self, mod, monkeypatch):
        monkeypatch.setattr(unicodedata, "category",
                            lambda c: "Mn" if c == "x" else REAL_CATEGORY(c))
        assert mod.unicodedata is unicodedata
        assert mod.normalize_term("XaxBx") == "ab"
        assert mod.normalize_term("caf\u00e9") == "cafe"
        assert mod.normalize_items(["xgatosx"]) == {"gato"}
        assert mod.extract_concepts("xxxabc abc") == ["abc", "abc"]

    def test_real_unicodedata_normalize_replaced(self, mod, monkeypatch):
        calls = []

        def fake(form, text):
            calls.append((form, text))
            return text[::-1]

        monkeypatch.setattr(unicodedata, "normalize", fake)
        assert mod.normalize_term("Sotag!") == "gato"    # "sotag" reversed, rule 2
        assert mod.normalize_term("") == ""
        assert calls == [("NFD", "sotag"), ("NFD", "")]

    @pytest.mark.parametrize("decomposed, expected, entries", [
        # whatever normalize returns is visited as the generator visits it
        (lambda: ["ab", "c"], "abc", None),
        (lambda: IterStr("abc"), "XY", None),
        (lambda: iter("pq"), "pq", None),
        (lambda: ["ab", StrSub("c")], "abc", None),
        (lambda: 5, (TypeError, "'int' object is not iterable"), [NT]),
        (lambda: ("x", 7), (TypeError, "sequence item 1: expected str instance, int found"), [NT]),
        (lambda: BadIterator(), (Boom, "next"), [NT, "genexpr", "__next__"]),
    ])
    def test_decomposition_result_is_iterated(self, mod, decomposed, expected, entries):
        def stand_in():
            return types.SimpleNamespace(normalize=lambda form, text: decomposed(),
                                         category=lambda char: "Ll")

        mod.unicodedata = stand_in()
        want = outcome(model.normalize_term, "abc", unicodedata_module=stand_in())
        assert outcome(mod.normalize_term, "abc") == want
        if entries is None:
            assert want == ("returns", typed(expected))
        else:
            assert want == ("raises",) + expected
            with pytest.raises(expected[0]) as info:
                mod.normalize_term("abc")
            assert tb_names(info.value)[-len(entries):] == entries

    @pytest.mark.parametrize("category, expected", [
        (lambda c: NeFalse(), ""),                    # the object's own != decides
        (lambda c: NeNotImplemented(), "abc"),        # falls back to identity: kept
        (lambda c: NeZero(), ""),                     # truth of the result
        (lambda c: None, "abc"),
        (lambda c: StrSub("Mn") if c == "b" else "Ll", "ac"),
        (lambda c: "Mc" if c == "b" else "Mn", "b"),   # only "Mn" is dropped
    ])
    def test_category_results_compared_with_ne(self, mod, monkeypatch, category, expected):
        monkeypatch.setattr(unicodedata, "category", category)
        assert mod.normalize_term("abc") == expected

    @pytest.mark.parametrize("category", [lambda c: NeRaises(), lambda c: NeBadBool()])
    def test_category_comparison_errors_pass_through(self, mod, monkeypatch, category):
        monkeypatch.setattr(unicodedata, "category", category)
        with pytest.raises(Boom) as info:
            mod.normalize_term("abc")
        names = tb_names(info.value)
        assert names.count(NT) == 1 and names.count("genexpr") == 1
        assert names.index(NT) < names.index("genexpr")

    def test_irregular_plurals_mutated(self, mod, monkeypatch):
        monkeypatch.setitem(mod.IRREGULAR_PLURALS, "gato", "felino")
        assert mod.normalize_term("GATO!") == "felino"
        assert mod.normalize_term("gatos") == "gato"        # "gatos" is no key: rule 2
        monkeypatch.delitem(mod.IRREGULAR_PLURALS, "automoveis")
        assert mod.normalize_term("Autom\u00f3veis") == "automoveis"  # no rule for "is"
        assert mod.normalize_items(["gato"]) == {"felino"}
        assert mod.extract_concepts("gato") == ["felino"]
        monkeypatch.setitem(mod.IRREGULAR_PLURALS, "carros", "auto")   # same key, new value
        assert mod.normalize_term("Carros") == "auto"
        assert mod.extract_concepts("Carros") == ["auto"]

    @pytest.mark.parametrize("table, term, expected", [
        ({"gato": "felino"}, "Gato", "felino"),
        ({"gato": "felino"}, "carros", "carro"),                    # rule 2 now
        ({"gato": "felino"}, "automoveis", "automoveis"),
        ({}, "Ve\u00edculos", "veiculo"),
        (AlwaysIn({"gatos": "x", "gato": "felino"}), "gato", "felino"),
        (Mapping("kept", contains="yes"), "gato", "kept"),          # truth of __contains__
        (Mapping("unused", contains=0), "gatos", "gato"),
        (Mapping(None), "gato", None),                              # None is the result
        (frozenset(), "gatos", "gato"),
        (OwnGetItem({"gato": "felino"}), "gato", "overridden"),     # the subclass's methods
        (NeverContains({"gato": "felino"}), "gato", "gato"),
    ])
    def test_irregular_plurals_rebound(self, mod, table, term, expected):
        mod.IRREGULAR_PLURALS = table
        assert mod.normalize_term(term) == expected

    @pytest.mark.parametrize("table, error, message", [
        (Mapping(42), TypeError, "Expected str, got int"),
        (Mapping(StrSub("x")), TypeError, "Expected str, got StrSub"),
        (Mapping(b"x"), TypeError, "Expected str, got bytes"),
        (Mapping(type("P" * 250, (), {})()), TypeError, "Expected str, got " + "P" * 200),
        (["gato"], TypeError, "list indices must be integers or slices, not str"),
        (5, TypeError, NOT_A_CONTAINER_INT),
        (AlwaysIn(), KeyError, "'gato'"),
        (Mapping("x", contains=BoolRaises()), Boom, "bool"),
    ])
    def test_irregular_plurals_failures(self, mod, table, error, message):
        mod.IRREGULAR_PLURALS = table
        with pytest.raises(error) as info:
            mod.normalize_term("Gato")
        assert str(info.value) == message
        assert tb_names(info.value).count(NT) == 1
        assert outcome(model.normalize_term, "Gato", irregular_plurals=table) == (
            "raises", error, message)

    def test_irregular_plurals_looked_up_again_for_subscription(self, mod):
        class Rebinding(dict):
            def __contains__(self, key):
                mod.IRREGULAR_PLURALS = {"gato": "new"}
                return True

        mod.IRREGULAR_PLURALS = Rebinding(gato="old")
        assert mod.normalize_term("gato") == "new"

    @pytest.mark.thread_unsafe
    def test_globals_looked_up_in_step_order(self, mod):
        saved = {n: getattr(mod, n) for n in ("_EDGE_PUNCTUATION", "unicodedata",
                                               "IRREGULAR_PLURALS")}
        for name in saved:
            delattr(mod, name)
        for name, value in saved.items():
            with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
                mod.normalize_term("Carros")
            setattr(mod, name, value)
        assert mod.normalize_term("Carros") == "carro"
        del mod.normalize_term
        del mod.STOP_WORDS
        with pytest.raises(NameError, match="^name 'normalize_term' is not defined$"):
            mod.extract_concepts("carros")

    @pytest.mark.thread_unsafe
    def test_irregular_plurals_deleted_then_from_builtins(self, mod):
        del mod.IRREGULAR_PLURALS
        for term in ("carros", "", "?"):
            with pytest.raises(NameError, match=r"^name 'IRREGULAR_PLURALS' is not defined$"):
                mod.normalize_term(term)
        builtins.IRREGULAR_PLURALS = {"gato": "felino"}
        assert mod.normalize_term("gato") == "felino"
        assert mod.normalize_term("carros") == "carro"


class OnlyAbout(set):
    def __contains__(self, key):
        return key == "about"


class EmptyFrozen(frozenset):
    def __contains__(self, key):
        return False


class Sized:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


@pytest.mark.thread_unsafe(reason="rebinds the module's globals or patches unicodedata")
class TestItemsAndConceptsGlobals:
    # --------------------------------------------------------------------------
    # normalize_items and extract_concepts: normalize_term and STOP_WORDS
    # --------------------------------------------------------------------------


    @pytest.mark.thread_unsafe
    def test_normalize_term_looked_up_per_element(self, mod):
        calls = []

        def first(term):
            calls.append(term)
            mod.normalize_term = second
            return "first:" + term

        def second(term):
            calls.append(term)
            return "second:" + term

        items = ["x", 3, " ", "y ", StrSub("z")]
        mod.normalize_term = first
        assert mod.normalize_items(items) == {"first:x", "second:y ", "second:z"}
        assert [c is i for c, i in zip(calls, [items[0], items[3], items[4]])] == [True] * 3

        calls.clear()
        mod.normalize_term = first
        assert mod.extract_concepts("Xxx YYY zzz") == ["first:xxx", "second:yyy", "second:zzz"]
        assert calls == ["xxx", "yyy", "zzz"]

    def test_normalize_items_keeps_truthy_keys_only(self, mod):
        keys = {"a": 0, "b": None, "c": "", "d": [], "e": "k", "f": 42, "g": ("t",)}
        mod.normalize_term = keys.__getitem__
        assert mod.normalize_items(list("abcdefg")) == {"k", 42, ("t",)}

    def test_normalize_items_unhashable_key(self, mod):
        mod.normalize_term = lambda term: [term]
        with pytest.raises(TypeError) as info:
            mod.normalize_items(["x"])
        assert str(info.value) == UNHASHABLE_LIST_IN_SET
        assert tb_names(info.value)[-1] == NI

    @pytest.mark.thread_unsafe
    def test_normalize_items_sees_elements_appended_during_the_loop(self, mod):
        items = ["a"]

        def appending(term):
            if len(items) < 3:
                items.append(term + "b")
            return term

        mod.normalize_term = appending
        assert mod.normalize_items(items) == {"a", "ab", "abb"}

    def test_normalize_items_element_strip(self, mod):
        class EmptyStrip(str):
            def strip(self, *args):
                return ""

        class RaisingStrip(str):
            def strip(self, *args):
                raise Boom("strip")

        class BadTruthStrip(str):
            def strip(self, *args):
                return BoolRaises()

        assert mod.normalize_items([EmptyStrip("gato")]) == set()
        for cls, message in [(RaisingStrip, "strip"), (BadTruthStrip, "bool")]:
            with pytest.raises(Boom, match=message) as info:
                mod.normalize_items(["ok", cls("gato")])
            assert NI in tb_names(info.value)

    @pytest.mark.thread_unsafe
    def test_normalize_term_deleted_then_from_builtins(self, mod):
        del mod.normalize_term
        assert mod.normalize_items(["", "  ", 3, None, []]) == set()
        with pytest.raises(NameError, match=r"^name 'normalize_term' is not defined$") as info:
            mod.normalize_items(["", "x"])
        assert tb_names(info.value)[-1] == NI
        with pytest.raises(NameError, match=r"^name 'normalize_term' is not defined$") as info:
            mod.extract_concepts("x")
        assert tb_names(info.value)[-1] == EC
        builtins.normalize_term = str.upper
        assert mod.normalize_items(["ab", "cd"]) == {"AB", "CD"}
        assert mod.extract_concepts("abc de") == ["ABC"]

    @pytest.mark.thread_unsafe
    def test_empty_input_looks_nothing_up(self, mod):
        del mod.normalize_term
        del mod.STOP_WORDS
        assert typed(mod.normalize_items([])) == (set, frozenset())
        for query in ("", " \t\n\u3000 "):
            assert typed(mod.extract_concepts(query)) == (list, [])
            assert mod.extract_concepts(query, -5) == []

    @pytest.mark.thread_unsafe
    def test_stop_words_mutated(self, mod):
        assert mod.extract_concepts(DOC_QUERY) == ["what", "discuss", "about", "projects"]
        mod.STOP_WORDS.add("discuss")     # the size stays the same
        mod.STOP_WORDS.discard("did")
        assert mod.extract_concepts(DOC_QUERY) == ["what", "did", "about", "projects"]

    @pytest.mark.parametrize("stop_words, expected", [
        (frozenset({"what"}), ["did", "discuss", "about", "projects"]),
        (["what", "about"], ["did", "discuss", "projects"]),
        ({"projects": 1}, ["what", "did", "discuss", "about"]),
        ("whatdiddiscuss", ["about", "projects"]),     # substring membership of str
        ((), ["what", "did", "discuss", "about", "projects"]),
        (OnlyAbout({"what"}), ["what", "did", "discuss", "projects"]),
        (EmptyFrozen(model.STOP_WORDS), ["what", "did", "discuss", "about", "projects"]),
    ])
    def test_stop_words_rebound(self, mod, stop_words, expected):
        mod.STOP_WORDS = stop_words
        assert mod.extract_concepts(DOC_QUERY) == expected
        assert model.extract_concepts(DOC_QUERY, stop_words=stop_words) == expected

    @pytest.mark.thread_unsafe
    def test_stop_words_consulted_only_after_length_test(self, mod):
        seen = []

        class Recording:
            def __contains__(self, key):
                seen.append(key)
                return key == "discuss"

        mod.STOP_WORDS = Recording()
        assert mod.extract_concepts("A bb CCC? discuss DDDD") == ["ccc", "dddd"]
        assert seen == ["ccc", "discuss", "dddd"]

    def test_stop_words_failures(self, mod):
        mod.STOP_WORDS = 5
        with pytest.raises(TypeError) as info:
            mod.extract_concepts("abc")
        assert str(info.value) == NOT_A_CONTAINER_INT
        assert tb_names(info.value)[-1] == EC
        mod.STOP_WORDS = Mapping(None, contains=BoolRaises())
        with pytest.raises(Boom):
            mod.extract_concepts("abc")

    @pytest.mark.thread_unsafe
    def test_stop_words_deleted_then_from_builtins(self, mod):
        del mod.STOP_WORDS
        assert mod.extract_concepts("a bb e ? !") == []   # nothing passes the length test
        with pytest.raises(NameError, match=r"^name 'STOP_WORDS' is not defined$") as info:
            mod.extract_concepts("a bbb")
        assert tb_names(info.value)[-1] == EC
        builtins.STOP_WORDS = {"bbb"}
        assert mod.extract_concepts("a bbb ccc") == ["ccc"]
        # only the built-ins changed between these calls: the module dict did not
        builtins.STOP_WORDS = {"ccc"}
        assert mod.extract_concepts("a bbb ccc") == ["bbb"]
        mod.STOP_WORDS = set()
        assert mod.extract_concepts("a bbb ccc") == ["bbb", "ccc"]
        del builtins.STOP_WORDS
        del mod.STOP_WORDS
        with pytest.raises(NameError, match=r"^name 'STOP_WORDS' is not defined$"):
            mod.extract_concepts("a bbb")

    @pytest.mark.thread_unsafe
    def test_fallback_is_the_builtins_module_not_the_attribute(self, mod):
        """Rebinding the module's __builtins__ does not change where names are found."""
        mod.__builtins__ = {"STOP_WORDS": {"bbb"}, "normalize_term": str.upper}
        del mod.STOP_WORDS
        with pytest.raises(NameError, match=r"^name 'STOP_WORDS' is not defined$"):
            mod.extract_concepts("bbb")
        del mod.normalize_term
        with pytest.raises(NameError, match=r"^name 'normalize_term' is not defined$"):
            mod.normalize_items(["bbb"])
        builtins.normalize_term = str.title
        assert mod.normalize_items(["bbb"]) == {"Bbb"}

    @pytest.mark.parametrize("key, error, message", [
        (42, TypeError, "object of type 'int' has no len()"),
        (["x", "y", "z"], TypeError, UNHASHABLE_LIST_IN_SET),
        (None, TypeError, "object of type 'NoneType' has no len()"),
        (Sized(sys.maxsize + 1), OverflowError, "cannot fit 'int' into an index-sized integer"),
        (Sized(-1), ValueError, "__len__() should return >= 0"),
    ])
    def test_extract_concepts_odd_keys(self, mod, key, error, message):
        mod.normalize_term = lambda term: key
        with pytest.raises(error) as info:
            mod.extract_concepts("word")
        assert str(info.value) == message
        assert tb_names(info.value)[-1] == EC

    def test_extract_concepts_keeps_odd_keys_that_pass(self, mod):
        key = ["x", "y", "z"]
        mod.normalize_term = lambda term: key
        mod.STOP_WORDS = []
        result = mod.extract_concepts("one two")
        assert result == [key, key] and result[0] is key

    def test_replaced_normalize_term_results_kept_unchanged(self, mod):
        key = StrSub("abcd")
        mod.normalize_term = lambda term: key
        result = mod.extract_concepts("one two")
        assert result == [key, key] and all(k is key for k in result)
        (member,) = mod.normalize_items(["one", "two"])
        assert member is key


# --------------------------------------------------------------------------
# traceback entries
# --------------------------------------------------------------------------


def raising_category(char):
    raise Boom(char)


@pytest.mark.thread_unsafe(reason="rebinds the module's globals or patches unicodedata")
class TestTracebackEntries:
    @pytest.mark.parametrize("call, outer", [
        (lambda m: m.normalize_term("abc"), []),
        (lambda m: m.normalize_items(["abc"]), [NI]),
        (lambda m: m.extract_concepts("abc"), [EC]),
    ])
    def test_entries_of_a_failing_character_test(self, mod, monkeypatch, call, outer):
        monkeypatch.setattr(unicodedata, "category", raising_category)
        with pytest.raises(Boom) as info:
            call(mod)
        assert info.value.args == ("a",)
        entries = tb_entries(info.value)
        ours = [e for e in entries if e[0] == FILE]
        assert ours == [(FILE, name) for name in outer + [NT, "genexpr"]]
        # innermost last: ... the module's entries, then the replaced category
        assert [name for _, name in entries[-len(ours) - 1:]] == outer + [
            NT, "genexpr", "raising_category"]

    def test_entry_of_a_replaced_normalize_term(self, mod):
        def replaced(term):
            raise Boom(term)

        mod.normalize_term = replaced
        with pytest.raises(Boom) as info:
            mod.extract_concepts("First second")
        assert info.value.args == ("first",)
        entries = tb_entries(info.value)
        assert entries[-2:] == [(FILE, EC), (replaced.__code__.co_filename, "replaced")]
        assert [e for e in entries if e[0] == FILE] == [(FILE, EC)]


# --------------------------------------------------------------------------
# differential: the model over generated text
# --------------------------------------------------------------------------

DIFF = settings(max_examples=500, deadline=None,
                suppress_health_check=[HealthCheck.too_slow])


PATTERNS = [re.compile(p) for p in
            [r"[?]", r"\s+", r"^\W+", r"\W+$", r"[aeiou]", "", r"(?<=a)", r"x*",
             r"^[^\w]+|[^\w]+$", r"\w", r"(?i)S$", r"[\u0300-\u036f]"]]


@pytest.mark.thread_unsafe(reason="rebinds the module's globals or patches unicodedata")
class TestDifferentialGenerated:
    @DIFF
    @given(terms)
    @example("\ud800")
    @example("\u0130\u0130")
    @example("\u039f\u0394\u039f\u03a3 \u039f\u03a3")
    @example("\ud55c\uad6d\u00f5es")
    @example("\U0001e900\u0301s")
    @example("\x00oes\x00")
    def test_normalize_term_matches_model(self, mod, term):
        assert outcome(mod.normalize_term, term) == outcome(model.normalize_term, term)

    @settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(st.lists(elements, max_size=10))
    def test_normalize_items_matches_model(self, mod, items):
        assert outcome(mod.normalize_items, items) == outcome(model.normalize_items, items)

    @DIFF
    @given(queries, min_lengths)
    @example(DOC_QUERY, 2)
    @example("\u0130 \u0130\u0130 ?", -1)
    def test_extract_concepts_matches_model(self, mod, query, min_length):
        assert (outcome(mod.extract_concepts, query, min_length)
                == outcome(model.extract_concepts, query, min_length))

    def test_every_code_point_matches_model(self, mod):
        """Each character alone: whitespace, case, word class, decomposition."""
        bad = _mismatches(mod.normalize_term, model.normalize_term, [(c,) for c in ALL_CHARS])
        assert bad == []

    def test_every_code_point_as_separator(self, mod):
        """Only the characters that str.split knows as whitespace separate words."""
        mod.STOP_WORDS = set()
        query = " ".join("a" + c + "b" for c in ALL_CHARS)
        words = query.lower().split()
        assert len(words) == len(ALL_CHARS) + len(WHITESPACE)
        assert mod.extract_concepts(query, -1) == [mod.normalize_term(w) for w in words]

    @settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(terms, st.integers(1, 400), st.sampled_from(["", " ", "?", "\u0301", "\u3000"]))
    def test_long_text_matches_model(self, mod, piece, repeat, glue):
        """Texts far longer than any small buffer a native path might keep."""
        text = (piece + glue) * repeat
        assert outcome(mod.normalize_term, text) == outcome(model.normalize_term, text)
        assert (outcome(mod.extract_concepts, text, 1)
                == outcome(model.extract_concepts, text, 1))

    @pytest.mark.thread_unsafe
    @settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(st.sampled_from(PATTERNS), terms)
    def test_rebound_edge_pattern_matches_model(self, mod, guard, pattern, term):
        def model_term(t):
            return model.normalize_term(t, edge_punctuation=pattern)

        items = [term, term.upper(), 3]
        with guard():
            mod._EDGE_PUNCTUATION = pattern
            assert outcome(mod.normalize_term, term) == outcome(model_term, term)
            assert outcome(mod.normalize_items, items) == outcome(
                model.normalize_items, items, normalize_term=model_term)
            assert outcome(mod.extract_concepts, term, 0) == outcome(
                model.extract_concepts, term, 0, normalize_term=model_term)

    @pytest.mark.thread_unsafe
    @settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(st.data())
    def test_rebound_tables_match_model(self, mod, guard, data):
        """Tables built from the query's own keys, so that they are hit."""
        query = data.draw(queries)
        min_length = data.draw(st.integers(-1, 4))
        keys = [model.normalize_term(w) for w in query.lower().split()]
        stop_words = set(data.draw(st.lists(st.sampled_from(keys), max_size=4))) if keys else set()
        plural_keys = data.draw(st.lists(st.sampled_from(keys), max_size=3)) if keys else []
        plurals = {k: data.draw(terms) for k in plural_keys}
        words = query.split()
        with guard():
            mod.STOP_WORDS = stop_words
            mod.IRREGULAR_PLURALS = plurals

            def model_term(term):
                return model.normalize_term(term, irregular_plurals=plurals)

            assert outcome(mod.extract_concepts, query, min_length) == outcome(
                model.extract_concepts, query, min_length,
                normalize_term=model_term, stop_words=stop_words)
            assert outcome(mod.normalize_items, words) == outcome(
                model.normalize_items, words, normalize_term=model_term)


# --------------------------------------------------------------------------
# differential: generic paths against the plain module
# --------------------------------------------------------------------------


class DelegatingPattern:
    def __init__(self, pattern):
        self.pattern = pattern

    def sub(self, repl, string):
        return self.pattern.sub(repl, string)


class DelegatingMapping:
    def __init__(self, table):
        self.table = table

    def __contains__(self, key):
        return key in self.table

    def __getitem__(self, key):
        return self.table[key]


class DictSub(dict):
    pass


class SetSub(set):
    pass


def unicodedata_module_stand_in():
    stand_in = types.ModuleType("unicodedata_stand_in")
    stand_in.normalize = lambda form, text: REAL_NORMALIZE(form, text)
    stand_in.category = lambda char: REAL_CATEGORY(char)
    return stand_in


def _via_builtins(mod, name):
    value = getattr(mod, name)
    delattr(mod, name)
    setattr(builtins, name, value)


@contextlib.contextmanager
def _real_unicodedata_delegating():
    unicodedata.normalize = lambda form, text: REAL_NORMALIZE(form, text)
    unicodedata.category = lambda char: REAL_CATEGORY(char)
    try:
        yield
    finally:
        unicodedata.normalize = REAL_NORMALIZE
        unicodedata.category = REAL_CATEGORY


SLOW_PATHS = {
    "unicodedata module stand-in":
        lambda m: setattr(m, "unicodedata", unicodedata_module_stand_in()),
    "unicodedata namespace of builtins":
        lambda m: setattr(m, "unicodedata", types.SimpleNamespace(
            normalize=REAL_NORMALIZE, category=REAL_CATEGORY)),
    "unicodedata from builtins": lambda m: _via_builtins(m, "unicodedata"),
    "real unicodedata, Python functions": None,     # patched on the real module
    "edge pattern wrapper":
        lambda m: setattr(m, "_EDGE_PUNCTUATION", DelegatingPattern(m._EDGE_PUNCTUATION)),
    "edge pattern recompiled":
        lambda m: setattr(m, "_EDGE_PUNCTUATION", re.compile(r"(?:^[^\w]+|[^\w]+$)")),
    "edge pattern from builtins": lambda m: _via_builtins(m, "_EDGE_PUNCTUATION"),
    "plurals dict subclass":
        lambda m: setattr(m, "IRREGULAR_PLURALS", DictSub(m.IRREGULAR_PLURALS)),
    "plurals mapping wrapper":
        lambda m: setattr(m, "IRREGULAR_PLURALS", DelegatingMapping(m.IRREGULAR_PLURALS)),
    "plurals from builtins": lambda m: _via_builtins(m, "IRREGULAR_PLURALS"),
    "normalize_term wrapper":
        lambda m: setattr(m, "normalize_term", lambda t, f=m.normalize_term: f(t)),
    "normalize_term from builtins": lambda m: _via_builtins(m, "normalize_term"),
    "stop words frozenset":
        lambda m: setattr(m, "STOP_WORDS", frozenset(m.STOP_WORDS)),
    "stop words set subclass": lambda m: setattr(m, "STOP_WORDS", SetSub(m.STOP_WORDS)),
    "stop words wrapper":
        lambda m: setattr(m, "STOP_WORDS", DelegatingMapping(m.STOP_WORDS)),
    "stop words from builtins": lambda m: _via_builtins(m, "STOP_WORDS"),
}


def _all_slow_paths(m):
    for name in ["unicodedata module stand-in", "edge pattern wrapper",
                 "plurals mapping wrapper", "normalize_term wrapper", "stop words wrapper"]:
        SLOW_PATHS[name](m)


SLOW_PATHS["all wrappers at once"] = _all_slow_paths


def _results(functions, query, min_length):
    normalize_term, normalize_items, extract_concepts = functions
    words = query.split()
    return ([outcome(normalize_term, query)]
            + [outcome(normalize_term, w) for w in words]
            + [outcome(normalize_items, words + [query, 7]),
               outcome(extract_concepts, query, min_length)])


@pytest.mark.thread_unsafe(reason="rebinds the module's globals or patches unicodedata")
class TestDifferentialGenericPaths:
    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("path", list(SLOW_PATHS))
    @settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(query=queries, min_length=st.integers(-1, 4))
    def test_generic_paths_match_plain_module(self, mod, guard, path, query, min_length):
        # the function objects are taken first: some paths move them to builtins
        functions = (mod.normalize_term, mod.normalize_items, mod.extract_concepts)
        plain = _results(functions, query, min_length)
        with guard(), contextlib.ExitStack() as stack:
            if SLOW_PATHS[path] is None:
                stack.enter_context(_real_unicodedata_delegating())
            else:
                SLOW_PATHS[path](mod)
            assert _results(functions, query, min_length) == plain


# --------------------------------------------------------------------------
# differential: real text
# --------------------------------------------------------------------------


def _mismatches(fn, reference, inputs, limit=10):
    bad = []
    for value in inputs:
        try:   # quick path for the common case: two equal, well-formed str
            got, want = fn(*value), reference(*value)
            if (type(got) is str and type(want) is str and got == want
                    and got.isascii() == want.isascii()):
                continue
        except Exception:  # noqa: BLE001 - compared in full below
            pass
        got, want = outcome(fn, *value), outcome(reference, *value)
        if got != want:
            bad.append((value, got, want))
            if len(bad) >= limit:
                break
    return bad


class TestDifferentialRealText:
    @pytest.mark.parametrize("name", list(corpora.WORD_LISTS))
    def test_word_lists_normalize_term(self, mod, name):
        words = corpora.word_list(name)
        inputs = [(w,) for w in words] + [(w.upper(),) for w in words[::7]]
        assert _mismatches(mod.normalize_term, model.normalize_term, inputs) == []

    @pytest.mark.parametrize("name", list(corpora.WORD_LISTS))
    def test_word_lists_normalize_items(self, mod, name):
        words = corpora.word_list(name)
        assert outcome(mod.normalize_items, words) == outcome(model.normalize_items, words)
        chunks = [words[i:i + 97] + [i, None, " "] for i in range(0, len(words), 997)]
        assert _mismatches(mod.normalize_items, model.normalize_items,
                           [(c,) for c in chunks]) == []

    @pytest.mark.parametrize("name", list(corpora.FORTUNES))
    @pytest.mark.parametrize("min_length", [-1, 0, 2, 5])
    def test_fortunes_extract_concepts(self, mod, name, min_length):
        entries = corpora.fortune_entries(name)
        assert _mismatches(mod.extract_concepts, model.extract_concepts,
                           [(e, min_length) for e in entries]) == []
        whole = "\n".join(entries)
        assert (outcome(mod.extract_concepts, whole, min_length)
                == outcome(model.extract_concepts, whole, min_length))
