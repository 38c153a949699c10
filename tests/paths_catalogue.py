"""Every path of every function of norquill.utils.text, in one table.

Three checks walk the same paths, each for its own kind of fault:

* tests/test_nomemory.py makes the n-th allocation of each call fail;
* tools/smoke.py compares every outcome with tests/model.py (under
  valgrind memcheck with ``make valgrind``);
* tools/leaks.py makes a million calls and counts blocks and refcounts.

A new code path is added here once, and all three see it.

Each entry (``Path``) is a named call of one module function: its
arguments, the module globals rebound or deleted (``rebind``; ``DELETE``
removes the name), the names set in builtins (``bset``), the working
directory (``cwd``), and where the expected outcome comes from:

* by default the model: the same call of tests/model.py with the same
  globals (``model_args`` when the binding layer converts an argument that
  the model takes already converted);
* ``expect=value``: exactly that value, of that exact type;
* ``raises=Type``: that exception type, with ``message`` as its whole
  message or ``match`` contained in it when given.

Calls must be repeatable a million times with the same outcome: stand-ins
raise a new exception on every call (a re-raised instance would grow its
traceback), and nothing keeps what it is given.  ``generic`` marks a call
that tools/leaks.py makes through f(*args, **kwargs) instead of its plain
call shape; ``long`` marks long inputs (tools/smoke.py runs them once).
"""

import builtins
import contextlib
import fractions
import functools
import os
import re
import types
import unicodedata

import model
from outcomes import UNHASHABLE_LIST_IN_SET
from standins import (
    BoolRaises,
    Boom,
    ContainsRaises,
    GetNotCallable,
    GetOneArg,
    GetRaises,
    IndexOnly,
    IndexRaises,
    KeyErrorSub,
    LenRaises,
    ListSub,
    Message,
    StandInEncoder,
    StandInTiktoken,
    StripRaises,
    StripsToNothing,
    StrSub,
    scripted_tiktoken,
)

FUNCTIONS = ("normalize_term", "normalize_items", "extract_concepts",
             "count_tokens", "count_messages_tokens", "validate_file_path")
DELETE = model.UNBOUND
MODEL = object()
NOTE = model.SUBCLASS_NOTE


# --------------------------------------------------------------------------
# Entries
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


class Path:
    __slots__ = ("func", "name", "args", "kwargs", "expect", "raises", "message", "match",
                 "rebind", "bset", "model_args", "generic", "cwd", "long")

    def __init__(self, func, name, args=(), kwargs=None, *, expect=MODEL, raises=None,
                 message=None, match=None, rebind=None, bset=None, model_args=None,
                 generic=False, cwd=None, long=False):
        self.func, self.name = func, name
        self.args = fresh(tuple(args))
        self.kwargs = {k: fresh(v) for k, v in (kwargs or {}).items()}
        self.expect, self.raises, self.message, self.match = expect, raises, message, match
        self.rebind = dict(rebind or {})
        self.bset = dict(bset or {})
        self.model_args = model_args
        self.generic, self.cwd, self.long = generic, cwd, long

    @property
    def label(self):
        return f"{self.func}: {self.name}"

    def call(self, m):
        """The call of the module function, as a thunk."""
        fn, args, kwargs = getattr(m, self.func), self.args, self.kwargs
        return lambda: fn(*args, **kwargs)

    def __repr__(self):
        return f"Path({self.label!r})"


# The module globals that the model takes as keyword overrides, per function.
_OVERRIDE = {"_EDGE_PUNCTUATION": "edge_punctuation", "unicodedata": "unicodedata_module",
             "IRREGULAR_PLURALS": "irregular_plurals", "normalize_term": "normalize_term",
             "STOP_WORDS": "stop_words", "_HAS_TIKTOKEN": "has_tiktoken",
             "tiktoken": "tiktoken", "count_tokens": "count_tokens", "os": "os_module"}
_TAKES = {
    "normalize_term": ("edge_punctuation", "unicodedata_module", "irregular_plurals"),
    "normalize_items": ("normalize_term",),
    "extract_concepts": ("normalize_term", "stop_words"),
    "count_tokens": ("has_tiktoken", "tiktoken"),
    "count_messages_tokens": ("count_tokens", "has_tiktoken", "tiktoken"),
    "validate_file_path": ("os_module",),
}


def model_overrides(path):
    """The model's keyword overrides for the globals the entry changes: a
    deleted global is the builtins' value when bset gives one, else unbound."""
    given = {}
    for name, value in path.rebind.items():
        if value is DELETE and name in path.bset:
            value = path.bset[name]
        given[_OVERRIDE[name]] = value
    takes = _TAKES[path.func]
    out = {k: v for k, v in given.items() if k in takes}
    term_globals = {k: v for k, v in given.items() if k in _TAKES["normalize_term"]}
    if "normalize_term" in takes and "normalize_term" not in out and term_globals:
        out["normalize_term"] = functools.partial(model.normalize_term, **term_globals)
    return out


def expected(path):
    """("value", v) or ("raises", type, message or None, match or None).
    The model is called now: call it where the entry's globals and working
    directory are in force (paths resolve against the current directory)."""
    if path.raises is not None:
        return ("raises", path.raises, path.message, path.match)
    if path.expect is not MODEL:
        return ("value", path.expect)
    args = path.args if path.model_args is None else path.model_args
    try:
        value = getattr(model, path.func)(*args, **path.kwargs, **model_overrides(path))
    except Exception as exc:  # noqa: BLE001 - every exception is an outcome here
        return ("raises", type(exc), str(exc), None)
    return ("value", value)


def nul_byte_message():
    """What the interpreter's own realpath says of a NUL byte: the message
    changed in 3.13."""
    try:
        os.path.realpath("a\x00b")
    except ValueError as exc:
        return str(exc)
    raise AssertionError("realpath accepted a NUL byte")


def agrees(outcome, value=None, exc=None):
    """Whether a value or an exception is the expected outcome."""
    if outcome[0] == "value":
        return exc is None and type(value) is type(outcome[1]) and value == outcome[1]
    _, kind, message, match = outcome
    if exc is None or type(exc) is not kind:
        return False
    return ((message is None or str(exc) == message)
            and (match is None or match in str(exc)))


def describe(outcome):
    if outcome[0] == "value":
        return f"{outcome[1]!r:.200}"
    _, kind, message, match = outcome
    return f"{kind.__name__}({message if message is not None else match or ''!r:.200})"


def applied(m, path):
    """The entry's globals, builtins and working directory in force (a
    context manager); see rebound()."""
    return rebound(m, path.rebind, path.bset, path.cwd)


@contextlib.contextmanager
def rebound(m, rebind=None, bset=None, cwd=None):
    """Module globals rebound (DELETE: deleted), builtins set and the working
    directory changed; on exit the module namespace (insertion order
    included), builtins and the working directory are as before."""
    ns, bns = vars(m), vars(builtins)
    rebind, bset = rebind or {}, bset or {}
    if not rebind and not bset and cwd is None:
        yield
        return
    saved = list(ns.items())
    bsaved = {k: bns.get(k, DELETE) for k in bset}
    previous = os.getcwd() if cwd is not None else None
    try:
        for key, value in rebind.items():
            if value is DELETE:
                ns.pop(key, None)
            else:
                ns[key] = value
        bns.update(bset)
        if cwd is not None:
            os.chdir(cwd)
        yield
    finally:
        if previous is not None:
            os.chdir(previous)
        for key, value in bsaved.items():
            if value is DELETE:
                bns.pop(key, None)
            else:
                bns[key] = value
        if [(k, id(v)) for k, v in ns.items()] != [(k, id(v)) for k, v in saved]:
            ns.clear()
            ns.update(saved)
        del saved


