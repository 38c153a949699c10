"""Leak check: a million calls of each function of norquill.utils.text.

    make leaks
    .venv/python3.10/bin/python tools/leaks.py [--calls N] [--quick] [--json FILE]
                                               [--only NAME ...] [--self-check]

Every function gets a set of scenarios: its main paths and its error paths
(binding errors of every kind, str and list subclasses, min_length
conversions that fail, module globals deleted or rebound to objects that
return the wrong types or raise, the real tokenizer, its KeyError fallback and
the estimate, accepted and refused paths in a temporary tree with symbolic
links).  The calls of a function (--calls, default 1,000,000) are split
evenly over its scenarios.  Each scenario:

1. rebinds the module globals it needs (restored afterwards, namespace order
   included), makes one call whose value or exception (type and message) is
   checked, then 1,200 warm-up calls, so that one-off caches (tiktoken's
   encoders, interned strings, the traceback code objects, the inline caches
   that CPython 3.10 gives a code object on its 1,025th call) are filled
   before anything is counted;
2. reads sys.getrefcount of every argument object (and of the elements of
   list and dict arguments, the callbacks and fakes it installs, and their
   heap types), of the module's tables and function objects and of every
   value in the module namespace;
3. after gc.collect(), reads sys.getallocatedblocks();
4. makes its calls in a loop compiled for the scenario's call shape (plain
   positional and keyword calls use the vectorcall convention directly;
   "generic" scenarios go through f(*args, **kwargs)); an error scenario
   must raise exactly the expected exception type on every call;
5. after gc.collect(), reads the blocks and the reference counts again.

A scenario leaks when its block count grew by more than SLACK_BLOCKS or any
tracked reference count changed.  The slack covers what the measurement
itself leaves alive -- the int holding the first block reading (+1, the
delta every clean scenario shows) -- and a table of the interpreter's own
that may grow once after the warm-up (a dict's key table, a lazily built
cache); a leak of one block per call shows as thousands of blocks even in a
--quick run.  Objects the interpreter shares everywhere (None, booleans,
small ints, one-character and empty strings) are not tracked: their counts
move with any code; the string arguments are rebuilt as new objects, since
interned strings are immortal from Python 3.12 on.  Memory that bypasses
Python's object allocator (PyMem_Raw*, C++ new, malloc) is not in the block
count; the maximum and current RSS before and after each function are
printed as a coarse extra sign.  After the run, the module namespace must be
as it was (keys, order, identities, table contents) and the reference counts
of its values unchanged.

The run prints a table per function and a summary line, writes the results
as JSON with --json, and exits 1 on any leak or wrong outcome.
--self-check runs scenarios that go wrong on purpose -- a callback keeping
its arguments, one keeping new objects, one keeping caught exceptions, one
that only adds references (Py_IncRef through ctypes), an error scenario
expecting the wrong type, one whose exception changes after the warm-up --
plus a clean control, and exits 0 only if each is reported as planted and
the control is not.
"""

import argparse
import builtins
import contextlib
import ctypes
import fractions
import gc
import json
import os
import resource
import sys
import tempfile
import time
import types
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from norquill.utils import text as mod  # noqa: E402
from standins import (  # noqa: E402  (tests/standins.py)
    Boom, BoolRaises, ContainsRaises, GetNotCallable, GetOneArg, GetRaises, IndexOnly,
    IndexRaises, KeyErrorSub, LenRaises, Message, StandInEncoder, StripRaises,
    StripsToNothing, StrSub, scripted_tiktoken)

FUNCTIONS = ("normalize_term", "normalize_items", "extract_concepts",
             "count_tokens", "count_messages_tokens", "validate_file_path")
TABLES = ("STOP_WORDS", "IRREGULAR_PLURALS", "_EDGE_PUNCTUATION")
DEFAULT_CALLS = 1_000_000
QUICK_CALLS = 30_000
SLACK_BLOCKS = 5
# CPython 3.10 gives a code object its inline cache on the 1,025th call (a
# block or two): warming up past that keeps the Python callbacks' caches, and
# those of tiktoken and posixpath, out of the measured loop.
WARMUP_CALLS = 1_200

NS = vars(mod)
ORIGINAL = {name: NS[name] for name in FUNCTIONS}   # call targets, never rebound
UNSET = object()
DELETE = object()
_HEAPTYPE = 1 << 9


def boom(*_args, **_kwargs):
    raise Boom("boom")


class StripBoolRaises(str):
    def strip(self, *args):
        return BoolRaises()


class AlwaysHasKeyError:
    """Claims every key, then fails the subscription with a KeyError."""

    def __contains__(self, item):
        return True

    def __getitem__(self, key):
        raise KeyError(key)


