"""A short, deterministic run through every path of norquill.utils.text.

Made for memory checkers (tools/valgrind.sh runs it under memcheck): each of
the six functions is called on its main paths and its error paths -- binding
errors, exact-type refusals, rebound and deleted globals, callbacks that
raise or return the wrong type, surrogates, long text, the real tiktoken and
the estimate, path checks in a temporary tree with links -- for a number of
rounds, and every outcome (value and type, or exception type and message) is
compared with the pure-Python model in tests/model.py, or with the documented
message where the model leaves the binding layer out.

    python tools/smoke.py [--rounds N]

Exit status 0 when every outcome was as expected.  A child interpreter with
tiktoken blocked covers the import without the tokenizer and the estimate
path (skip it with --no-child).
"""

import argparse
import builtins
import contextlib
import gc
import importlib
import os
import re
import subprocess
import sys
import tempfile
import types
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import model  # noqa: E402
from standins import (  # noqa: E402  (tests/standins.py)
    Boom, BoolRaises, IndexRaises, KeyErrorSub, ListSub, Message, StandInEncoder,
    StripRaises, StripsToNothing, StrSub, scripted_tiktoken)

MODULE = "norquill.utils.text"
UNBOUND = model.UNBOUND


# --------------------------------------------------------------------------
# Outcomes
# --------------------------------------------------------------------------

class Raised:
    def __init__(self, exc):
        self.type, self.message = type(exc), str(exc)

    def __eq__(self, other):
        return (isinstance(other, Raised) and self.type is other.type
                and self.message == other.message)

    def __repr__(self):
        return f"{self.type.__name__}({self.message[:200]!r})"


def outcome(thunk):
    try:
        value = thunk()
    except Exception as exc:  # noqa: BLE001 - every exception is an outcome here
        return Raised(exc)
    return value


def same(got, expected):
    if isinstance(expected, Raised) or isinstance(got, Raised):
        return got == expected
    return type(got) is type(expected) and got == expected


class Tally:
    def __init__(self):
        self.calls = 0
        self.failures = []

    def check(self, label, native, expected):
        """native: a thunk; expected: a thunk of the model or an outcome."""
        self.calls += 1
        got = outcome(native)
        want = outcome(expected) if callable(expected) else expected
        if not same(got, want):
            self.failures.append(f"{label}: got {got!r:.300}, expected {want!r:.300}")


def raises(exc_type, message):
    return Raised(exc_type(message))


# --------------------------------------------------------------------------
# Rebinding module globals and builtins for one scenario
# --------------------------------------------------------------------------

@contextlib.contextmanager
def rebound(m, **names):
    """Bind (or, with UNBOUND, delete) module globals; restore the namespace,
    insertion order included, and builtins on exit."""
    ns = vars(m)
    saved = list(ns.items())
    saved_builtins = dict(vars(builtins))
    for name, value in names.items():
        if value is UNBOUND:
            ns.pop(name, None)
        else:
            ns[name] = value
    try:
        yield
    finally:
        ns.clear()
        ns.update(saved)
        bns = vars(builtins)
        for name in [n for n in bns if n not in saved_builtins]:
            del bns[name]
        bns.update(saved_builtins)


class FloatLike:
    def __float__(self):
        return 3.5