# --------------------------------------------------------------------------
# Stand-ins that only these paths use
# --------------------------------------------------------------------------

def boom(*_args, **_kwargs):
    raise Boom("boom")


def raising(message):
    """A callback that raises a new Boom(message) on every call."""
    def callback(*_args, **_kwargs):
        raise Boom(message)
    return callback


def key_error(*_args):
    raise KeyErrorSub("unknown model")


def new_key_error(*_args):
    raise KeyError("m")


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


class EqualKeyword(str):
    """A keyword name of a str subclass: compared with ==."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class RAddObject:
    """0 + RAddObject() gives a plain object: the int return check refuses it."""

    def __radd__(self, other):
        return object()


class FloatLike:
    def __float__(self):
        return 3.5


class Sub:
    """A stand-in _EDGE_PUNCTUATION whose sub returns `result` (a callable:
    raises what it raises)."""

    def __init__(self, result):
        self.result = result

    def sub(self, repl, text):
        return self.result() if callable(self.result) else self.result


class Table:
    """A mapping that is not a dict; membership may raise Boom(message)."""

    def __init__(self, data, contains_error=None):
        self.data, self.contains_error = data, contains_error

    def __contains__(self, key):
        if self.contains_error:
            raise Boom(self.contains_error)
        return key in self.data

    def __getitem__(self, key):
        return self.data[key]


def fake_os(realpath=None, sep="/"):
    path = types.SimpleNamespace()
    if realpath is not None:
        path.realpath = realpath
    return types.SimpleNamespace(sep=sep, path=path)


def _int_error(value):
    """The message of int(value)'s TypeError: the conversion of min_length
    raises the interpreter's own."""
    try:
        int(value)
    except TypeError as exc:
        return str(exc)
    raise AssertionError(f"int({value!r}) succeeded")


def halves(text, model_name):
    return len(text) / 2


# --------------------------------------------------------------------------
# Inputs checked against the model
# --------------------------------------------------------------------------

TERMS = [
    "gateway", "  Gateway?  ", "Carros?", "CARROS", "Automóveis", "VEÍCULOS", "Veículos",
    "homens", "sons", "Hífens", "ns", "ações", "caminhões", "does", "oes", "gatos", "casas",
    "ÁGUAS", "gás", "menos", "os", "as", "s", "discuss", "projects", "pais", "mães",
    "", "   ", "?!", "...", "—", "(beta)", "#hashtag", "_foo_", "a.b.", "well-known",
    "foo bar?", "¿Qué?", "İstanbul", "Straße", "ﬁnal", "한국", "cafe\u0301", "café",
    "ΣΑΣ", "ΟΔΟΣ", "ǅemal", "\U0001d400bc", "\U0001F600 emoji \U0001F600",
    "\ud800", "\ud800x", "x\udfff", "\udcff\udcfe", "a\ud83d\ude00b",
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f\x85\xa0\u2028\u3000 Carros \u3000",
    "A" * 64 + "OES", "ÇÃO" * 50 + "ns", "a" + "\u0301" * 300 + "s", "Ã" * 200 + "os",
]

LONG_TERMS = [
    "é" * 5000 + "s",
    " " * 3000 + "Carros" + "?" * 3000,
    "a" + "\u0301" * 2000 + "os",
    ("Automóveis e carros " * 300).strip(),
    "\U00010400" * 2000 + "oes",
    "\ud800" * 1000 + "x" + "\udfff" * 1000,
]

ITEMS = [
    [], ["Carros", "carro", "Automóveis", "Veículos"],
    ["", "   ", "?!", "...", 3, None, [], 2.5, b"bytes", StripsToNothing("Carros")],
    ["ações", "ações", "Hífens", "gatos", "gato", "한국", "x\ud800", "\U0001d400"],
    ["\ud800", "x\udfff", "gatos", "gato"],
    ["Palavra%d" % i for i in range(300)] + ["é%dos" % i for i in range(100)],
    TERMS,
]

QUERIES = [
    "What did we discuss about AI projects?", "Automóveis e carros?",
    "carros carro CARROS!", "", "   \t\n ", "does menos mas has", "as os ja já e",
    "? ! ...", "Quais são os veículos da empresa?", "İSTANBUL ΟΔΟΣ Straße",
    "ΟΔΟΣ ΣΑΣ İstanbul Straße", "x\ud800y \udfff ok words", "x\ud800yz \U0001d400bcd",
    "\U0001F600\U0001F600\U0001F600 emoji", " ".join("Palavra%d" % i for i in range(200)),
]

LONG_QUERIES = [
    " ".join(["veículos", "the", "ações", "??", "homens"] * 400),
    "palavra " * 2000,
]

TEXTS = [
    "", "a", "abc", "abcd", "abcdefg", "abcdefgh", "x" * 100, " ", "ãã", "ããã", "a\u0303a\u0303",
    "hello world", "<|endoftext|> marker", "Olá, tudo bem? Ações e veículos.",
    "\ud800", "\ud800 lone", "tail \udfff", "\U0001F600" * 10, "한국어 텍스트", "x" * 1000,
]

LONG_TEXTS = ["word " * 4000, "é" * 10000, "\ud800" * 500]

MODELS = ["gpt-4o", "gpt-4", "gpt-3.5-turbo", "no-such-model", "", "\ud800"]

MESSAGE_LISTS = [
    [], [{"content": "abcd"}, {"content": "a"}], [{"role": "user"}, {}],
    [{"role": "user", "content": "abcd"}, {"content": "a"}],
    [{}, {"role": "system"}, {"content": ""}, {"content": "x" * 99}],
    [{"role": "user", "content": "seven c"}], [Message("hello world"), Message("")],
    [Message("abcdefg"), {"content": "ããã"}, Message("")],
    [{"content": "Palavra %d" % i} for i in range(60)],
    [{"content": t} for t in TEXTS],
]

BAD_MESSAGE_LISTS = [
    [{"content": None}], [{"content": ["part"]}], [{"content": ["a", "b"]}], [{"content": 3}],
    ["a string"], [None], [{"content": "abc"}, "not a mapping"],
    [{"content": StrSub("x")}], [types.SimpleNamespace(get=3)],
    [types.SimpleNamespace(get=lambda: "no arguments")],
    [{"content": "ok"}, {"content": None}],
]

PATHS = [
    ("/tmp/x",), ("/tmp/x", None), ("/tmp/x", "/tmp"), ("/tmp/./x/", "/tmp/"),
    ("a..b",), ("...",), ("",), ("/", "/"), ("/tmp", "/tmp"),
    ("../x",), ("x/../y", "/tmp"), ("/data/app2/f", "/data/app"), ("/etc/passwd", "/tmp"),
    ("/tmp/\ud800",), ("/tmp/é'\"\n%s%U", "/tmp/é"), ("/tmp/x\0",),
    ("/tmp/" + "d/" * 50 + "f", "/tmp"),
]