class EqRaises(str):
    """A keyword name whose comparison raises."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("eq")


class RAddObject:
    """0 + RAddObject() gives a plain object: the int return check refuses it."""

    def __radd__(self, other):
        return object()


def key_error(*_args):
    raise KeyErrorSub("unknown model")


def fake_os(realpath=None, sep="/"):
    path = types.SimpleNamespace()
    if realpath is not None:
        path.realpath = realpath
    return types.SimpleNamespace(sep=sep, path=path)


# --------------------------------------------------------------------------
# Scenarios
# --------------------------------------------------------------------------


def fresh(obj, memo=None):
    """`obj` with every exact str in it (in tuples, lists and dict values)
    rebuilt as a new object.  String constants of the code are interned, and
    from Python 3.12 on an interned string is immortal: its count never moves,
    so a leaked reference to it would go unseen."""
    memo = {} if memo is None else memo
    if id(obj) in memo:
        return memo[id(obj)]
    kind = type(obj)
    if kind is str and len(obj) > 1:
        new = obj.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")
    elif kind is list:
        new = [fresh(item, memo) for item in obj]
    elif kind is tuple:
        new = tuple(fresh(item, memo) for item in obj)
    elif kind is dict:
        new = {key: fresh(value, memo) for key, value in obj.items()}
    else:
        new = obj
    memo[id(obj)] = new
    return new


class Scenario:
    __slots__ = ("func", "name", "args", "kwargs", "raises", "expect", "match",
                 "rebind", "bset", "refs", "generic", "planted")

    def __init__(self, func, name, args=(), kwargs=None, raises=None, expect=UNSET,
                 match=None, rebind=None, bset=None, refs=(), generic=False,
                 planted=None):
        self.func = func            # name of the module function called
        self.name = name
        self.args = fresh(tuple(args))
        self.kwargs = {k: fresh(v) for k, v in (kwargs or {}).items()}
        self.raises = raises        # exact exception type expected, or None
        self.expect = expect        # value of the one checked call, if given
        self.match = match          # text the checked exception's message contains
        self.rebind = dict(rebind or {})   # module globals: name -> value or DELETE
        self.bset = dict(bset or {})       # builtins set for the scenario
        self.refs = tuple(refs)     # further objects whose counts are tracked
        self.generic = generic      # call as f(*args, **kwargs)
        self.planted = planted      # self-check: "blocks" / "refs" / "clean"

    @property
    def outcome(self):
        return self.raises.__name__ if self.raises else "value"


def binding_scenarios(func, one, two, kwname, badkw):
    """Argument errors common to every function: counts, keywords, a keyword
    name whose __eq__ raises, a non-str keyword name."""
    S = lambda *a, **k: Scenario(func, *a, **k)  # noqa: E731
    out = [
        S("no arguments", (), raises=TypeError, match="positional argument"),
        S("too many positional", (one,) * (4 if two else 2), raises=TypeError,
          match="positional argument"),
        S("unexpected keyword", (one,), {badkw: one}, raises=TypeError,
          match="unexpected keyword argument"),
        S("duplicate keyword", (one,), {kwname: one}, raises=TypeError,
          match="multiple values"),
        S("keyword name __eq__ raises", (), {EqRaises(kwname): one},
          raises=Boom, generic=True),
        S("non-str keyword name", (one,), {1: one}, raises=TypeError,
          match="keywords must be strings", generic=True),
    ]
    if two:
        out.append(S("only the second by keyword", (), {two: one}, raises=TypeError,
                     match="at least 1 positional argument"))
    return out


def normalize_term_scenarios(ctx):
    S = lambda *a, **k: Scenario("normalize_term", *a, **k)  # noqa: E731
    sub_returns = lambda value: types.SimpleNamespace(sub=lambda repl, s: value)  # noqa: E731
    ud_category_raises = types.SimpleNamespace(normalize=unicodedata.normalize,
                                               category=boom)
    ud_normalize_int = types.SimpleNamespace(normalize=lambda form, s: 5,
                                             category=unicodedata.category)
    hangul = "".join(c for c in unicodedata.normalize("NFD", "\ud55c\uad6d")
                     if unicodedata.category(c) != "Mn")
    long_term = "  " + "Palavra-chave " * 150 + "ve\u00edculos?! "
    out = [
        S("table hit, accented", ("Autom\u00f3veis",), expect="automovel"),
        S("table hit, edge punctuation", ("Carros?",), expect="carro"),
        S("trimmed", ("  Gateway?  ",), expect="gateway"),
        S("accents removed", ("\u00bfQu\u00e9?",), expect="que"),
        S("rule oes", ("a\u00e7\u00f5es",), expect="acao"),
        S("rule as/os", ("gatos",), expect="gato"),
        S("rule ns", ("homens",), expect="homem"),
        S("no rule", ("projects",), expect="projects"),
        S("punctuation only", ("?!",), expect=""),
        S("empty", ("",), expect=""),
        S("lengthening lower-case", ("\u0130stanbul",), expect="istanbul"),
        S("hangul", ("\ud55c\uad6d",), expect=hangul),
        S("lone surrogate and astral", ("\ud800x\U0001f600y",)),
        S("long term", (long_term,)),
        S("by keyword", (), {"term": "Carros"}, expect="carro"),
        S("generic call", (), {"term": "Carros"}, expect="carro", generic=True),
        S("str-subclass keyword name", (), {StrSub("term"): "Carros"}, expect="carro",
          generic=True),
        S("table value None", ("carro",), expect=None,
          rebind={"IRREGULAR_PLURALS": {"carro": None}}),
        S("table from builtins", ("carros",), expect="carro",
          rebind={"IRREGULAR_PLURALS": DELETE}, bset={"IRREGULAR_PLURALS": {}}),
        S("term None", (None,), raises=TypeError, match="got NoneType"),
        S("term bytes", (b"carros",), raises=TypeError, match="got bytes"),
        S("term int", (5,), raises=TypeError, match="got int"),
        S("term str subclass", (StrSub("carros"),), raises=TypeError, match="PEP 484"),
        S("_EDGE_PUNCTUATION deleted", ("x",), raises=NameError,
          match="'_EDGE_PUNCTUATION'", rebind={"_EDGE_PUNCTUATION": DELETE}),
        S("unicodedata deleted", ("x",), raises=NameError, match="'unicodedata'",
          rebind={"unicodedata": DELETE}),
        S("IRREGULAR_PLURALS deleted", ("x",), raises=NameError,
          match="'IRREGULAR_PLURALS'", rebind={"IRREGULAR_PLURALS": DELETE}),
        S("sub returns int", ("x",), raises=TypeError, match="Expected str, got int",
          rebind={"_EDGE_PUNCTUATION": sub_returns(5)}),
        S("sub returns str subclass", ("x",), raises=TypeError,
          match="Expected str, got StrSub", rebind={"_EDGE_PUNCTUATION": sub_returns(StrSub("x"))}),
        S("sub returns None", ("x",), raises=TypeError,
          rebind={"_EDGE_PUNCTUATION": sub_returns(None)}),
        S("sub raises", ("x",), raises=Boom,
          rebind={"_EDGE_PUNCTUATION": types.SimpleNamespace(sub=boom)}),
        S("pattern without sub", ("x",), raises=AttributeError,
          rebind={"_EDGE_PUNCTUATION": object()}),
        S("category raises (genexpr)", ("caf\u00e9",), raises=Boom,
          rebind={"unicodedata": ud_category_raises}),
        S("normalize returns int", ("x",), raises=TypeError,
          rebind={"unicodedata": ud_normalize_int}),
        S("table value int", ("carro",), raises=TypeError, match="Expected str, got int",
          rebind={"IRREGULAR_PLURALS": {"carro": 5}}),
        S("table value str subclass", ("carro",), raises=TypeError,
          match="Expected str, got StrSub", rebind={"IRREGULAR_PLURALS": {"carro": StrSub("c")}}),
        S("table membership raises", ("carro",), raises=Boom,
          rebind={"IRREGULAR_PLURALS": ContainsRaises()}),
        S("table subscription KeyError", ("carro",), raises=KeyError,
          rebind={"IRREGULAR_PLURALS": AlwaysHasKeyError()}),
        S("table not a container", ("carro",), raises=TypeError,
          rebind={"IRREGULAR_PLURALS": 5}),
    ]
    return out + binding_scenarios("normalize_term", "x", None, "term", "word")


def normalize_items_scenarios(ctx):
    S = lambda *a, **k: Scenario("normalize_items", *a, **k)  # noqa: E731
    words = ["Carros", "Autom\u00f3veis", "ve\u00edculos", "homens", "?!", "", 3,
             "a\u00e7\u00f5es", "gatos", "projects", None] * 20

    def upper(term):
        return term.upper()

    def raise_on_boom(term):
        if term == "boom":
            raise Boom("boom")
        return term

    out = [
        S("main path", (["Carros", "carro", "Autom\u00f3veis", "Ve\u00edculos"],),
          expect={"carro", "automovel", "veiculo"}),
        S("empty list", ([],), expect=set()),
        S("blank and punctuation", (["", "   ", "?!", "..."],), expect=set()),
        S("non-text elements", ([3, None, [], "x"],), expect={"x"}),
        S("220 elements", (words,)),
        S("by keyword", (), {"items": ["Carros"]}, expect={"carro"}),
        S("generic call", (), {"items": ["Carros"]}, expect={"carro"}, generic=True),
        S("strip returns empty", ([StripsToNothing("x")],), expect=set()),
        S("normalize_term returns ''", (["a", "b"],), expect=set(),
          rebind={"normalize_term": lambda term: ""}),
        S("normalize_term rebound", (["a", "b"],), expect={"A", "B"},
          rebind={"normalize_term": upper}),
        S("normalize_term from builtins", (["a"],), expect={"A"},
          rebind={"normalize_term": DELETE}, bset={"normalize_term": upper}),
        S("items None", (None,), raises=TypeError, match="got NoneType"),
        S("items tuple", (("a",),), raises=TypeError, match="got tuple"),
        S("items dict", ({"a": 1},), raises=TypeError, match="got dict"),
        S("items list subclass", (type("L", (list,), {})(["a"]),), raises=TypeError,
          match="PEP 484"),
        S("element str subclass", (["carros", StrSub("x")],), raises=TypeError,
          match="PEP 484"),
        S("element strip raises", ([StripRaises("x")],), raises=Boom),
        S("element strip result truth raises", ([StripBoolRaises("x")],),
          raises=Boom),
        S("normalize_term deleted", (["x"],), raises=NameError, match="'normalize_term'",
          rebind={"normalize_term": DELETE}),
        S("normalize_term raises after some", (["a", "b", "boom"],), raises=Boom,
          rebind={"normalize_term": raise_on_boom}),
        S("normalize_term returns unhashable", (["x"],), raises=TypeError,
          match="unhashable", rebind={"normalize_term": lambda term: [term]}),
        S("key truth raises", (["x"],), raises=Boom,
          rebind={"normalize_term": lambda term: BoolRaises()}),
        S("normalize_term not callable", (["x"],), raises=TypeError,
          rebind={"normalize_term": 5}),
    ]
    return out + binding_scenarios("normalize_items", [], None, "items", "item")


def extract_concepts_scenarios(ctx):
    S = lambda *a, **k: Scenario("extract_concepts", *a, **k)  # noqa: E731
    doc = "What did we discuss about AI projects?"
    long_query = ("Quais s\u00e3o os ve\u00edculos da empresa? O que dissemos sobre "
                  "carros, a\u00e7\u00f5es e projetos de IA -- and the gateway! ") * 8

    def raise_on_boom(word):
        if word == "boom":
            raise Boom("boom")
        return word

    out = [
        S("docstring query", (doc,), expect=["what", "discuss", "about", "projects"]),
        S("min_length 1", (doc, 1),
          expect=["what", "we", "discuss", "about", "ai", "projects"]),
        S("table words", ("Autom\u00f3veis e carros?",), expect=["automovel", "carro"]),
        S("empty query", ("",), expect=[]),
        S("long query", (long_query,)),
        S("min_length True", ("a bb ccc", True), expect=["bb", "ccc"]),
        S("min_length 2.9", ("a bb ccc", 2.9), expect=["ccc"]),
        S("min_length -1", ("? ! ...", -1), expect=["", "", ""]),
        S("min_length huge", (doc, 10 ** 40), expect=[]),
        S("min_length __index__", ("a bb ccc dddd", IndexOnly(3)), expect=["dddd"]),
        S("by keyword", (), {"min_length": 3, "query": "a bb ccc dddd"}, expect=["dddd"]),
        S("generic call", (), {"query": "carros", "min_length": 0}, expect=["carro"],
          generic=True),
        S("STOP_WORDS from builtins", ("the cat",), expect=["the", "cat"],
          rebind={"STOP_WORDS": DELETE}, bset={"STOP_WORDS": set()}),
        S("STOP_WORDS rebound to a list", ("the cat",), expect=["the"],
          rebind={"STOP_WORDS": ["cat"]}),
        S("normalize_term rebound", ("Ab Cd Efg",), expect=["efg"],
          rebind={"normalize_term": str.lower}),
        S("query None", (None,), raises=TypeError, match="got NoneType"),
        S("query bytes", (b"q",), raises=TypeError, match="got bytes"),
        S("query str subclass", (StrSub("q"),), raises=TypeError, match="PEP 484"),
        S("min_length str", ("q", "3"), raises=TypeError, match="'min_length'"),
        S("min_length None", ("q", None), raises=TypeError, match="'min_length'"),
        S("min_length inf", ("a b", float("inf")), raises=OverflowError),
        S("min_length inf before query check", (None, float("inf")), raises=OverflowError),
        S("min_length nan", ("a b", float("nan")), raises=ValueError),
        S("min_length complex", ("a b", 1j), raises=TypeError),
        S("min_length __index__ raises", ("a b", IndexRaises()), raises=Boom),
        S("normalize_term deleted", ("word",), raises=NameError, match="'normalize_term'",
          rebind={"normalize_term": DELETE}),
        S("STOP_WORDS deleted", ("longword",), raises=NameError, match="'STOP_WORDS'",
          rebind={"STOP_WORDS": DELETE}),
        S("normalize_term returns int", ("word",), raises=TypeError,
          rebind={"normalize_term": lambda word: 5}),
        S("len raises", ("word",), raises=Boom,
          rebind={"normalize_term": lambda word: LenRaises()}),
        S("key unhashable", ("word",), raises=TypeError, match="unhashable",
          rebind={"normalize_term": lambda word: list(word)}),
        S("normalize_term raises after some", ("alpha beta boom",), raises=Boom,
          rebind={"normalize_term": raise_on_boom}),
        S("STOP_WORDS membership raises", ("longword",), raises=Boom,
          rebind={"STOP_WORDS": ContainsRaises()}),
        S("STOP_WORDS not a container", ("longword",), raises=TypeError,
          rebind={"STOP_WORDS": 5}),
    ]
    return out + binding_scenarios("extract_concepts", "q", "min_length", "query",
                                   "minimum")


def count_tokens_scenarios(ctx):
    S = lambda *a, **k: Scenario("count_tokens", *a, **k)  # noqa: E731
    long_text = ("Ol\u00e1, tudo bem? Vamos falar sobre o gateway e os carros. " * 12)
    estimate = {"_HAS_TIKTOKEN": False}
    out = []
    if ctx["tiktoken"]:
        out += [
            S("tiktoken gpt-4o", ("hello world",)),
            S("tiktoken gpt-4", ("hello world", "gpt-4")),
            S("tiktoken unknown model (KeyError fallback)", ("hello world", "no-such-model")),
            S("tiktoken long text", (long_text,)),
            S("tiktoken by keyword", (), {"text": "hello", "model": "gpt-4"}),
            S("tiktoken special token refused", ("<|endoftext|>",), raises=ValueError),
        ]
    out += [
        S("empty text", ("",), expect=0),
        S("estimate 4 chars", ("abcd",), expect=2, rebind=estimate),
        S("estimate 1000 chars", ("x" * 1000,), expect=251, rebind=estimate),
        S("estimate astral", ("\U0001f600" * 7, "any"), expect=2, rebind=estimate),
        S("estimate generic call", (), {"text": "abcd", "model": "m"}, expect=2,
          rebind=estimate, generic=True),
        S("_HAS_TIKTOKEN from builtins", ("abcd",), expect=2,
          rebind={"_HAS_TIKTOKEN": DELETE}, bset={"_HAS_TIKTOKEN": False}),
        S("fake encoder", ("abc",), expect=3, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(
                None, lambda m: StandInEncoder(result=[1, 2, 3]), with_get_encoding=False)}),
        S("fake KeyError fallback", ("abc",), expect=2, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(None, key_error,
                                          lambda name: StandInEncoder(result="ab"))}),
        S("text None", (None,), raises=TypeError, match="got NoneType"),
        S("text bytes", (b"abc",), raises=TypeError, match="got bytes"),
        S("text str subclass", (StrSub("abc"),), raises=TypeError, match="PEP 484"),
        S("model None", ("abc", None), raises=TypeError, match="'model'"),
        S("model str subclass", ("abc", StrSub("gpt-4o")), raises=TypeError, match="PEP 484"),
        S("_HAS_TIKTOKEN deleted", ("abc",), raises=NameError, match="'_HAS_TIKTOKEN'",
          rebind={"_HAS_TIKTOKEN": DELETE}),
        S("tiktoken deleted", ("abc",), raises=NameError, match="'tiktoken'",
          rebind={"_HAS_TIKTOKEN": True, "tiktoken": DELETE}),
        S("_HAS_TIKTOKEN truth raises", ("abc",), raises=Boom,
          rebind={"_HAS_TIKTOKEN": BoolRaises()}),
        S("encoding_for_model raises", ("abc",), raises=Boom, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(None, boom, boom)}),
        S("get_encoding raises after KeyError", ("abc",), raises=Boom, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(None, key_error, boom)}),
        S("no get_encoding after KeyError", ("abc",), raises=AttributeError, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(None, key_error, with_get_encoding=False)}),
        S("encode raises", ("abc",), raises=Boom, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(
                None, lambda m: types.SimpleNamespace(encode=boom), with_get_encoding=False)}),
        S("encode result without len", ("abc",), raises=TypeError, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(
                None, lambda m: StandInEncoder(result=5), with_get_encoding=False)}),
        S("encoder without encode", ("abc",), raises=AttributeError, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(
                None, lambda m: object(), with_get_encoding=False)}),
        S("tiktoken not a module", ("abc",), raises=AttributeError,
          rebind={"_HAS_TIKTOKEN": True, "tiktoken": 5}),
    ]
    return out + binding_scenarios("count_tokens", "abc", "model", "text", "bogus")


def count_messages_tokens_scenarios(ctx):
    S = lambda *a, **k: Scenario("count_messages_tokens", *a, **k)  # noqa: E731
    chat = [{"role": "user", "content": "Ol\u00e1, tudo bem?"},
            {"role": "assistant", "content": "Tudo, e contigo? Falemos do gateway."}]
    many = [{"role": "user", "content": "mensagem n\u00famero %d" % i} for i in range(50)]
    estimate = {"_HAS_TIKTOKEN": False}
    out = []
    if ctx["tiktoken"]:
        out += [
            S("tiktoken chat", (chat,)),
            S("tiktoken unknown model", (chat, "no-such-model")),
            S("tiktoken 50 messages", (many,)),
            S("tiktoken special token refused", ([{"content": "<|endoftext|>"}],),
              raises=ValueError),
        ]
    out += [
        S("empty list", ([],), expect=0),
        S("no content", ([{}, {"role": "x"}],), expect=0),
        S("estimate", ([{"content": "abcd"}, {"content": "a"}],), expect=3, rebind=estimate),
        S("estimate 50 messages", (many,), rebind=estimate),
        S("object with get", ([Message("abcd"), {"content": "abcd"}],), expect=4,
          rebind=estimate),
        S("by keyword", (), {"messages": [{"content": "abcd"}], "model": "m"}, expect=2,
          rebind=estimate),
        S("generic call", (), {"messages": [{"content": "abcd"}]}, expect=2,
          rebind=estimate, generic=True),
        S("float totals", ([{"content": "a"}] * 3,), expect=4,
          rebind={"count_tokens": lambda text, model: 1.5}),
        S("Fraction total", ([{"content": "a"}],), expect=3,
          rebind={"count_tokens": lambda text, model: fractions.Fraction(7, 2)}),
        S("count_tokens from builtins", ([{"content": "a"}],), expect=1,
          rebind={"count_tokens": DELETE}, bset={"count_tokens": lambda t, m: 1}),
        S("messages None", (None,), raises=TypeError, match="got NoneType"),
        S("messages tuple", (({"content": "a"},),), raises=TypeError, match="got tuple"),
        S("messages list subclass", (type("L", (list,), {})(),), raises=TypeError,
          match="PEP 484"),
        S("model None", ([], None), raises=TypeError, match="'model'"),
        S("model str subclass", ([], StrSub("m")), raises=TypeError, match="PEP 484"),
        S("element str", (["hello"],), raises=AttributeError),
        S("element None", ([None],), raises=AttributeError),
        S("content None", ([{"content": None}],), raises=TypeError, match="'text'"),
        S("content list of parts", ([{"content": [{"type": "text", "text": "hi"}]}],),
          raises=TypeError, match="'text'"),
        S("content str subclass", ([{"content": StrSub("hi")}],), raises=TypeError,
          match="PEP 484"),
        S("get raises", ([GetRaises()],), raises=Boom),
        S("get not callable", ([GetNotCallable()],), raises=TypeError),
        S("get takes one argument", ([GetOneArg()],), raises=TypeError),
        S("fails after two messages", ([{"content": "a"}, {"content": "b"}, "oops"],),
          raises=AttributeError, rebind=estimate),
        S("count_tokens deleted", ([{"content": "a"}],), raises=NameError,
          match="'count_tokens'", rebind={"count_tokens": DELETE}),
        S("count_tokens raises", ([{"content": "a"}],), raises=Boom,
          rebind={"count_tokens": boom}),
        S("count_tokens returns str", ([{"content": "a"}],), raises=TypeError,
          rebind={"count_tokens": lambda text, model: "1"}),
        S("total not a number", ([{"content": "a"}],), raises=TypeError,
          match="Expected int, got object",
          rebind={"count_tokens": lambda text, model: RAddObject()}),
    ]
    return out + binding_scenarios("count_messages_tokens", [], "model", "messages",
                                   "msgs")


def make_tree(root):
    """root/base/{sub/file, link_in -> sub, link_out -> ../outside},
    root/outside/secret, root/base2/f, root/baselink -> base."""
    base = os.path.join(root, "base")
    os.makedirs(os.path.join(base, "sub"))
    os.makedirs(os.path.join(root, "outside"))
    os.makedirs(os.path.join(root, "base2"))
    for name in ("base/sub/file", "outside/secret", "base2/f"):
        with open(os.path.join(root, name), "w") as f:
            f.write("x\n")
    os.symlink("sub", os.path.join(base, "link_in"))
    os.symlink(os.path.join("..", "outside"), os.path.join(base, "link_out"))
    os.symlink("base", os.path.join(root, "baselink"))
    return base


def validate_file_path_scenarios(ctx):
    S = lambda *a, **k: Scenario("validate_file_path", *a, **k)  # noqa: E731
    root = ctx["tree"]
    base = os.path.join(root, "base")
    inside = os.path.join(base, "sub", "file")
    link = os.path.join(root, "baselink")
    out = [
        S("inside base", (inside, base), expect=inside),
        S("base_dir None", (inside, None), expect=inside),
        S("no base", (inside,), expect=inside),
        S("through link inside", (os.path.join(base, "link_in", "file"), base),
          expect=inside),
        S("base is a link", (os.path.join(link, "sub", "file"), link), expect=inside),
        S("equal to base", (base + "/.", base + "/"), expect=base),
        S("missing file inside", (os.path.join(base, "no", "such"), base),
          expect=os.path.join(base, "no", "such")),
        S("relative a..b", ("a..b",), expect=os.path.realpath("a..b")),
        S("empty path", ("",), expect=os.path.realpath("")),
        S("backslashes are one component", ("x\\..\\y",),
          expect=os.path.realpath("x\\..\\y")),
        S("by keyword", (), {"base_dir": base, "path": inside}, expect=inside),
        S("generic call", (), {"path": inside, "base_dir": base}, expect=inside,
          generic=True),
        S("traversal", (os.path.join(base, "..", "outside", "secret"), base),
          raises=ValueError, match="Path traversal detected"),
        S("traversal '..'", ("..",), raises=ValueError, match="Path traversal detected"),
        S("traversal trailing", ("x/../",), raises=ValueError,
          match="Path traversal detected"),
        S("sibling sharing a prefix", (os.path.join(root, "base2", "f"), base),
          raises=ValueError, match="resolves outside allowed directory"),
        S("absolute outside", (os.path.join(root, "outside", "secret"), base),
          raises=ValueError, match="resolves outside allowed directory"),
        S("link pointing outside", (os.path.join(base, "link_out", "secret"), base),
          raises=ValueError, match="resolves outside allowed directory"),
        S("empty base is the cwd", (inside, ""), raises=ValueError,
          match="outside allowed directory ''"),
        S("NUL byte in path", (base + "/a\x00b", base), raises=ValueError,
          match="null byte"),
        S("NUL byte in base_dir", (inside, base + "\x00"), raises=ValueError,
          match="null byte"),
        S("path None", (None,), raises=TypeError, match="got NoneType"),
        S("path bytes", (inside.encode(),), raises=TypeError, match="got bytes"),
        S("path str subclass", (StrSub(inside),), raises=TypeError, match="PEP 484"),
        S("base_dir str subclass", (inside, StrSub(base)), raises=TypeError, match="PEP 484"),
        S("base_dir int", (inside, 5), raises=TypeError, match="'base_dir'"),
        S("os deleted", (inside,), raises=NameError, match="'os'",
          rebind={"os": DELETE}),
        S("realpath returns int", ("x",), raises=TypeError, match="Expected str, got int",
          rebind={"os": fake_os(lambda p: 5)}),
        S("realpath returns str subclass", ("x",), raises=TypeError,
          match="Expected str, got StrSub", rebind={"os": fake_os(lambda p: StrSub(p))}),
        S("realpath raises", ("x", "/"), raises=Boom,
          rebind={"os": fake_os(boom)}),
        S("no os.path.realpath", ("x",), raises=AttributeError,
          rebind={"os": fake_os()}),
        S("os.sep not a str", ("x",), raises=TypeError,
          rebind={"os": fake_os(os.path.realpath, sep=5)}),
    ]
    return out + binding_scenarios("validate_file_path", inside, "base_dir", "path",
                                   "base")


BUILDERS = {
    "normalize_term": normalize_term_scenarios,
    "normalize_items": normalize_items_scenarios,
    "extract_concepts": extract_concepts_scenarios,
    "count_tokens": count_tokens_scenarios,
    "count_messages_tokens": count_messages_tokens_scenarios,
    "validate_file_path": validate_file_path_scenarios,
}


# --------------------------------------------------------------------------
# Self-check: leaks planted on purpose
# --------------------------------------------------------------------------

KEPT = []   # what the planted leaks keep


def self_check_scenarios(ctx):
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]
    incref.restype = None

    def keep_argument(term):
        KEPT.append(term)
        return term

    def keep_new_object(term):
        KEPT.append(term + "!")
        return term

    def keep_exception(text, model):
        try:
            return ORIGINAL["count_tokens"](None)
        except TypeError:
            KEPT.append(sys.exc_info())
            return 0

    def add_reference(term):
        incref(term)
        return term

    def clean(term):
        return term + "!"

    checked = [0]

    def changes_after_warmup(term):
        # the checked call and the warm-up see the expected Boom,
        # the measured calls a KeyError: the loop must count every one
        checked[0] += 1
        if checked[0] <= 1 + WARMUP_CALLS:
            raise Boom("expected")
        raise KeyError(term)

    S = Scenario
    return [
        S("normalize_items", "planted: callback keeps its argument", (["leaky"],),
          rebind={"normalize_term": keep_argument}, planted="refs"),
        S("normalize_items", "planted: callback keeps a new object", (["leaky"],),
          rebind={"normalize_term": keep_new_object}, planted="blocks"),
        S("count_messages_tokens", "planted: callback keeps caught exceptions",
          ([{"content": "a"}],), rebind={"count_tokens": keep_exception},
          planted="blocks"),
        S("normalize_items", "planted: callback adds a reference only", (["leaky"],),
          rebind={"normalize_term": add_reference}, planted="refs"),
        S("normalize_items", "control: callback keeps nothing", (["clean"],),
          rebind={"normalize_term": clean}, planted="clean"),
        S("normalize_term", "planted: wrong exception type expected", (None,),
          raises=ValueError, planted="wrong"),
        S("normalize_items", "planted: outcome changes after the warm-up", (["x"],),
          raises=Boom, rebind={"normalize_term": changes_after_warmup},
          planted="wrong"),
    ]


# --------------------------------------------------------------------------
# Measurement
# --------------------------------------------------------------------------

_LOOP_TEMPLATE = """
def run_value(n, f, {params}):
    for _ in range(n):
        f({call})