class EqualKeyword(str):
    """A keyword name of a str subclass: compared with ==."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


# --------------------------------------------------------------------------
# Inputs
# --------------------------------------------------------------------------

def fresh(texts):
    """New str objects of the same text: not interned, not shared with the
    literals of this or any other module, so their reference counts tell
    what the calls did with them."""
    return [s.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")
            for s in texts]


TERMS = fresh([
    "gateway", "  Gateway?  ", "Carros?", "CARROS", "Automóveis", "VEÍCULOS", "Veículos",
    "homens", "sons", "Hífens", "ns", "ações", "caminhões", "does", "oes", "gatos", "casas",
    "ÁGUAS", "gás", "menos", "os", "as", "s", "discuss", "projects", "pais", "mães",
    "", "   ", "?!", "...", "—", "(beta)", "#hashtag", "_foo_", "a.b.", "well-known",
    "foo bar?", "¿Qué?", "İstanbul", "Straße", "ﬁnal", "한국", "cafe\u0301", "café",
    "ΣΑΣ", "ΟΔΟΣ", "ǅemal", "\U0001d400bc", "\U0001F600 emoji \U0001F600",
    "\ud800", "\ud800x", "x\udfff", "\udcff\udcfe", "a\ud83d\ude00b",
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u2028\u3000 Carros \u3000",
    "A" * 64 + "OES", "ÇÃO" * 50 + "ns",
])

LONG_TERMS = [
    "é" * 5000 + "s",
    " " * 3000 + "Carros" + "?" * 3000,
    "a" + "\u0301" * 2000 + "os",
    ("Automóveis e carros " * 300).strip(),
    "\U00010400" * 2000 + "oes",
    "\ud800" * 1000 + "x" + "\udfff" * 1000,
]

QUERIES = fresh([
    "What did we discuss about AI projects?", "Automóveis e carros?",
    "carros carro CARROS!", "", "   \t\n ", "does menos mas has", "as os ja já e",
    "? ! ...", "Quais são os veículos da empresa?", "İSTANBUL ΟΔΟΣ Straße",
    "x\ud800y \udfff ok words", "\U0001F600\U0001F600\U0001F600 emoji",
])

LONG_QUERIES = [
    " ".join(["veículos", "the", "ações", "??", "homens"] * 400),
    "palavra " * 2000,
]

TEXTS = fresh([
    "", "a", "abc", "abcd", "abcdefg", "abcdefgh", "x" * 100, " ", "ãã", "a\u0303a\u0303",
    "hello world", "<|endoftext|> marker", "Olá, tudo bem? Ações e veículos.",
    "\ud800 lone", "tail \udfff", "\U0001F600" * 10, "한국어 텍스트",
])

LONG_TEXTS = ["word " * 4000, "é" * 10000, "\ud800" * 500]

MODELS = ["gpt-4o", "gpt-4", "gpt-3.5-turbo", "no-such-model", "", "\ud800"]


# --------------------------------------------------------------------------
# The scenarios
# --------------------------------------------------------------------------

def binding_cases(m, t):
    nt, ni, ec = m.normalize_term, m.normalize_items, m.extract_concepts
    ct, cmt, vfp = m.count_tokens, m.count_messages_tokens, m.validate_file_path
    E = TypeError
    table = [
        ("nt()", lambda: nt(), "normalize_term() takes exactly 1 positional argument (0 given)"),
        ("nt(a, b)", lambda: nt("a", "b"),
         "normalize_term() takes exactly 1 positional argument (2 given)"),
        ("ni([], [])", lambda: ni([], []),
         "normalize_items() takes exactly 1 positional argument (2 given)"),
        ("ct()", lambda: ct(), "count_tokens() takes at least 1 positional argument (0 given)"),
        ("ct(a, b, c)", lambda: ct("a", "b", "c"),
         "count_tokens() takes at most 2 positional arguments (3 given)"),
        ("ct(a, b, c, model=d)", lambda: ct("a", "b", "c", model="d"),
         "count_tokens() takes at most 2 positional arguments (3 given)"),
        ("vfp(base_dir=)", lambda: vfp(base_dir="/tmp"),
         "validate_file_path() takes at least 1 positional argument (0 given)"),
        ("vfp(a, path=b)", lambda: vfp("a", path="b"),
         "validate_file_path() got multiple values for keyword argument 'path'"),
        ("ni(item=)", lambda: ni(item=[]),
         "normalize_items() got an unexpected keyword argument 'item'"),
        ("ct(bogus, text)", lambda: ct("a", bogus=1, text="b"),
         "count_tokens() got an unexpected keyword argument 'bogus'"),
        ("ct(text, bogus)", lambda: ct("a", text="b", bogus=1),
         "count_tokens() got multiple values for keyword argument 'text'"),
        ("ec(min_length=) only", lambda: ec(min_length=3),
         "extract_concepts() takes at least 1 positional argument (0 given)"),
        ("cmt(a, b, c)", lambda: cmt([], "m", 3),
         "count_messages_tokens() takes at most 2 positional arguments (3 given)"),
        ("nt(\\ud800 kw)", lambda: nt(**{"t\ud800": 1}),
         "normalize_term() got an unexpected keyword argument 't\ud800'"),
        ("nt(None)", lambda: nt(None),
         "Argument 'term' has incorrect type (expected str, got NoneType)"),
        ("cmt(tuple)", lambda: cmt(("a",)),
         "Argument 'messages' has incorrect type (expected list, got tuple)"),
        ("ec(q, '3')", lambda: ec("q", "3"),
         "Argument 'min_length' has incorrect type (expected int, got str)"),
        ("ec(q, None)", lambda: ec("q", None),
         "Argument 'min_length' has incorrect type (expected int, got NoneType)"),
        ("ct(x, None)", lambda: ct("x", None),
         "Argument 'model' has incorrect type (expected str, got NoneType)"),
        ("vfp(x, 3)", lambda: vfp("x", 3),
         "Argument 'base_dir' has incorrect type (expected str, got int)"),
        ("nt(**{1: 2})", lambda: nt(**{1: 2}), "keywords must be strings"),
    ]
    for label, thunk, message in table:
        t.check(label, thunk, raises(E, message))

    # Subclass instances: refused with the note; keywords of every parameter.
    subclass_cases = [
        ("term", lambda: nt(StrSub("x")), StrSub("x"), str),
        ("items", lambda: ni(ListSub()), ListSub(), list),
        ("query", lambda: ec(StrSub("a b")), StrSub("a b"), str),
        ("text", lambda: ct(StrSub("abc")), StrSub("abc"), str),
        ("model", lambda: ct("abc", StrSub("gpt-4o")), StrSub("gpt-4o"), str),
        ("messages", lambda: cmt(ListSub()), ListSub(), list),
        ("path", lambda: vfp(StrSub("/tmp")), StrSub("/tmp"), str),
        ("base_dir", lambda: vfp("/tmp", StrSub("/tmp")), StrSub("/tmp"), str),
    ]
    for param, thunk, value, expected_type in subclass_cases:
        t.check(f"subclass {param}", thunk,
                Raised(model.exact_type_error(param, expected_type, value)))

    t.check("nt(term=)", lambda: nt(term="X"), "x")
    t.check("nt(str-subclass keyword)", lambda: nt(**{EqualKeyword("term"): "Gatos"}), "gato")
    t.check("ct(text=, model=)", lambda: ct(text="abc", model="no-such-model"),
            lambda: model.count_tokens("abc", "no-such-model"))
    t.check("ec(min_length=, query=)", lambda: ec(min_length=3, query="a bcde fghi"),
            lambda: model.extract_concepts("a bcde fghi", 3))
    t.check("vfp(path=, base_dir=None)", lambda: vfp(path="/tmp", base_dir=None),
            lambda: model.validate_file_path("/tmp"))
    # min_length conversions
    for value in [True, False, 2.9, -2.9, 0, -1, 10 ** 30, -(10 ** 30), FloatLike(), 1 + 0j]:
        def convert(v=value):
            return int(v) if not isinstance(v, complex) else None
        expected = outcome(convert)
        if isinstance(expected, Raised) or expected is None:
            expected = outcome(lambda v=value: int(v))
            t.check(f"ec min_length={value!r:.40}", lambda v=value: ec("a bb ccc dddd", v),
                    expected)
        else:
            t.check(f"ec min_length={value!r:.40}", lambda v=value: ec("a bb ccc dddd", v),
                    lambda n=expected: model.extract_concepts("a bb ccc dddd", n))
    for value in [float("inf"), float("nan"), IndexRaises()]:
        t.check(f"ec min_length={value!r:.40}", lambda v=value: ec("a b", v),
                outcome(lambda v=value: int(v)))
    # Defaults come from the binding layer, not from __defaults__.
    saved = ct.__defaults__
    try:
        ct.__defaults__ = ("no-such-model",)
    except (AttributeError, TypeError):
        pass
    t.check("ct default after __defaults__", lambda: ct("hello there"),
            lambda: model.count_tokens("hello there"))
    with contextlib.suppress(AttributeError, TypeError):
        ct.__defaults__ = saved


def introspection(m, t):
    import inspect
    for name in ("validate_file_path", "normalize_term", "normalize_items",
                 "extract_concepts", "count_tokens", "count_messages_tokens"):
        fn = getattr(m, name)
        t.check(f"{name}.__name__", lambda f=fn: (f.__name__, f.__qualname__, f.__module__),
                (name, name, MODULE))
        t.check(f"{name} attributes", lambda f=fn: (type(f.__doc__), type(f.__annotations__),
                                                    repr(f).count(name) > 0), (str, dict, True))
        t.check(f"{name} signature", lambda f=fn: str(inspect.signature(f)).count("(") >= 1, True)
    t.check("__test__ keys", lambda: list(m.__test__),
            ["normalize_term (line 135)", "extract_concepts (line 204)"])


def normalise_cases(m, t, long_inputs):
    terms = TERMS + (LONG_TERMS if long_inputs else [])
    for term in terms:
        t.check(f"normalize_term({term!r:.40})", lambda s=term: m.normalize_term(s),
                lambda s=term: model.normalize_term(s))
    items_lists = [
        [], ["Carros", "carro", "Automóveis", "Veículos"],
        ["", "   ", "?!", "...", 3, None, [], 2.5, b"bytes"], terms,
        ["\ud800", "x\udfff", "gatos", "gato"],
    ]
    for items in items_lists:
        t.check(f"normalize_items(len {len(items)})", lambda v=items: m.normalize_items(v),
                lambda v=items: model.normalize_items(v))
    t.check("normalize_items(str subclass)", lambda: m.normalize_items(["ok", StrSub("x")]),
            Raised(model.exact_type_error("term", str, StrSub("x"))))
    queries = QUERIES + (LONG_QUERIES if long_inputs else [])
    for query in queries:
        for min_length in (2, 0, -1, 5):
            t.check(f"extract_concepts({query!r:.40}, {min_length})",
                    lambda q=query, n=min_length: m.extract_concepts(q, n),
                    lambda q=query, n=min_length: model.extract_concepts(q, n))


def normalise_rebound(m, t):
    class Sub:
        def __init__(self, result):
            self.result = result

        def sub(self, repl, text):
            if isinstance(self.result, Exception):
                raise self.result
            return self.result

    ud_raising_category = types.SimpleNamespace(
        normalize=unicodedata.normalize,
        category=lambda c: (_ for _ in ()).throw(Boom("category")) if c == "z" else "Ll")
    ud_raising_normalize = types.SimpleNamespace(
        normalize=lambda form, s: (_ for _ in ()).throw(Boom("normalize")),
        category=unicodedata.category)

    class Table:
        def __init__(self, data, contains_error=None):
            self.data, self.contains_error = data, contains_error

        def __contains__(self, key):
            if self.contains_error:
                raise self.contains_error
            return key in self.data

        def __getitem__(self, key):
            return self.data[key]

    other_pattern = re.compile(r"(?:^[^\w]+|[^\w]+$)")
    scenarios = [
        ({"_EDGE_PUNCTUATION": Sub(5)}, {"edge_punctuation": Sub(5)}),
        ({"_EDGE_PUNCTUATION": Sub(None)}, {"edge_punctuation": Sub(None)}),
        ({"_EDGE_PUNCTUATION": Sub(StrSub("x"))}, {"edge_punctuation": Sub(StrSub("x"))}),
        ({"_EDGE_PUNCTUATION": Sub(Boom("sub"))}, {"edge_punctuation": Sub(Boom("sub"))}),
        ({"_EDGE_PUNCTUATION": other_pattern}, {"edge_punctuation": other_pattern}),
        ({"_EDGE_PUNCTUATION": UNBOUND}, {"edge_punctuation": UNBOUND}),
        ({"unicodedata": UNBOUND}, {"unicodedata_module": UNBOUND}),
        ({"unicodedata": ud_raising_category}, {"unicodedata_module": ud_raising_category}),
        ({"unicodedata": ud_raising_normalize}, {"unicodedata_module": ud_raising_normalize}),
        ({"IRREGULAR_PLURALS": {"gato": 3}}, {"irregular_plurals": {"gato": 3}}),
        ({"IRREGULAR_PLURALS": {"gato": None}}, {"irregular_plurals": {"gato": None}}),
        ({"IRREGULAR_PLURALS": {"gato": StrSub("g")}}, {"irregular_plurals": {"gato": StrSub("g")}}),
        ({"IRREGULAR_PLURALS": Table({"gato": "felino"})},
         {"irregular_plurals": Table({"gato": "felino"})}),
        ({"IRREGULAR_PLURALS": Table({}, Boom("contains"))},
         {"irregular_plurals": Table({}, Boom("contains"))}),
        ({"IRREGULAR_PLURALS": UNBOUND}, {"irregular_plurals": UNBOUND}),
        ({"IRREGULAR_PLURALS": [1, 2]}, {"irregular_plurals": [1, 2]}),
    ]
    for native_names, model_names in scenarios:
        label = ",".join(native_names)
        with rebound(m, **native_names):
            for term in ("Gato", "z", "Carros?", "", "ações"):
                t.check(f"normalize_term({term!r}) with {label}",
                        lambda s=term: m.normalize_term(s),
                        lambda s=term: model.normalize_term(s, **model_names))
    # A deleted global found among the builtins instead.
    with rebound(m, unicodedata=UNBOUND):
        builtins.unicodedata = unicodedata
        t.check("normalize_term via builtins.unicodedata", lambda: m.normalize_term("Café"), "cafe")

    # normalize_items and extract_concepts through a rebound normalize_term.
    replacements = [
        lambda s: s.upper(), lambda s: "", lambda s: ["unhashable"],
        lambda s: (_ for _ in ()).throw(Boom("nt")), lambda s: BoolRaises(), lambda s: 12345,
    ]
    for fn in replacements:
        with rebound(m, normalize_term=fn):
            t.check("normalize_items via rebound normalize_term",
                    lambda: m.normalize_items(["abc", "defg", 3]),
                    lambda f=fn: model.normalize_items(["abc", "defg", 3], normalize_term=f))
            t.check("extract_concepts via rebound normalize_term",
                    lambda: m.extract_concepts("abc defg"),
                    lambda f=fn: model.extract_concepts("abc defg", normalize_term=f))
    with rebound(m, normalize_term=UNBOUND):
        t.check("normalize_items without normalize_term", lambda: m.normalize_items(["abc"]),
                lambda: model.normalize_items(["abc"], normalize_term=UNBOUND))
        t.check("extract_concepts without normalize_term", lambda: m.extract_concepts("abc"),
                lambda: model.extract_concepts("abc", normalize_term=UNBOUND))
        t.check("extract_concepts('') without normalize_term", lambda: m.extract_concepts(""), [])
    for stop_words in (UNBOUND, {"carro"}, ["x"], frozenset(), Table({}, Boom("stop"))):
        with rebound(m, STOP_WORDS=stop_words):
            t.check("extract_concepts with STOP_WORDS rebound",
                    lambda: m.extract_concepts("Carros and more words"),
                    lambda s=stop_words: model.extract_concepts("Carros and more words",
                                                                stop_words=s))
    with rebound(m, STOP_WORDS=UNBOUND):
        builtins.STOP_WORDS = {"more"}
        t.check("extract_concepts via builtins.STOP_WORDS",
                lambda: m.extract_concepts("Carros and more words"), ["carro", "and", "words"])

    # Items whose strip misbehaves.
    t.check("normalize_items(strip to nothing)",
            lambda: m.normalize_items([StripsToNothing("Carros"), "gatos"]), {"gato"})
    t.check("normalize_items(strip raises)", lambda: m.normalize_items([StripRaises("x")]),
            raises(Boom, "strip"))
    # Comparison with min_length through a normalised word without a length.
    with rebound(m, normalize_term=lambda s: object()):
        t.check("extract_concepts(len fails)", lambda: m.extract_concepts("abc"),
                lambda: model.extract_concepts("abc", normalize_term=lambda s: object()))


def token_cases(m, t, long_inputs, with_tiktoken):
    texts = TEXTS + (LONG_TEXTS if long_inputs else [])
    models = MODELS if with_tiktoken else ["gpt-4o", "no-such-model"]
    for text in texts:
        for name in models:
            t.check(f"count_tokens({text!r:.30}, {name!r})",
                    lambda s=text, n=name: m.count_tokens(s, n),
                    lambda s=text, n=name: model.count_tokens(s, n))
        t.check(f"count_tokens({text!r:.30}) estimate",
                lambda s=text: _with(m, lambda: m.count_tokens(s), _HAS_TIKTOKEN=False),
                lambda s=text: model.count_tokens(s, has_tiktoken=False))
    messages_lists = [
        [], [{"content": "abcd"}, {"content": "a"}], [{"role": "user"}, {}],
        [{"role": "user", "content": "seven c"}], [Message("hello world"), Message("")],
        [{"content": t_} for t_ in texts],
    ]
    for messages in messages_lists:
        for name in models:
            t.check(f"count_messages_tokens(len {len(messages)}, {name!r})",
                    lambda v=messages, n=name: m.count_messages_tokens(v, n),
                    lambda v=messages, n=name: model.count_messages_tokens(v, n))
    bad_messages = [
        [{"content": None}], [{"content": ["part"]}], [{"content": 3}], ["a string"], [None],
        [{"content": StrSub("x")}], [types.SimpleNamespace(get=3)],
        [types.SimpleNamespace(get=lambda: "no arguments")],
        [{"content": "ok"}, {"content": None}],
    ]
    for messages in bad_messages:
        t.check(f"count_messages_tokens({messages!r:.40})",
                lambda v=messages: m.count_messages_tokens(v),
                lambda v=messages: model.count_messages_tokens(v))

    # Rebound globals of count_tokens.
    cl100k = None
    if with_tiktoken:
        import tiktoken
        cl100k = tiktoken.get_encoding("cl100k_base")
    fakes = [
        scripted_tiktoken(None, StandInEncoder(result=[1, 2, 3])),
        scripted_tiktoken(None, KeyError("m"), StandInEncoder(result=[1])),
        scripted_tiktoken(None, KeyErrorSub("m"), StandInEncoder(result=(1, 2))),
        scripted_tiktoken(None, KeyError("m"), Boom("fallback")),
        scripted_tiktoken(None, Boom("for model")),
        scripted_tiktoken(None, StandInEncoder(result=Boom("encode"))),
        scripted_tiktoken(None, StandInEncoder(result=12)),
        scripted_tiktoken(None, StandInEncoder(result="abcde")),
        types.SimpleNamespace(),
    ]
    if cl100k is not None:
        fakes.append(scripted_tiktoken(None, KeyError("m"), cl100k))
    for fake in fakes:
        with rebound(m, _HAS_TIKTOKEN=True, tiktoken=fake):
            t.check("count_tokens with a stand-in tiktoken", lambda: m.count_tokens("some text"),
                    lambda f=fake: model.count_tokens("some text", has_tiktoken=True, tiktoken=f))
    for flag in (True, 1, "", [], BoolRaises(), UNBOUND):
        with rebound(m, _HAS_TIKTOKEN=flag, tiktoken=UNBOUND):
            t.check(f"count_tokens with _HAS_TIKTOKEN={flag!r:.20}",
                    lambda: m.count_tokens("some text"),
                    lambda f=flag: model.count_tokens("some text", has_tiktoken=f,
                                                      tiktoken=UNBOUND))
            t.check("count_tokens('') whatever the flag", lambda: m.count_tokens(""), 0)
    # A KeyError handled inside count_tokens leaves the caller's exception state alone.
    try:
        raise Boom("outer")
    except Boom:
        with rebound(m, _HAS_TIKTOKEN=True,
                     tiktoken=scripted_tiktoken(None, KeyError("m"), StandInEncoder(result=[1]))):
            t.check("count_tokens inside an except", lambda: m.count_tokens("x"), 1)
        t.check("exception state kept", lambda: str(sys.exc_info()[1]), "outer")

    # Rebound count_tokens seen by count_messages_tokens.
    replacements = [lambda s, n: 1.5, lambda s, n: None, lambda s, n: "x",
                    lambda s, n: (_ for _ in ()).throw(Boom("ct")), lambda s, n: True,
                    lambda s, n: 10 ** 40, lambda s, n: FloatLike(), lambda s, n: object()]
    for fn in replacements:
        with rebound(m, count_tokens=fn):
            for messages in ([{"content": "a"}, {"content": "b"}], [{"content": "a"}], []):
                t.check("count_messages_tokens via rebound count_tokens",
                        lambda v=messages: m.count_messages_tokens(v),
                        lambda v=messages, f=fn: model.count_messages_tokens(v, count_tokens=f))
    with rebound(m, count_tokens=UNBOUND):
        t.check("count_messages_tokens without count_tokens",
                lambda: m.count_messages_tokens([{"content": "a"}]),
                lambda: model.count_messages_tokens([{"content": "a"}], count_tokens=UNBOUND))
        t.check("count_messages_tokens([]) without count_tokens",
                lambda: m.count_messages_tokens([]), 0)

    # The list changes while it is counted.
    class Appends:
        def __init__(self, target, times):
            self.target, self.times = target, times

        def get(self, key, default):
            if self.times:
                self.times -= 1
                self.target.append(self)
            return "abcd"

    class Clears:
        def __init__(self, target):
            self.target = target

        def get(self, key, default):
            del self.target[:]
            return "abcd"

    with rebound(m, _HAS_TIKTOKEN=False):
        grow = []
        grow.append(Appends(grow, 3))
        t.check("count_messages_tokens(list that grows)",
                lambda: m.count_messages_tokens(grow), 8)
        shrink = [None, None, None]
        shrink[0] = Clears(shrink)
        t.check("count_messages_tokens(list that shrinks)",
                lambda: m.count_messages_tokens(shrink), 2)


def _with(m, thunk, **names):
    with rebound(m, **names):
        return thunk()


def make_tree(root):
    base = os.path.join(root, "data", "app")
    os.makedirs(os.path.join(base, "sub", "deep"))
    os.makedirs(os.path.join(root, "data", "app2"))
    os.makedirs(os.path.join(root, "outside"))
    with open(os.path.join(base, "sub", "file.txt"), "w"):
        pass
    os.symlink(os.path.join(base, "sub"), os.path.join(base, "link_in"))
    os.symlink(os.path.join(root, "outside"), os.path.join(base, "link_out"))
    os.symlink(base, os.path.join(root, "base_link"))
    os.symlink("loop_b", os.path.join(base, "loop_a"))
    os.symlink("loop_a", os.path.join(base, "loop_b"))
    return base


def path_cases(m, t, root, base):
    names = ["", ".", "sub", "sub/file.txt", "sub/./deep", "link_in/file.txt", "link_out",
             "link_out/x", "missing/thing", "a..b", "...", "x\\..\\y", "loop_a", "sub/deep/",
             "quote'\"\nline", "\udcff\udcfe", "\ud800", "\U0001F600"]
    paths = []
    for name in names:
        paths += [name, os.path.join(base, name)]
    paths += ["..", "../x", "x/..", "x/../", "x/../y", os.path.join(base, "sub", "..", "sub"),
              "\ud800/../x", os.path.join(root, "data", "app2", "f"), "/", "/tmp",
              os.path.join(root, "base_link", "sub"), "x" * 3000, "/".join(["d"] * 500)]
    bases = [None, base, base + "/", os.path.join(root, "base_link"), "", root, "/",
             os.path.join(base, "link_in"), "\ud800", "quote'\"\nline"]
    cwd = os.getcwd()
    os.chdir(base)
    try:
        for path in paths:
            for base_dir in bases:
                t.check(f"validate_file_path({path!r:.40}, {base_dir!r:.40})",
                        lambda p=path, b=base_dir: m.validate_file_path(p, b),
                        lambda p=path, b=base_dir: model.validate_file_path(p, b))
    finally:
        os.chdir(cwd)

    # Rebound os.
    def fake_os(sep="/", realpath=os.path.realpath):
        return types.SimpleNamespace(sep=sep, path=types.SimpleNamespace(realpath=realpath))

    fakes = [
        fake_os(sep="\\"), fake_os(realpath=lambda p: p.encode()),
        fake_os(realpath=lambda p: StrSub(p)), fake_os(realpath=lambda p: None),
        fake_os(realpath=lambda p: (_ for _ in ()).throw(Boom("realpath"))),
        fake_os(sep=3), fake_os(sep=None), types.SimpleNamespace(sep="/"),
        types.SimpleNamespace(), fake_os(realpath=lambda p: 5), UNBOUND,
    ]
    for fake in fakes:
        with rebound(m, os=fake):
            for path, base_dir in (("/a/b", None), ("/a/b", "/a"), ("/a/../b", None),
                                   ("/c", "/a"), ("x\\..\\y", None)):
                t.check(f"validate_file_path({path!r}, {base_dir!r}) with a stand-in os",
                        lambda p=path, b=base_dir: m.validate_file_path(p, b),
                        lambda p=path, b=base_dir, f=fake: model.validate_file_path(
                            p, b, os_module=f))


def import_cases(m, t):
    t.check("reload returns the module", lambda: importlib.reload(m) is m, True)
    saved = sys.modules.pop(MODULE)
    try:
        t.check("re-import returns the same object", lambda: importlib.import_module(MODULE) is m,
                True)
    finally:
        sys.modules[MODULE] = saved
    try:
        import _testcapi
        run = _testcapi.run_in_subinterp
    except (ImportError, AttributeError):
        return
    r, w = os.pipe()
    code = ("import os, sys\n"
            f"sys.path[:] = {sys.path!r}\n"
            "try:\n"
            "    import norquill.utils.text\n"
            "    msg = 'imported'\n"
            "except ImportError as e:\n"
            "    msg = str(e)\n"
            f"os.write({w}, msg.encode())\n")
    run(code)
    os.close(w)
    message = os.read(r, 4096).decode()
    os.close(r)
    t.check("subinterpreter import refused", lambda: message,
            "Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.")


def run_child(t, rounds):
    """A fresh interpreter with tiktoken blocked: the import's fallback and
    the estimate path."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--blocked",
                           "--rounds", str(rounds), "--no-child"],
                          capture_output=True, text=True, env=dict(os.environ),
                          # Nothing to close: and under valgrind, closing every
                          # descriptor number warns about the ones it keeps.
                          close_fds=False)
    t.calls += 1
    if proc.returncode != 0:
        t.failures.append(f"child with tiktoken blocked exited {proc.returncode}:\n"
                          f"{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")
    else:
        sys.stdout.write(proc.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--blocked", action="store_true",
                        help="make tiktoken unimportable before the module's import")
    parser.add_argument("--no-child", action="store_true")
    args = parser.parse_args()

    if args.blocked:
        sys.modules["tiktoken"] = None
        model.TIKTOKEN, model.HAS_TIKTOKEN = UNBOUND, False
    m = importlib.import_module(MODULE)
    with_tiktoken = bool(m._HAS_TIKTOKEN)
    if with_tiktoken != model.HAS_TIKTOKEN:
        print(f"smoke: the module says _HAS_TIKTOKEN={m._HAS_TIKTOKEN}, the model "
              f"{model.HAS_TIKTOKEN}", file=sys.stderr)
        return 1
    if args.blocked and "tiktoken" in vars(m):
        print("smoke: tiktoken bound although blocked", file=sys.stderr)
        return 1

    t = Tally()
    # Texts of one character or none are the interpreter's shared singletons.
    watched = [m.STOP_WORDS, m.IRREGULAR_PLURALS, m._EDGE_PUNCTUATION,
               *(s for s in TERMS + QUERIES + TEXTS if len(s) > 1)]
    refcounts = None
    with tempfile.TemporaryDirectory(prefix="nq-smoke-") as root:
        root = os.path.realpath(root)
        base = make_tree(root)
        for round_no in range(args.rounds):
            first = round_no == 0
            binding_cases(m, t)
            normalise_cases(m, t, long_inputs=first)
            normalise_rebound(m, t)
            token_cases(m, t, long_inputs=first, with_tiktoken=with_tiktoken)
            path_cases(m, t, root, base)
            if first:
                introspection(m, t)
                if not args.blocked:
                    import_cases(m, t)
            gc.collect()
            if round_no == 0:
                refcounts = [sys.getrefcount(o) for o in watched]
        if args.rounds > 1:
            after = [sys.getrefcount(o) for o in watched]
            changed = [(repr(o)[:40], b, a) for o, b, a in zip(watched, refcounts, after)
                       if a != b]
            t.calls += 1
            if changed:
                t.failures.append(f"reference counts changed across rounds: {changed[:10]}")

    if not args.no_child:
        run_child(t, max(1, args.rounds // 4))

    what = "tiktoken blocked" if args.blocked else (
        "with tiktoken" if with_tiktoken else "without tiktoken")
    for failure in t.failures[:50]:
        print("FAIL", failure)
    print(f"smoke ({what}): {args.rounds} rounds, {t.calls} calls, {len(t.failures)} unexpected")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