def make_tree(root):
    """root/base/{sub/file, sub/deep/, link_in -> sub, link_out -> ../outside,
    loop_a <-> loop_b}, root/outside/secret, root/base2/f, root/baselink -> base."""
    base = os.path.join(root, "base")
    os.makedirs(os.path.join(base, "sub", "deep"))
    os.makedirs(os.path.join(root, "outside"))
    os.makedirs(os.path.join(root, "base2"))
    for name in ("base/sub/file", "outside/secret", "base2/f"):
        with open(os.path.join(root, name), "w") as f:
            f.write("x\n")
    os.symlink("sub", os.path.join(base, "link_in"))
    os.symlink(os.path.join("..", "outside"), os.path.join(base, "link_out"))
    os.symlink("base", os.path.join(root, "baselink"))
    os.symlink("loop_b", os.path.join(base, "loop_a"))
    os.symlink("loop_a", os.path.join(base, "loop_b"))
    return base


# --------------------------------------------------------------------------
# The paths, per function
# --------------------------------------------------------------------------

def binding_paths(func, one, two, kwname, badkw):
    """Argument errors common to every function: counts, keywords, a keyword
    name whose __eq__ raises, a non-str keyword name."""
    P = functools.partial(Path, func)
    out = [
        P("no arguments", (), raises=TypeError, match="positional argument"),
        P("too many positional", (one,) * (4 if two else 2), raises=TypeError,
          match="positional argument"),
        P("unexpected keyword", (one,), {badkw: one}, raises=TypeError,
          match="unexpected keyword argument"),
        P("duplicate keyword", (one,), {kwname: one}, raises=TypeError,
          match="multiple values"),
        P("keyword name __eq__ raises", (), {EqRaises(kwname): one},
          raises=Boom, generic=True),
        P("non-str keyword name", (one,), {1: one}, raises=TypeError,
          message="keywords must be strings", generic=True),
    ]
    if two:
        out.append(P("only the second by keyword", (), {two: one}, raises=TypeError,
                     match="at least 1 positional argument"))
    return out


def show(value):
    """A short label for an input: its repr, cut, with its length."""
    text = repr(value)
    if len(text) <= 60:
        return text
    return f"{text[:40]}... (len {len(value)})" if hasattr(value, "__len__") else text[:60]


def type_error(param, expected, value):
    return dict(raises=TypeError, message=str(model.exact_type_error(param, expected, value)))


def normalize_term_paths(ctx):
    P = functools.partial(Path, "normalize_term")
    sub_returns = lambda value: types.SimpleNamespace(sub=lambda repl, s: value)  # noqa: E731
    ud_category_raises = types.SimpleNamespace(normalize=unicodedata.normalize,
                                               category=boom)
    ud_normalize_int = types.SimpleNamespace(normalize=lambda form, s: 5,
                                             category=unicodedata.category)
    hangul = "".join(c for c in unicodedata.normalize("NFD", "\ud55c\uad6d")
                     if unicodedata.category(c) != "Mn")
    long_term = "  " + "Palavra-chave " * 150 + "ve\u00edculos?! "
    out = [
        P("table hit, accented", ("Autom\u00f3veis",), expect="automovel"),
        P("table hit, edge punctuation", ("Carros?",), expect="carro"),
        P("trimmed", ("  Gateway?  ",), expect="gateway"),
        P("accents removed", ("\u00bfQu\u00e9?",), expect="que"),
        P("rule oes", ("a\u00e7\u00f5es",), expect="acao"),
        P("rule as/os", ("gatos",), expect="gato"),
        P("rule ns", ("homens",), expect="homem"),
        P("no rule", ("projects",), expect="projects"),
        P("punctuation only", ("?!",), expect=""),
        P("empty", ("",), expect=""),
        P("lengthening lower-case", ("\u0130stanbul",), expect="istanbul"),
        P("hangul", ("\ud55c\uad6d",), expect=hangul),
        P("lone surrogate and astral", ("\ud800x\U0001f600y",)),
        P("long term", (long_term,)),
        P("by keyword", (), {"term": "Carros"}, expect="carro"),
        P("generic call", (), {"term": "Carros"}, expect="carro", generic=True),
        P("str-subclass keyword name", (), {StrSub("term"): "Carros"}, expect="carro",
          generic=True),
        P("str-subclass keyword name compared with ==", (), {EqualKeyword("term"): "Gatos"},
          expect="gato", generic=True),
        P("table value None", ("carro",), expect=None,
          rebind={"IRREGULAR_PLURALS": {"carro": None}}),
        P("table from builtins", ("carros",), expect="carro",
          rebind={"IRREGULAR_PLURALS": DELETE}, bset={"IRREGULAR_PLURALS": {}}),
        P("unicodedata from builtins", ("Café",), expect="cafe",
          rebind={"unicodedata": DELETE}, bset={"unicodedata": unicodedata}),
        P("term None", (None,), **type_error("term", str, None)),
        P("term bytes", (b"carros",), raises=TypeError, match="got bytes"),
        P("term int", (5,), raises=TypeError, match="got int"),
        P("term str subclass", (StrSub("carros"),), **type_error("term", str, StrSub())),
        P("two positional", ("a", "b"), raises=TypeError,
          message="normalize_term() takes exactly 1 positional argument (2 given)"),
        P("surrogate in an unexpected keyword", (), {"t\ud800": 1}, raises=TypeError,
          message="normalize_term() got an unexpected keyword argument 't\ud800'"),
        P("_EDGE_PUNCTUATION deleted", ("x",), raises=NameError,
          match="'_EDGE_PUNCTUATION'", rebind={"_EDGE_PUNCTUATION": DELETE}),
        P("unicodedata deleted", ("x",), raises=NameError, match="'unicodedata'",
          rebind={"unicodedata": DELETE}),
        P("IRREGULAR_PLURALS deleted", ("x",), raises=NameError,
          match="'IRREGULAR_PLURALS'", rebind={"IRREGULAR_PLURALS": DELETE}),
        P("sub returns int", ("x",), raises=TypeError, match="Expected str, got int",
          rebind={"_EDGE_PUNCTUATION": sub_returns(5)}),
        P("sub returns str subclass", ("x",), raises=TypeError,
          match="Expected str, got StrSub",
          rebind={"_EDGE_PUNCTUATION": sub_returns(StrSub("x"))}),
        P("sub returns None", ("x",), raises=TypeError,
          rebind={"_EDGE_PUNCTUATION": sub_returns(None)}),
        P("sub raises", ("x",), raises=Boom,
          rebind={"_EDGE_PUNCTUATION": types.SimpleNamespace(sub=boom)}),
        P("pattern without sub", ("x",), raises=AttributeError,
          rebind={"_EDGE_PUNCTUATION": object()}),
        P("category raises (genexpr)", ("caf\u00e9",), raises=Boom,
          rebind={"unicodedata": ud_category_raises}),
        P("normalize returns int", ("x",), raises=TypeError,
          rebind={"unicodedata": ud_normalize_int}),
        P("table value int", ("carro",), raises=TypeError, match="Expected str, got int",
          rebind={"IRREGULAR_PLURALS": {"carro": 5}}),
        P("table value str subclass", ("carro",), raises=TypeError,
          match="Expected str, got StrSub",
          rebind={"IRREGULAR_PLURALS": {"carro": StrSub("c")}}),
        P("table membership raises", ("carro",), raises=Boom,
          rebind={"IRREGULAR_PLURALS": ContainsRaises()}),
        P("table subscription KeyError", ("carro",), raises=KeyError,
          rebind={"IRREGULAR_PLURALS": AlwaysHasKeyError()}),
        P("table not a container", ("carro",), raises=TypeError,
          rebind={"IRREGULAR_PLURALS": 5}),
    ]
    out += [P(f"term {show(t)}", (t,)) for t in TERMS]
    out += [P(f"long term {t[:12]!r}... ({len(t)})", (t,), long=True) for t in LONG_TERMS]

    # Rebound globals, each seen through a few terms.
    pattern = re.compile(r"(?:^[^\w]+|[^\w]+$)")  # same rule, another object
    ud = types.SimpleNamespace(normalize=unicodedata.normalize, category=unicodedata.category)
    ud_raising_category = types.SimpleNamespace(
        normalize=unicodedata.normalize,
        category=lambda c: raising("category")() if c == "z" else "Ll")
    ud_raising_normalize = types.SimpleNamespace(
        normalize=raising("normalize"), category=unicodedata.category)
    rebound = [
        ("sub returns 5", {"_EDGE_PUNCTUATION": Sub(5)}),
        ("sub returns None", {"_EDGE_PUNCTUATION": Sub(None)}),
        ("sub returns a str subclass", {"_EDGE_PUNCTUATION": Sub(StrSub("x"))}),
        ("sub raises", {"_EDGE_PUNCTUATION": Sub(raising("sub"))}),
        ("another pattern", {"_EDGE_PUNCTUATION": pattern}),
        ("_EDGE_PUNCTUATION deleted", {"_EDGE_PUNCTUATION": DELETE}),
        ("unicodedata deleted", {"unicodedata": DELETE}),
        ("unicodedata a namespace", {"unicodedata": ud}),
        ("category raises", {"unicodedata": ud_raising_category}),
        ("normalize raises", {"unicodedata": ud_raising_normalize}),
        ("table value int", {"IRREGULAR_PLURALS": {"gato": 3}}),
        ("table value None", {"IRREGULAR_PLURALS": {"gato": None}}),
        ("table value str subclass", {"IRREGULAR_PLURALS": {"gato": StrSub("g")}}),
        ("table not a dict", {"IRREGULAR_PLURALS": Table({"gato": "felino"})}),
        ("table not a dict, homens", {"IRREGULAR_PLURALS": Table({"homens": "HOMEM"})}),
        ("table membership raises", {"IRREGULAR_PLURALS": Table({}, "contains")}),
        ("table deleted", {"IRREGULAR_PLURALS": DELETE}),
        ("table a list", {"IRREGULAR_PLURALS": [1, 2]}),
        ("all three generic", {"_EDGE_PUNCTUATION": pattern, "unicodedata": ud,
                               "IRREGULAR_PLURALS": Table(dict(model.IRREGULAR_PLURALS,
                                                               homens="HOMEM"))}),
    ]
    for label, rebind in rebound:
        for term in ("Gato", "z", "Carros?", "", "ações", "homens", "  Automóveis?"):
            out.append(P(f"{label}: {term!r}", (term,), rebind=rebind))
    return out + binding_paths("normalize_term", "x", None, "term", "word")