def run_raises(n, f, exc, {params}):
    wrong = 0
    for _ in range(n):
        try:
            f({call})
        except exc as e:
            if e.__class__ is not exc:
                wrong += 1
        except Exception:
            wrong += 1
        else:
            wrong += 1
    return wrong
"""
_LOOPS = {}


def loops_for(sc):
    """The two loops for the scenario's call shape, compiled once per shape.
    An exception is bound only inside its except clause, which unbinds it on
    exit, so no traceback (and none of the frames it holds) outlives the
    iteration that raised it."""
    if sc.generic:
        shape = ("generic",)
        params, call = "pos, kw", "*pos, **kw"
    else:
        shape = (len(sc.args), tuple(sc.kwargs))
        names = [f"a{i}" for i in range(len(sc.args))]
        kwvals = [f"k{i}" for i in range(len(sc.kwargs))]
        params = ", ".join(names + kwvals)
        call = ", ".join(names + [f"{k}={v}" for k, v in zip(sc.kwargs, kwvals)])
    if shape not in _LOOPS:
        ns = {}
        src = _LOOP_TEMPLATE.format(params=params, call=call)
        exec(compile(src, f"<leak loop {shape}>", "exec"), ns)
        _LOOPS[shape] = (ns["run_value"], ns["run_raises"])
    return _LOOPS[shape]


def loop_args(sc):
    if sc.generic:
        return (sc.args, sc.kwargs)
    return sc.args + tuple(sc.kwargs.values())


@contextlib.contextmanager
def rebound(changes, bchanges):
    """Apply module-global and builtins changes; restore both on exit, with the
    module namespace's insertion order."""
    if not changes and not bchanges:
        yield
        return
    saved = list(NS.items())
    bns = vars(builtins)
    bsaved = {k: bns.get(k, DELETE) for k in bchanges}
    try:
        for key, value in changes.items():
            if value is DELETE:
                NS.pop(key, None)
            else:
                NS[key] = value
        bns.update(bchanges)
        yield
    finally:
        for key, value in bsaved.items():
            if value is DELETE:
                bns.pop(key, None)
            else:
                bns[key] = value
        if [(k, id(v)) for k, v in NS.items()] != [(k, id(v)) for k, v in saved]:
            NS.clear()
            NS.update(saved)
        del saved