def normalize_items_paths(ctx):
    P = functools.partial(Path, "normalize_items")
    words = ["Carros", "Autom\u00f3veis", "ve\u00edculos", "homens", "?!", "", 3,
             "a\u00e7\u00f5es", "gatos", "projects", None] * 20

    def upper(term):
        return term.upper()

    def raise_on_boom(term):
        if term == "boom":
            raise Boom("boom")
        return term

    out = [
        P("main path", (["Carros", "carro", "Autom\u00f3veis", "Ve\u00edculos"],),
          expect={"carro", "automovel", "veiculo"}),
        P("empty list", ([],), expect=set()),
        P("blank and punctuation", (["", "   ", "?!", "..."],), expect=set()),
        P("non-text elements", ([3, None, [], "x"],), expect={"x"}),
        P("220 elements", (words,)),
        P("by keyword", (), {"items": ["Carros"]}, expect={"carro"}),
        P("generic call", (), {"items": ["Carros"]}, expect={"carro"}, generic=True),
        P("strip returns empty", ([StripsToNothing("x")],), expect=set()),
        P("strip to nothing beside a term", ([StripsToNothing("Carros"), "gatos"],),
          expect={"gato"}),
        P("normalize_term returns ''", (["a", "b"],), expect=set(),
          rebind={"normalize_term": lambda term: ""}),
        P("normalize_term rebound", (["a", "b"],), expect={"A", "B"},
          rebind={"normalize_term": upper}),
        P("normalize_term from builtins", (["a"],), expect={"A"},
          rebind={"normalize_term": DELETE}, bset={"normalize_term": upper}),
        P("normalize_term is the model's (Python code)", (ITEMS[2],),
          rebind={"normalize_term": model.normalize_term}),
        P("normalize_term is the model's, table words", (ITEMS[3],),
          rebind={"normalize_term": model.normalize_term}),
        P("items None", (None,), **type_error("items", list, None)),
        P("items tuple", (("a",),), raises=TypeError, match="got tuple"),
        P("items dict", ({"a": 1},), raises=TypeError, match="got dict"),
        P("items list subclass", (ListSub(["a"]),), **type_error("items", list, ListSub())),
        P("two positional", ([], []), raises=TypeError,
          message="normalize_items() takes exactly 1 positional argument (2 given)"),
        P("unexpected keyword item", (), {"item": []}, raises=TypeError,
          message="normalize_items() got an unexpected keyword argument 'item'"),
        P("element str subclass", (["carros", StrSub("x")],),
          **type_error("term", str, StrSub())),
        P("element strip raises", ([StripRaises("x")],), raises=Boom, message="strip"),
        P("element strip result truth raises", ([StripBoolRaises("x")],),
          raises=Boom),
        P("normalize_term deleted", (["x"],), raises=NameError, match="'normalize_term'",
          rebind={"normalize_term": DELETE}),
        P("normalize_term deleted, blanks only", (["", "  "],), expect=set(),
          rebind={"normalize_term": DELETE}),
        P("normalize_term raises after some", (["a", "b", "boom"],), raises=Boom,
          rebind={"normalize_term": raise_on_boom}),
        P("normalize_term returns unhashable", (["x"],), raises=TypeError,
          message=UNHASHABLE_LIST_IN_SET, rebind={"normalize_term": lambda term: [term]}),
        P("key truth raises", (["x"],), raises=Boom,
          rebind={"normalize_term": lambda term: BoolRaises()}),
        P("normalize_term not callable", (["x"],), raises=TypeError,
          rebind={"normalize_term": 5}),
        # Long enough that keys wait before their add (a set of over a
        # thousand), and past the first signal check; blanks keep the count
        # of allocations within the sweep's reach.
        P("1500 distinct words", (["Palavra%dos" % i for i in range(1500)],)),
        P("distinct words across the first signal check, then others", (
            ["Palavra%dos" % i for i in range(1300)] + [""] * 2790
            + ["Outra%dos" % i for i in range(200)] + [3, StrSub("x"), "\u00e1rvores"],),
          **type_error("term", str, StrSub())),
    ]
    out += [P(f"items {i} (len {len(items)})", (items,)) for i, items in enumerate(ITEMS)]
    replacements = [("upper", upper), ("empty", lambda s: ""),
                    ("unhashable", lambda s: ["unhashable"]), ("raises", raising("nt")),
                    ("no truth", lambda s: BoolRaises()), ("int", lambda s: 12345)]
    for label, fn in replacements:
        out.append(P(f"normalize_term rebound: {label}", (["abc", "defg", 3],),
                     rebind={"normalize_term": fn}))
    return out + binding_paths("normalize_items", [], None, "items", "item")