def _shared(obj):
    """Objects the interpreter shares everywhere: their counts move with any
    code, so they are not tracked."""
    if obj is None or obj is Ellipsis or obj is NotImplemented or type(obj) is bool:
        return True
    if type(obj) is int and -5 <= obj <= 256:
        return True
    if type(obj) in (str, bytes, tuple) and len(obj) <= 1:
        return True
    return False


def tracked_objects(sc):
    """(label, object) pairs whose reference counts must not change."""
    found, seen = [], set()

    def add(label, obj, depth=0):
        if _shared(obj) or id(obj) in seen:
            return
        seen.add(id(obj))
        found.append((label, obj))
        if type(obj).__flags__ & _HEAPTYPE:
            add(f"type({label})", type(obj), depth + 1)
        if depth >= 2:
            return
        if type(obj) in (list, tuple, set, frozenset):
            for i, item in enumerate(obj):
                add(f"{label}[{i}]", item, depth + 1)
        elif type(obj) is dict:
            for key, value in obj.items():
                add(f"{label}.key", key, depth + 1)
                add(f"{label}[{key!r}]", value, depth + 1)
        elif type(obj) is types.SimpleNamespace:
            for key, value in vars(obj).items():
                add(f"{label}.{key}", value, depth + 1)

    for name in FUNCTIONS:
        add(name, ORIGINAL[name])
    for name in TABLES:
        add(name, ORIG_TABLES[name])
    for i, arg in enumerate(sc.args):
        add(f"arg{i}", arg)
    for key, value in sc.kwargs.items():
        add(f"kwname {key!r}", key)
        add(f"kw {key!r}", value)
    for key, value in sc.rebind.items():
        if value is not DELETE:
            add(f"rebound {key}", value)
    for key, value in sc.bset.items():
        add(f"builtins.{key}", value)
    for i, ref in enumerate(sc.refs):
        add(f"ref{i}", ref)
    add("Boom", Boom)
    for key, value in NS.items():
        add(f"module.{key}", value)
    del add   # the closure refers to itself: unbind it, or `found` lives on in a cycle
    return found