def extract_concepts_paths(ctx):
    P = functools.partial(Path, "extract_concepts")
    doc = "What did we discuss about AI projects?"
    long_query = ("Quais s\u00e3o os ve\u00edculos da empresa? O que dissemos sobre "
                  "carros, a\u00e7\u00f5es e projetos de IA -- and the gateway! ") * 8

    def raise_on_boom(word):
        if word == "boom":
            raise Boom("boom")
        return word

    out = [
        P("docstring query", (doc,), expect=["what", "discuss", "about", "projects"]),
        P("min_length 1", (doc, 1),
          expect=["what", "we", "discuss", "about", "ai", "projects"]),
        P("table words", ("Autom\u00f3veis e carros?",), expect=["automovel", "carro"]),
        P("empty query", ("",), expect=[]),
        P("long query", (long_query,)),
        P("min_length True", ("a bb ccc", True), expect=["bb", "ccc"]),
        P("min_length 2.9", ("a bb ccc", 2.9), expect=["ccc"]),
        P("min_length -1", ("? ! ...", -1), expect=["", "", ""]),
        P("min_length huge", (doc, 10 ** 40), expect=[]),
        P("min_length __index__", ("a bb ccc dddd", IndexOnly(3)), expect=["dddd"]),
        P("by keyword", (), {"min_length": 3, "query": "a bb ccc dddd"}, expect=["dddd"]),
        P("generic call", (), {"query": "carros", "min_length": 0}, expect=["carro"],
          generic=True),
        P("STOP_WORDS from builtins", ("the cat",), expect=["the", "cat"],
          rebind={"STOP_WORDS": DELETE}, bset={"STOP_WORDS": set()}),
        P("STOP_WORDS from builtins, a word dropped", ("Carros and more words",),
          expect=["carro", "and", "words"],
          rebind={"STOP_WORDS": DELETE}, bset={"STOP_WORDS": {"more"}}),
        P("STOP_WORDS rebound to a list", ("the cat",), expect=["the"],
          rebind={"STOP_WORDS": ["cat"]}),
        P("normalize_term rebound", ("Ab Cd Efg",), expect=["efg"],
          rebind={"normalize_term": str.lower}),
        P("normalize_term deleted, empty query", ("",), expect=[],
          rebind={"normalize_term": DELETE}),
        P("query None", (None,), **type_error("query", str, None)),
        P("query int", (3,), **type_error("query", str, 3)),
        P("query bytes", (b"q",), raises=TypeError, match="got bytes"),
        P("query str subclass", (StrSub("q"),), **type_error("query", str, StrSub())),
        P("min_length str", ("q", "3"), raises=TypeError, message=(
            "Argument 'min_length' has incorrect type (expected int, got str)")),
        P("min_length None", ("q", None), raises=TypeError, message=(
            "Argument 'min_length' has incorrect type (expected int, got NoneType)")),
        P("min_length inf", ("a b", float("inf")), raises=OverflowError,
          message="cannot convert float infinity to integer"),
        P("min_length inf before query check", (None, float("inf")), raises=OverflowError),
        P("min_length nan", ("a b", float("nan")), raises=ValueError,
          message="cannot convert float NaN to integer"),
        P("min_length complex", ("a b", 1j), raises=TypeError),
        P("min_length __index__ raises", ("a b", IndexRaises()), raises=Boom,
          message="index"),
        P("min_length only, by keyword", (), {"min_length": 3}, raises=TypeError,
          message="extract_concepts() takes at least 1 positional argument (0 given)"),
        P("normalize_term deleted", ("word",), raises=NameError, match="'normalize_term'",
          rebind={"normalize_term": DELETE}),
        P("STOP_WORDS deleted", ("longword",), raises=NameError, match="'STOP_WORDS'",
          rebind={"STOP_WORDS": DELETE}),
        P("normalize_term returns int", ("word",), raises=TypeError,
          rebind={"normalize_term": lambda word: 5}),
        P("normalize_term returns an object without len", ("abc",),
          rebind={"normalize_term": lambda word: object()}),
        P("len raises", ("word",), raises=Boom,
          rebind={"normalize_term": lambda word: LenRaises()}),
        P("key unhashable", ("word",), raises=TypeError, message=UNHASHABLE_LIST_IN_SET,
          rebind={"normalize_term": lambda word: list(word)}),
        P("normalize_term raises after some", ("alpha beta boom",), raises=Boom,
          rebind={"normalize_term": raise_on_boom}),
        P("STOP_WORDS membership raises", ("longword",), raises=Boom,
          rebind={"STOP_WORDS": ContainsRaises()}),
        P("STOP_WORDS not a container", ("longword",), raises=TypeError,
          rebind={"STOP_WORDS": 5}),
    ]
    for query in QUERIES:
        for n in (2, 0, -1, 1, 5):
            out.append(P(f"query {show(query)}, {n}", (query, n)))
    out += [P(f"long query ({len(q)})", (q,), long=True) for q in LONG_QUERIES]
    out += [P("huge min_length", ("abc def ghi", 10 ** 30)),
            P("huge negative min_length", ("abc def ghi", -10 ** 30))]
    # min_length converted by the binding layer; the model takes the int.
    query = "Quais são os veículos da empresa?"
    for value, as_int in [(2.9, 2), (True, 1), (False, 0), (IndexOnly(1), 1), (-2.5, -2),
                          (-2.9, -2), (10 ** 40 * 1.0, 10 ** 40)]:
        out.append(P(f"converted min_length {show(value)}", (query, value),
                     model_args=(query, as_int)))
        out.append(P(f"converted min_length {show(value)} by keyword", (),
                     {"min_length": value, "query": query},
                     model_args=(), expect=model.extract_concepts(query, as_int)))
    out.append(P("min_length with __float__ only", (query, FloatLike()), raises=TypeError,
                 message=_int_error(FloatLike())))
    for label, fn in [("upper", lambda s: s.upper()), ("empty", lambda s: ""),
                      ("unhashable", lambda s: ["unhashable"]), ("raises", raising("nt")),
                      ("no truth", lambda s: BoolRaises()), ("int", lambda s: 12345)]:
        out.append(P(f"normalize_term rebound: {label}", ("abc defg",),
                     rebind={"normalize_term": fn}))
    for label, stop_words in [("deleted", DELETE), ("another set", {"carro"}),
                              ("a list", ["x"]), ("a frozenset", frozenset()),
                              ("membership raises", Table({}, "stop"))]:
        out.append(P(f"STOP_WORDS {label}, four words", ("Carros and more words",),
                     rebind={"STOP_WORDS": stop_words}))
    return out + binding_paths("extract_concepts", "q", "min_length", "query",
                               "minimum")