def check_once(fn, sc):
    """One call; returns a description of a wrong outcome, or None."""
    try:
        value = fn(*sc.args, **sc.kwargs)
    except Exception as exc:  # noqa: BLE001 - compared with the expected outcome
        if sc.raises is None:
            return f"raised {type(exc).__name__}: {exc}"
        if type(exc) is not sc.raises:
            return f"raised {type(exc).__name__}: {exc}, expected {sc.raises.__name__}"
        if sc.match is not None and sc.match not in str(exc):
            return f"message {str(exc)!r} lacks {sc.match!r}"
        return None
    if sc.raises is not None:
        return f"returned {value!r}, expected {sc.raises.__name__}"
    if sc.expect is not UNSET and (type(value) is not type(sc.expect) or value != sc.expect):
        return f"returned {value!r}, expected {sc.expect!r}"
    return None


def measure(sc, n, warm):
    fn = ORIGINAL[sc.func]
    run_value, run_raises = loops_for(sc)
    args = loop_args(sc)
    result = {"function": sc.func, "scenario": sc.name, "outcome": sc.outcome,
              "calls": n, "warmup": warm, "wrong": 0, "problem": None}
    with rebound(sc.rebind, sc.bset):
        problem = check_once(fn, sc)
        if problem is None:
            try:
                if sc.raises is None:
                    run_value(warm, fn, *args)
                    wrong = 0
                else:
                    wrong = run_raises(warm, fn, sc.raises, *args)
            except Exception as exc:  # noqa: BLE001 - reported as a wrong outcome
                problem = f"warm-up raised {type(exc).__name__}: {exc}"
            else:
                if wrong:
                    problem = f"{wrong} of {warm} warm-up calls had a wrong outcome"
        if problem is not None:
            result.update(wrong=1, problem=problem, calls=0, blocks=0, refs={},
                          leak=False)
            return result
        pairs = tracked_objects(sc)
        labels = [label for label, _ in pairs]
        objects = [obj for _, obj in pairs]
        del pairs
        before = [sys.getrefcount(obj) for obj in objects]
        gc.collect()
        blocks0 = sys.getallocatedblocks()
        try:
            if sc.raises is None:
                run_value(n, fn, *args)
                wrong = 0
            else:
                wrong = run_raises(n, fn, sc.raises, *args)
        except Exception as exc:  # noqa: BLE001 - reported as a wrong outcome
            wrong = n
            problem = f"raised {type(exc).__name__}: {exc}"
        gc.collect()
        blocks1 = sys.getallocatedblocks()
        after = [sys.getrefcount(obj) for obj in objects]
    deltas = {label: a - b for label, a, b in zip(labels, after, before) if a != b}
    result.update(blocks=blocks1 - blocks0, refs=deltas, wrong=wrong,
                  tracked=len(objects))
    if wrong and problem is None:
        problem = f"{wrong} of {n} calls had a wrong outcome"
    result["problem"] = problem
    result["leak"] = result["blocks"] > SLACK_BLOCKS or bool(deltas)
    return result


def maxrss_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def rss_kib():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    except (OSError, ValueError):
        return -1


def split_calls(total, count):
    each, extra = divmod(total, count)
    return [each + (1 if i < extra else 0) for i in range(count)]


def fmt_refs(deltas, limit=3):
    if not deltas:
        return "0"
    items = sorted(deltas.items(), key=lambda kv: -abs(kv[1]))
    text = ", ".join(f"{k} {v:+,}" for k, v in items[:limit])
    if len(items) > limit:
        text += f", +{len(items) - limit} more"
    return text


def status(r):
    if r["problem"]:
        return "WRONG"
    return "LEAK" if r["leak"] else "ok"


def print_table(title, results, seconds, rss):
    calls = sum(r["calls"] for r in results)
    warm = sum(r["warmup"] for r in results)
    print(f"\n{title}: {calls:,} calls in {len(results)} scenarios "
          f"(+{warm:,} warm-up), {seconds:.1f} s")
    width = max(len(r["scenario"]) for r in results)
    print(f"  {'scenario':<{width}}  {'outcome':<15} {'calls':>9} {'blocks':>7}  "
          f"{'status':<6} refcount deltas")
    for r in results:
        print(f"  {r['scenario']:<{width}}  {r['outcome']:<15} {r['calls']:>9,} "
              f"{r['blocks']:>+7,}  {status(r):<6} {fmt_refs(r['refs'])}")
        if r["problem"]:
            print(f"  {'':<{width}}  !! {r['problem']}")
    total_blocks = sum(r["blocks"] for r in results)
    nonzero = sum(1 for r in results if r["refs"])
    print(f"  {'total':<{width}}  {'':<15} {calls:>9,} {total_blocks:>+7,}  "
          f"{'':<6} {nonzero} scenarios with refcount deltas")
    print(f"  RSS: max {rss[0]:,} -> {rss[1]:,} KiB, current {rss[2]:,} -> {rss[3]:,} KiB")