def count_tokens_paths(ctx):
    P = functools.partial(Path, "count_tokens")
    long_text = ("Ol\u00e1, tudo bem? Vamos falar sobre o gateway e os carros. " * 12)
    estimate = {"_HAS_TIKTOKEN": False}
    out = []
    if ctx["tiktoken"]:
        out += [
            P("tiktoken gpt-4o", ("hello world",)),
            P("tiktoken gpt-4", ("hello world", "gpt-4")),
            P("tiktoken unknown model (KeyError fallback)", ("hello world", "no-such-model")),
            P("tiktoken long text", (long_text,)),
            P("tiktoken by keyword", (), {"text": "hello", "model": "gpt-4"}),
            P("tiktoken special token refused", ("<|endoftext|>",), raises=ValueError),
        ]
        for text in TEXTS:
            for name in MODELS:
                out.append(P(f"tiktoken {show(text)}, {name!r}", (text, name)))
        out += [P(f"tiktoken long text ({len(t)})", (t,), long=True) for t in LONG_TEXTS]
    else:
        for text in TEXTS:
            for name in ("gpt-4o", "no-such-model"):
                out.append(P(f"{show(text)}, {name!r}", (text, name)))
    out += [
        P("empty text", ("",), expect=0),
        P("estimate 4 chars", ("abcd",), expect=2, rebind=estimate),
        P("estimate 1000 chars", ("x" * 1000,), expect=251, rebind=estimate),
        P("estimate astral", ("\U0001f600" * 7, "any"), expect=2, rebind=estimate),
        P("estimate generic call", (), {"text": "abcd", "model": "m"}, expect=2,
          rebind=estimate, generic=True),
        P("by keyword, unknown model", (), {"text": "abc", "model": "no-such-model"}),
        P("by keyword, empty", (), {"text": "", "model": "x"}, expect=0),
        P("_HAS_TIKTOKEN from builtins", ("abcd",), expect=2,
          rebind={"_HAS_TIKTOKEN": DELETE}, bset={"_HAS_TIKTOKEN": False}),
        P("fake encoder", ("abc",), expect=3, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(
                None, lambda m: StandInEncoder(result=[1, 2, 3]), with_get_encoding=False)}),
        P("fake KeyError fallback", ("abc",), expect=2, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(None, key_error,
                                          lambda name: StandInEncoder(result="ab"))}),
        P("text None", (None,), **type_error("text", str, None)),
        P("text bytes", (b"abc",), raises=TypeError, match="got bytes"),
        P("text str subclass", (StrSub("abc"),), **type_error("text", str, StrSub())),
        P("model None", ("abc", None), **type_error("model", str, None)),
        P("model str subclass", ("abc", StrSub("gpt-4o")), **type_error("model", str, StrSub())),
        P("three positional and a keyword", ("a", "b", "c"), {"model": "d"}, raises=TypeError,
          message="count_tokens() takes at most 2 positional arguments (3 given)"),
        P("unexpected keyword first", ("a",), {"bogus": 1, "text": "b"}, raises=TypeError,
          message="count_tokens() got an unexpected keyword argument 'bogus'"),
        P("duplicate keyword first", ("a",), {"text": "b", "bogus": 1}, raises=TypeError,
          message="count_tokens() got multiple values for keyword argument 'text'"),
        P("str-subclass keywords, one unexpected", ("a",),
          {StrSub("model"): "gpt-4o", StrSub("bogus\ud800"): 1}, raises=TypeError,
          message="count_tokens() got an unexpected keyword argument 'bogus\ud800'",
          generic=True),
        P("_HAS_TIKTOKEN deleted", ("abc",), raises=NameError, match="'_HAS_TIKTOKEN'",
          rebind={"_HAS_TIKTOKEN": DELETE}),
        P("tiktoken deleted", ("abc",), raises=NameError, match="'tiktoken'",
          rebind={"_HAS_TIKTOKEN": True, "tiktoken": DELETE}),
        P("_HAS_TIKTOKEN truth raises", ("abc",), raises=Boom,
          rebind={"_HAS_TIKTOKEN": BoolRaises()}),
        P("encoding_for_model raises", ("abc",), raises=Boom, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(None, boom, boom)}),
        P("get_encoding raises after KeyError", ("abc",), raises=Boom, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(None, key_error, boom)}),
        P("no get_encoding after KeyError", ("abc",), raises=AttributeError, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(None, key_error, with_get_encoding=False)}),
        P("encode raises", ("abc",), raises=Boom, rebind={
            "_HAS_TIKTOKEN": True,
            "tiktoken": scripted_tiktoken(
                None, lambda m: types.SimpleNamespace(encode=boom), with_get_encoding=False)}),
        P("encode result without len", ("abc",), raises=TypeError, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(
                None, lambda m: StandInEncoder(result=5), with_get_encoding=False)}),
        P("encoder without encode", ("abc",), raises=AttributeError, rebind={
            "_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(
                None, lambda m: object(), with_get_encoding=False)}),
        P("tiktoken not a module", ("abc",), raises=AttributeError,
          rebind={"_HAS_TIKTOKEN": True, "tiktoken": 5}),
    ]
    for text in TEXTS:
        out.append(P(f"estimate {show(text)}", (text,), rebind=estimate))
    for text in TEXTS[:3]:
        out.append(P(f"estimate {show(text)}, other model", (text, "other"), rebind=estimate))
    out += [P(f"estimate long text ({len(t)})", (t,), rebind=estimate, long=True)
            for t in LONG_TEXTS]
    # Stand-in tokenizers.
    rule = StandInTiktoken(2, models=("gpt-4o",), fixed=True)
    for text in TEXTS:
        for name in ("gpt-4o", "no-such-model"):
            out.append(P(f"stand-in tokenizer {show(text)}, {name!r}", (text, name),
                         rebind={"_HAS_TIKTOKEN": True, "tiktoken": rule}))
    fakes = [
        ("encoder", scripted_tiktoken(None, StandInEncoder(result=[1, 2, 3]))),
        ("KeyError, fallback", scripted_tiktoken(None, new_key_error, StandInEncoder(result=[1]))),
        ("KeyError subclass, tuple", scripted_tiktoken(None, key_error,
                                                       StandInEncoder(result=(1, 2)))),
        ("KeyError, fallback raises", scripted_tiktoken(None, new_key_error,
                                                        raising("fallback"))),
        ("encoding_for_model raises", scripted_tiktoken(None, raising("for model"))),
        ("encode raises", scripted_tiktoken(None, StandInEncoder(result=raising("encode")))),
        ("encode returns int", scripted_tiktoken(None, StandInEncoder(result=12))),
        ("encode returns str", scripted_tiktoken(None, StandInEncoder(result="abcde"))),
        ("empty namespace", types.SimpleNamespace()),
    ]
    for label, fake in fakes:
        out.append(P(f"stand-in {label}", ("some text",),
                     rebind={"_HAS_TIKTOKEN": True, "tiktoken": fake}))
    for label, flag in [("True", True), ("1", 1), ("''", ""), ("[]", []),
                        ("no truth", BoolRaises()), ("deleted", DELETE)]:
        rebind = {"_HAS_TIKTOKEN": flag, "tiktoken": DELETE}
        out.append(P(f"_HAS_TIKTOKEN {label}, tiktoken deleted", ("some text",),
                     rebind=rebind))
        out.append(P(f"_HAS_TIKTOKEN {label}, empty text", ("",), expect=0, rebind=rebind))
    out.append(P("tiktoken deleted, estimate", ("abc",),
                 rebind={"_HAS_TIKTOKEN": True, "tiktoken": DELETE}))
    return out + binding_paths("count_tokens", "abc", "model", "text", "bogus")