def run_group(title, scenarios, total_calls):
    counts = split_calls(total_calls, len(scenarios))
    rss0 = (maxrss_kib(), rss_kib())
    start = time.perf_counter()
    results = []
    for sc, n in zip(scenarios, counts):
        warm = WARMUP_CALLS
        results.append(measure(sc, n, warm))
    seconds = time.perf_counter() - start
    rss = (rss0[0], maxrss_kib(), rss0[1], rss_kib())
    print_table(title, results, seconds, rss)
    return {"calls": sum(r["calls"] for r in results), "seconds": round(seconds, 3),
            "blocks_delta": sum(r["blocks"] for r in results),
            "maxrss_kib": [rss[0], rss[1]], "rss_kib": [rss[2], rss[3]],
            "scenarios": results}


def namespace_state():
    return ([(k, id(v)) for k, v in NS.items()],
            sorted(NS["STOP_WORDS"]) if type(NS.get("STOP_WORDS")) is set else None,
            list(NS["IRREGULAR_PLURALS"].items())
            if type(NS.get("IRREGULAR_PLURALS")) is dict else None)


def _blocks_around(run, *args):
    gc.collect()
    blocks0 = sys.getallocatedblocks()
    run(*args)
    gc.collect()
    return sys.getallocatedblocks() - blocks0