def count_messages_tokens_paths(ctx):
    P = functools.partial(Path, "count_messages_tokens")
    chat = [{"role": "user", "content": "Ol\u00e1, tudo bem?"},
            {"role": "assistant", "content": "Tudo, e contigo? Falemos do gateway."}]
    many = [{"role": "user", "content": "mensagem n\u00famero %d" % i} for i in range(50)]
    estimate = {"_HAS_TIKTOKEN": False}
    out = []
    if ctx["tiktoken"]:
        out += [
            P("tiktoken chat", (chat,)),
            P("tiktoken unknown model", (chat, "no-such-model")),
            P("tiktoken 50 messages", (many,)),
            P("tiktoken special token refused", ([{"content": "<|endoftext|>"}],),
              raises=ValueError),
        ]
        for i, messages in enumerate(MESSAGE_LISTS):
            for name in MODELS:
                out.append(P(f"tiktoken messages {i}, {name!r}", (messages, name)))
    out += [
        P("empty list", ([],), expect=0),
        P("no content", ([{}, {"role": "x"}],), expect=0),
        P("estimate", ([{"content": "abcd"}, {"content": "a"}],), expect=3, rebind=estimate),
        P("estimate 50 messages", (many,), rebind=estimate),
        P("object with get", ([Message("abcd"), {"content": "abcd"}],), expect=4,
          rebind=estimate),
        P("by keyword", (), {"messages": [{"content": "abcd"}], "model": "m"}, expect=2,
          rebind=estimate),
        P("generic call", (), {"messages": [{"content": "abcd"}]}, expect=2,
          rebind=estimate, generic=True),
        P("float totals", ([{"content": "a"}] * 3,), expect=4,
          rebind={"count_tokens": lambda text, model: 1.5}),
        P("Fraction total", ([{"content": "a"}],), expect=3,
          rebind={"count_tokens": lambda text, model: fractions.Fraction(7, 2)}),
        P("count_tokens from builtins", ([{"content": "a"}],), expect=1,
          rebind={"count_tokens": DELETE}, bset={"count_tokens": lambda t, m: 1}),
        P("messages None", (None,), **type_error("messages", list, None)),
        P("messages tuple", (({"content": "a"},),), **type_error("messages", list, ())),
        P("messages list subclass", (ListSub(),), **type_error("messages", list, ListSub())),
        P("model None", ([], None), **type_error("model", str, None)),
        P("model str subclass", ([], StrSub("m")), **type_error("model", str, StrSub())),
        P("three positional", ([], "m", 3), raises=TypeError, message=(
            "count_messages_tokens() takes at most 2 positional arguments (3 given)")),
        P("element str", (["hello"],), raises=AttributeError),
        P("element None", ([None],), raises=AttributeError),
        P("content None", ([{"content": None}],), raises=TypeError, match="'text'"),
        P("content list of parts", ([{"content": [{"type": "text", "text": "hi"}]}],),
          raises=TypeError, match="'text'"),
        P("content str subclass", ([{"content": StrSub("hi")}],),
          **type_error("text", str, StrSub())),
        P("get raises", ([GetRaises()],), raises=Boom, message="get"),
        P("get not callable", ([GetNotCallable()],), raises=TypeError),
        P("get takes one argument", ([GetOneArg()],), raises=TypeError),
        P("fails after two messages", ([{"content": "a"}, {"content": "b"}, "oops"],),
          raises=AttributeError, rebind=estimate),
        P("count_tokens deleted", ([{"content": "a"}],), raises=NameError,
          match="'count_tokens'", rebind={"count_tokens": DELETE}),
        P("count_tokens deleted, no messages", ([],), expect=0,
          rebind={"count_tokens": DELETE}),
        P("count_tokens raises", ([{"content": "a"}],), raises=Boom,
          rebind={"count_tokens": boom}),
        P("count_tokens returns str", ([{"content": "a"}],), raises=TypeError,
          rebind={"count_tokens": lambda text, model: "1"}),
        P("total not a number", ([{"content": "a"}],), raises=TypeError,
          message="Expected int, got object",
          rebind={"count_tokens": lambda text, model: RAddObject()}),
        P("_HAS_TIKTOKEN deleted", ([{"content": "abc"}],), raises=NameError,
          message="name '_HAS_TIKTOKEN' is not defined", rebind={"_HAS_TIKTOKEN": DELETE}),
        P("tiktoken deleted", ([{"content": "abc"}],), raises=NameError,
          message="name 'tiktoken' is not defined",
          rebind={"_HAS_TIKTOKEN": True, "tiktoken": DELETE}),
    ]
    for i, messages in enumerate(MESSAGE_LISTS):
        for name in ("gpt-4o", "other"):
            out.append(P(f"estimate messages {i}, {name!r}", (messages, name), rebind=estimate))
    for i, messages in enumerate(BAD_MESSAGE_LISTS):
        out.append(P(f"bad messages {show(messages)}", (messages,), rebind=estimate))
    rule = StandInTiktoken(2, models=("gpt-4o",), fixed=True)
    for i, messages in enumerate(MESSAGE_LISTS[:6]):
        for name in ("gpt-4o", "other"):
            out.append(P(f"stand-in tokenizer, messages {i}, {name!r}", (messages, name),
                         rebind={"_HAS_TIKTOKEN": True, "tiktoken": rule}))
    replacements = [("halves", halves), ("1.5", lambda s, n: 1.5), ("None", lambda s, n: None),
                    ("str", lambda s, n: "x"), ("raises", raising("ct")),
                    ("True", lambda s, n: True), ("huge", lambda s, n: 10 ** 40),
                    ("float-like", lambda s, n: FloatLike()), ("object", lambda s, n: object())]
    for label, fn in replacements:
        for messages in (MESSAGE_LISTS[1], [{"content": "a"}], [], MESSAGE_LISTS[7]):
            out.append(P(f"count_tokens rebound: {label}, {len(messages)} messages",
                         (messages,), rebind={"count_tokens": fn}))
    return out + binding_paths("count_messages_tokens", [], "model", "messages",
                               "msgs")