def calibrate():
    """The harness alone: a Python no-op and a Python raiser, measured as the
    scenarios are, show what the measurement itself leaves (+1: the int of
    the first reading, alive at the second)."""
    out = {}
    for label, fn, exc in (("value", lambda x: None, None), ("raises", boom, Boom)):
        run_value, run_raises = loops_for(Scenario("normalize_term", label, ("abc",)))
        if exc is None:
            run_value(WARMUP_CALLS, fn, "abc")
            out[label] = _blocks_around(run_value, 20_000, fn, "abc")
        else:
            run_raises(WARMUP_CALLS, fn, exc, "abc")
            out[label] = _blocks_around(run_raises, 20_000, fn, exc, "abc")
    return out


def main(argv=None):
    global ORIG_TABLES
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=None,
                        help=f"calls per function (default {DEFAULT_CALLS:,}; "
                             f"--quick: {QUICK_CALLS:,})")
    parser.add_argument("--quick", action="store_true", help="a small run")
    parser.add_argument("--json", metavar="FILE", help="write the results here")
    parser.add_argument("--only", action="append", choices=FUNCTIONS,
                        help="check only this function (repeatable)")
    parser.add_argument("--self-check", action="store_true",
                        help="run planted leaks; exit 0 only if all are reported")
    opts = parser.parse_args(argv)
    total = opts.calls if opts.calls is not None else (
        QUICK_CALLS if opts.quick or opts.self_check else DEFAULT_CALLS)
    if total < 1:
        parser.error("--calls must be at least 1")

    if sys.getallocatedblocks() == 0:
        print("leaks: sys.getallocatedblocks() reports 0 (PYTHONMALLOC=malloc?); "
              "block counts are not available", file=sys.stderr)
        return 2

    ORIG_TABLES = {name: NS[name] for name in TABLES}
    has_tiktoken = bool(NS.get("_HAS_TIKTOKEN"))
    notes = []
    if has_tiktoken and not os.environ.get("TIKTOKEN_CACHE_DIR"):
        notes.append("TIKTOKEN_CACHE_DIR is not set: the scenarios with the real "
                     "tokenizer are skipped (it would try to download its encodings)")
        has_tiktoken = False
    elif not has_tiktoken:
        notes.append("tiktoken was not importable: the real-tokenizer scenarios are skipped")

    print(f"leaks: Python {sys.version.split()[0]}, {mod.__file__}")
    print(f"leaks: tiktoken {'real path included' if has_tiktoken else 'skipped'}; "
          f"leak = blocks delta > {SLACK_BLOCKS} or any refcount delta")
    cal = calibrate()
    print(f"leaks: harness alone (20,000 Python calls): blocks {cal['value']:+d} "
          f"(returning), {cal['raises']:+d} (raising)")
    for note in notes:
        print(f"leaks: note: {note}")

    if has_tiktoken:
        # tiktoken imports modules and loads its encodings on first use; do that
        # now so the whole-run comparison below sees only what the calls did
        for model in ("gpt-4o", "gpt-4", "no-such-model"):
            ORIGINAL["count_tokens"]("warm", model)
    state0 = namespace_state()
    counts0 = {k: sys.getrefcount(v) for k, v in list(NS.items()) if not _shared(v)}
    report = {"python": sys.version, "module": mod.__file__.encode().decode(), "slack_blocks": SLACK_BLOCKS,
              "calls_per_function": total, "calibration": cal, "notes": notes,
              "functions": {}}
    start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="norquill-leaks-") as tmp:
        ctx = {"tiktoken": has_tiktoken, "tree": os.path.realpath(tmp)}
        make_tree(ctx["tree"])
        if opts.self_check:
            scenarios = self_check_scenarios(ctx)
            report["functions"]["self-check"] = run_group(
                "self-check", scenarios, total)
        else:
            for name in FUNCTIONS:
                if opts.only and name not in opts.only:
                    continue
                report["functions"][name] = run_group(
                    name, BUILDERS[name](ctx), total)
    seconds = time.perf_counter() - start
    KEPT.clear()

    gc.collect()
    state1 = namespace_state()
    counts1 = {k: sys.getrefcount(v) for k, v in list(NS.items()) if not _shared(v)}
    restored = state0 == state1
    drift = {k: counts1.get(k, 0) - c for k, c in counts0.items() if counts1.get(k) != c}
    results = [r for g in report["functions"].values() for r in g["scenarios"]]
    calls = sum(r["calls"] for r in results)
    report.update(seconds=round(seconds, 3), namespace_restored=restored,
                  module_refcount_drift=drift, calls=calls)
    print(f"\nleaks: module namespace {'restored' if restored else 'NOT restored'}; "
          f"refcounts of module values over the whole run: {fmt_refs(drift, 20)}")

    if opts.self_check:
        planted = list(zip(scenarios, results))
        missed = []
        for sc, r in planted:
            caught = {"refs": bool(r["refs"]), "blocks": r["blocks"] > SLACK_BLOCKS,
                      "clean": not r["leak"] and not r["problem"],
                      "wrong": bool(r["problem"])}[sc.planted]
            if not caught:
                missed.append(r["scenario"])
        report["self_check_missed"] = missed
        ok = not missed and restored
        print(f"leaks: self-check: {len(planted) - len(missed)}/{len(planted)} planted "
              f"outcomes reported as expected"
              + (f"; MISSED: {', '.join(missed)}" if missed else "")
              + f" ({seconds:.1f} s)")
        write_json(opts.json, report)
        return 0 if ok else 1

    leaks = sum(1 for r in results if r.get("leak"))
    wrong = sum(1 for r in results if r["problem"])
    report.update(leaks=leaks, wrong_outcomes=wrong)
    print(f"leaks: {len(report['functions'])} functions, {calls:,} calls, {leaks} leaks"
          f", {wrong} wrong outcomes, {seconds:.1f} s")
    write_json(opts.json, report)
    return 0 if not leaks and not wrong and restored and not drift else 1


def write_json(path, report):
    if not path:
        return
    with open(path, "w") as f:
        json.dump(report, f, indent=1, default=repr)
        f.write("\n")


ORIG_TABLES = {}

if __name__ == "__main__":
    sys.exit(main())