def validate_file_path_paths(ctx):
    P = functools.partial(Path, "validate_file_path")
    root = ctx["tree"]
    base = os.path.join(root, "base")
    inside = os.path.join(base, "sub", "file")
    link = os.path.join(root, "baselink")
    out = [
        P("inside base", (inside, base), expect=inside),
        P("base_dir None", (inside, None), expect=inside),
        P("no base", (inside,), expect=inside),
        P("through link inside", (os.path.join(base, "link_in", "file"), base),
          expect=inside),
        P("base is a link", (os.path.join(link, "sub", "file"), link), expect=inside),
        P("equal to base", (base + "/.", base + "/"), expect=base),
        P("missing file inside", (os.path.join(base, "no", "such"), base),
          expect=os.path.join(base, "no", "such")),
        P("relative a..b", ("a..b",)),
        P("empty path", ("",)),
        P("backslashes are one component", ("x\\..\\y",)),
        P("by keyword", (), {"base_dir": base, "path": inside}, expect=inside),
        P("by keyword, base_dir None", (), {"path": inside, "base_dir": None}, expect=inside),
        P("generic call", (), {"path": inside, "base_dir": base}, expect=inside,
          generic=True),
        P("traversal", (os.path.join(base, "..", "outside", "secret"), base),
          raises=ValueError, match="Path traversal detected"),
        P("traversal '..'", ("..",), raises=ValueError, match="Path traversal detected"),
        P("traversal trailing", ("x/../",), raises=ValueError,
          match="Path traversal detected"),
        P("sibling sharing a prefix", (os.path.join(root, "base2", "f"), base),
          raises=ValueError, match="resolves outside allowed directory"),
        P("absolute outside", (os.path.join(root, "outside", "secret"), base),
          raises=ValueError, match="resolves outside allowed directory"),
        P("link pointing outside", (os.path.join(base, "link_out", "secret"), base),
          raises=ValueError, match="resolves outside allowed directory"),
        P("empty base is the cwd", (inside, ""), raises=ValueError,
          match="outside allowed directory ''"),
        P("NUL byte in path", (base + "/a\x00b", base), raises=ValueError,
          message=nul_byte_message()),
        P("NUL byte in base_dir", (inside, base + "\x00"), raises=ValueError,
          message=nul_byte_message()),
        P("path None", (None,), **type_error("path", str, None)),
        P("path bytes", (inside.encode(),), **type_error("path", str, b"")),
        P("path str subclass", (StrSub(inside),), **type_error("path", str, StrSub())),
        P("base_dir str subclass", (inside, StrSub(base)),
          **type_error("base_dir", str, StrSub())),
        P("base_dir int", (inside, 5), **type_error("base_dir", str, 5)),
        P("base_dir only, by keyword", (), {"base_dir": "/tmp"}, raises=TypeError, message=(
            "validate_file_path() takes at least 1 positional argument (0 given)")),
        P("path twice", ("a",), {"path": "b"}, raises=TypeError, message=(
            "validate_file_path() got multiple values for keyword argument 'path'")),
        P("os deleted", (inside,), raises=NameError, match="'os'",
          rebind={"os": DELETE}),
        P("realpath returns int", ("x",), raises=TypeError, match="Expected str, got int",
          rebind={"os": fake_os(lambda p: 5)}),
        P("realpath returns str subclass", ("x",), raises=TypeError,
          match="Expected str, got StrSub", rebind={"os": fake_os(lambda p: StrSub(p))}),
        P("realpath raises", ("x", "/"), raises=Boom,
          rebind={"os": fake_os(boom)}),
        P("no os.path.realpath", ("x",), raises=AttributeError,
          rebind={"os": fake_os()}),
        P("os.sep not a str", ("x",), raises=TypeError,
          rebind={"os": fake_os(os.path.realpath, sep=5)}),
    ]
    out += [P(f"path {show(args)}", args) for args in PATHS]
    # Relative and absolute names in the tree, against a set of bases, from
    # inside the base directory.
    names = ["", ".", "sub", "sub/file", "sub/./deep", "link_in/file", "link_out",
             "link_out/x", "missing/thing", "a..b", "...", "x\\..\\y", "loop_a", "sub/deep/",
             "quote'\"\nline", "\udcff\udcfe", "\ud800", "\U0001F600"]
    paths = []
    for name in names:
        paths += [name, os.path.join(base, name)]
    paths += ["..", "../x", "x/..", "x/../", "x/../y", os.path.join(base, "sub", "..", "sub"),
              "\ud800/../x", os.path.join(root, "base2", "f"), "/", "/tmp",
              os.path.join(root, "baselink", "sub"), "x" * 3000]
    def in_tree(name):
        return name.replace(root, "<tree>") if isinstance(name, str) else name

    bases = [None, base, base + "/", link, "", root, "/", os.path.join(base, "link_in"),
             "\ud800", "quote'\"\nline"]
    for path in paths:
        for base_dir in bases:
            out.append(P(f"tree {show(in_tree(path))}, {show(in_tree(base_dir))}",
                         (path, base_dir), cwd=base))
    deep = "/".join(["d"] * 500)   # realpath makes thousands of allocations
    for base_dir in bases:
        out.append(P(f"tree 500 components, {show(in_tree(base_dir))}", (deep, base_dir),
                     cwd=base, long=True))
    # A stand-in os.
    fakes = [
        ("sep \\", fake_os(os.path.realpath, sep="\\")),
        ("realpath returns bytes", fake_os(lambda p: p.encode())),
        ("realpath returns a str subclass", fake_os(lambda p: StrSub(p))),
        ("realpath returns None", fake_os(lambda p: None)),
        ("realpath raises", fake_os(raising("realpath"))),
        ("sep 3", fake_os(os.path.realpath, sep=3)),
        ("sep None", fake_os(os.path.realpath, sep=None)),
        ("no path", types.SimpleNamespace(sep="/")),
        ("empty", types.SimpleNamespace()),
        ("realpath returns int", fake_os(lambda p: 5)),
        ("deleted", DELETE),
    ]
    for label, fake in fakes:
        for args in (("/a/b", None), ("/a/b", "/a"), ("/a/../b", None), ("/c", "/a"),
                     ("x\\..\\y", None)):
            out.append(P(f"stand-in os {label}: {args!r}", args, rebind={"os": fake}))
    return out + binding_paths("validate_file_path", inside, "base_dir", "path",
                               "base")


BUILDERS = {
    "normalize_term": normalize_term_paths,
    "normalize_items": normalize_items_paths,
    "extract_concepts": extract_concepts_paths,
    "count_tokens": count_tokens_paths,
    "count_messages_tokens": count_messages_tokens_paths,
    "validate_file_path": validate_file_path_paths,
}


def catalogue(tree, with_tiktoken):
    """Every entry, function by function: {function name: [Path, ...]}.
    `tree`: a directory laid out by make_tree(); `with_tiktoken`: include
    the paths through the real tokenizer."""
    ctx = {"tree": tree, "tiktoken": with_tiktoken}
    out = {}
    for name in FUNCTIONS:
        entries = BUILDERS[name](ctx)
        labels = [p.name for p in entries]
        duplicates = sorted({n for n in labels if labels.count(n) > 1})
        if duplicates:
            raise AssertionError(f"{name}: entries named twice: {duplicates}")
        out[name] = entries
    return out
