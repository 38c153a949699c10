"""Hostile callers of norquill.utils.text.

The other test files give the six functions well-behaved input, and rebind
the module globals to stand-ins that merely answer differently.  Here the
objects that the bodies touch fight back: their methods raise, return the
wrong type, rebind or delete module globals while the body is still using
them, mutate the list being walked, or call back into the module.  The
outcome must still be the one the module promises: the same value or the
same exception (type and message) as the step-by-step Python in
tests/model.py where that model can take the stand-ins, otherwise the value
written out in the case.

Besides the outcome, the cases check that the call leaves the reference
counts of its arguments (and of the hostile objects it was handed) as they
were, and the cases that free objects in the middle of a call check, through
weak references, that everything is released afterwards.

Sections:

* the globals that normalize_term, normalize_items, extract_concepts,
  count_tokens, count_messages_tokens and validate_file_path read, bound to
  objects that raise or answer oddly (against the model);
* callbacks that rebind or delete module globals mid-call;
* keys planted in the module namespace that hash like a global's name, so
  that every read of that global runs their comparison;
* lists mutated while they are walked;
* keyword names that are str subclasses with hostile __eq__/__hash__;
* hostile numbers for min_length;
* re-entrant calls, bounded (here) and unbounded (in a fresh interpreter,
  where they must end in RecursionError).
"""

import functools
import gc
import importlib.util
import re
import sys
import types
import unicodedata
import warnings
import weakref

import pytest

import model
from helpers_subprocess import run_json
from outcomes import NOT_A_CONTAINER_INT
from standins import (
    BoolRaises,
    Boom,
    ContainsRaises,
    IndexRaises,
    IntSub,
    LenRaises,
    NamespaceKey,
    RaddTo,
    StandInEncoder,
    StandInTiktoken,
    StrSub,
    tokens_per_character,
)
from threads import FREE_THREADED

pytestmark = pytest.mark.thread_unsafe(reason="binds hostile objects to the module's globals and mutates what calls read")

FILE = "norquill/utils/text"
EC = "norquill.utils.text.extract_concepts"
CT = "norquill.utils.text.count_tokens"

GENUINE_UNICODEDATA = unicodedata


# --------------------------------------------------------------------------
# helpers
# --------------------------------------------------------------------------


def describe(value):
    """A description of a value that holds no reference to it (or to its
    members), so that reference counts can be compared after the call."""
    kind = type(value)
    if kind in (list, tuple):
        return (kind.__name__, [describe(v) for v in value])
    if kind in (set, frozenset):
        return (kind.__name__, sorted(repr(describe(v)) for v in value))
    if isinstance(value, type):
        return ("type", value.__qualname__)
    return (kind.__name__, repr(value))


def outcome(fn, *args, **kwargs):
    """('returns', description) or ('raises', type, message) of a call."""
    try:
        value = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the result
        return ("raises", type(exc), str(exc))
    return ("returns", describe(value))


def returns(value):
    return ("returns", describe(value))


def returns_set(*members):
    """returns() of a set of `members`, described without hashing them."""
    return ("returns", ("set", sorted(repr(describe(m)) for m in members)))


def raises(kind, message):
    return ("raises", kind, message)


def unshared(value):
    """`value` with every str of two or more characters in it (at the top
    level or in a list) replaced by an equal str that nothing else holds.

    A str written in a test is often interned, and an interned str is held
    by whatever else uses the same name -- the interpreter's type attribute
    cache, for one, keeps a reference to each name it has cached, and drops
    it when the entry is evicted, at a moment that depends on addresses.
    Counting references to such a str counts those holders too."""
    if type(value) is str and len(value) > 1:
        return "".join(list(value))
    if type(value) is list:
        return [unshared(item) for item in value]
    return value


def shared(value):
    """True for the objects whose reference counts move with anything:
    None, the booleans, the small ints and the one-character strs."""
    return (value is None or type(value) is bool
            or (type(value) is int and -5 <= value <= 256)
            or (type(value) is str and len(value) <= 1))


def checked(fn, args=(), kwargs=None, watch=(), elements=True):
    """outcome() of fn(*args, **kwargs), asserting that the call changed the
    reference count of no argument, of no element of a list argument (unless
    `elements` is false: the call may drop them from the list) and of
    nothing in `watch`.  With `elements`, the positional arguments are
    first replaced by unshared() copies (the keyword dict is used as it is:
    rebuilding it would hash its names)."""
    kwargs = {} if kwargs is None else kwargs
    if elements:
        args = tuple(unshared(a) for a in args)
    objects = [*args, *kwargs.values(), *watch]
    if elements:
        objects += [item for o in list(objects) if type(o) is list for item in o]
    objects = [o for o in objects if not shared(o)]
    # No collection may run during the call and free older garbage that
    # refers to the objects.  What the call itself leaves in cycles is young:
    # it goes with a collection of the youngest generation, which therefore
    # runs before the call too (older young garbage is gone by then).
    enabled = gc.isenabled()
    gc.disable()
    try:
        gc.collect(0)
        before = [sys.getrefcount(o) for o in objects]
        # through a closure: binding outcome()'s own parameters would compare
        # (and hash) the keyword names
        got = outcome(lambda: fn(*args, **kwargs))
        gc.collect(0)
        after = [sys.getrefcount(o) for o in objects]
    finally:
        if enabled:
            gc.enable()
    changed = [(describe(o), b, a) for o, b, a in zip(objects, before, after) if a != b]
    assert not changed, f"reference counts changed: {changed}"
    return got


def raised(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001
        return exc
    pytest.fail("nothing was raised")


def module_entries(exc):
    """Names of the traceback entries that the module added, outermost first."""
    names, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == FILE:
            names.append(code.co_name)
        tb = tb.tb_next
    return names


def ns_of(**attributes):
    return types.SimpleNamespace(**attributes)


def raiser(message):
    """A callable that raises Boom(message), whatever it is given."""
    def fail(*args, **kwargs):
        raise Boom(message)
    return fail


def raising_property(message):
    return property(raiser(message))


class TableKey(str):
    """A key for a dict or set that hashes like `like`; `eq(other)` answers
    every comparison while the key is active (str's equality otherwise, so
    that a container can be built around it).  It prints as what it is."""

    def __new__(cls, like, eq, active=True):
        key = str.__new__(cls, "\x00" + like)
        key.like_hash, key.eq, key.active = hash(like), eq, active
        return key

    def __hash__(self):
        return self.like_hash

    def __eq__(self, other):
        return self.eq(other) if self.active else NotImplemented

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __repr__(self):
        return "TableKey(" + str.__repr__(self) + ")"


def key_raising(like):
    return TableKey(like, raiser("compared with " + like))


def key_equal(like):
    return TableKey(like, lambda other: True)


class HashBomb(str):
    """A str whose __hash__ raises once armed; its equality is str's own."""

    armed = False

    def __hash__(self):
        if self.armed:
            raise Boom("hash of " + str.__str__(self))
        return str.__hash__(self)


def armed(*bombs):
    for bomb in bombs:
        bomb.armed = True
    return bombs[0] if len(bombs) == 1 else bombs


def in_dict_armed(key, value):
    table = {key: value}
    armed(key)
    return table


def in_set_armed(key):
    table = {key}
    armed(key)
    return table


# --------------------------------------------------------------------------
# hostile globals, against the model
# --------------------------------------------------------------------------

# Keyword overrides of the model -> the module global that they stand for.
GLOBAL_OF = {
    "edge_punctuation": "_EDGE_PUNCTUATION",
    "unicodedata_module": "unicodedata",
    "irregular_plurals": "IRREGULAR_PLURALS",
    "normalize_term": "normalize_term",
    "stop_words": "STOP_WORDS",
    "has_tiktoken": "_HAS_TIKTOKEN",
    "tiktoken": "tiktoken",
    "count_tokens": "count_tokens",
    "os_module": "os",
}
TERM_OVERRIDES = ("edge_punctuation", "unicodedata_module", "irregular_plurals")
TOKEN_OVERRIDES = ("has_tiktoken", "tiktoken")


def model_call(name, args, overrides):
    """The model's answer for module function `name` with the globals of
    `overrides` rebound, inner calls included."""
    term_kw = {k: v for k, v in overrides.items() if k in TERM_OVERRIDES}
    token_kw = {k: v for k, v in overrides.items() if k in TOKEN_OVERRIDES}
    if name == "normalize_term":
        return model.normalize_term(*args, **term_kw)
    if name in ("normalize_items", "extract_concepts"):
        kw = {"normalize_term": overrides.get(
            "normalize_term", functools.partial(model.normalize_term, **term_kw))}
        if name == "extract_concepts" and "stop_words" in overrides:
            kw["stop_words"] = overrides["stop_words"]
        return getattr(model, name)(*args, **kw)
    if name == "count_tokens":
        return model.count_tokens(*args, **token_kw)
    if name == "count_messages_tokens":
        if "count_tokens" in overrides:
            return model.count_messages_tokens(*args, count_tokens=overrides["count_tokens"])
        return model.count_messages_tokens(*args, **token_kw)
    if name == "validate_file_path":
        return model.validate_file_path(*args, os_module=overrides["os_module"])
    raise AssertionError(name)


def against_model(id_, name, args, make):
    """A case: call `name` with `args` after binding the globals that
    make() returns (keyword overrides of the model).  make() -- and `args`,
    when it is a callable -- is called once for the module and once more
    for the model, so stateful objects start fresh for each."""
    return pytest.param(name, args, make, id=id_)


class Pattern:
    """A stand-in _EDGE_PUNCTUATION."""

    def __init__(self, sub):
        self.sub = sub


class SubProperty:
    sub = raising_property("sub attribute")


class NoAttributes:
    def __getattr__(self, name):
        raise AttributeError("stand-in has no " + name)


class GetItemRaises:
    def __contains__(self, key):
        return True

    def __getitem__(self, key):
        raise Boom("getitem " + key)


class UnhashableDict(dict):
    def __hash__(self):
        raise Boom("the table is hashed")


class UnhashableSet(set):
    def __hash__(self):
        raise Boom("the table is hashed")


class RaisingIter:
    def __iter__(self):
        raise Boom("iter")


def failing_after(n, values):
    """An iterator over `values` that raises Boom after n of them."""
    for i, value in enumerate(values):
        if i == n:
            raise Boom("next after %d" % n)
        yield value


class LenReturnsStr:
    def __len__(self):
        return "3"


class BoolRaisesNe:
    """A category whose comparison with "Mn" gives a value without a truth."""

    def __ne__(self, other):
        return BoolRaises()


class Key:
    """A normalised key of a replaced normalize_term: a length, a hash
    that may raise, a truth value that may raise."""

    def __init__(self, length=4, hash_error=False, bool_error=False, name="k"):
        self.length, self.hash_error, self.bool_error, self.name = (
            length, hash_error, bool_error, name)

    def __len__(self):
        return self.length

    def __hash__(self):
        if self.hash_error:
            raise Boom("hash of key " + self.name)
        return hash(self.name)

    def __eq__(self, other):
        return isinstance(other, Key) and other.name == self.name

    def __bool__(self):
        if self.bool_error:
            raise Boom("bool of key " + self.name)
        return True

    def __repr__(self):
        return "Key(%r)" % self.name


class ClassClaimsStr:
    """Not a str, but its __class__ says so, which isinstance() believes."""

    __class__ = property(lambda self: str)

    def strip(self):
        return "claims"


class ClassRaises:
    __class__ = raising_property("__class__")


class StripProperty(str):
    strip = raising_property("strip attribute")


class TiktokenGetattr:
    """A tiktoken whose attribute lookup raises KeyError for the names in
    `missing` (inside the try statement of the tokenizer path)."""

    def __init__(self, *missing):
        self.missing = missing

    def __getattr__(self, name):
        if name in self.missing:
            raise KeyError(name)
        if name in ("encoding_for_model", "get_encoding"):
            return lambda model_name: StandInEncoder(
                result=tokens_per_character(7 if name == "get_encoding" else 3))
        raise AttributeError(name)


class EncoderReturning:
    def __init__(self, result):
        self.result = result

    def encoding_for_model(self, name):
        return self

    def encode(self, text):
        return self.result


class EncodeProperty:
    def encoding_for_model(self, name):
        return self

    encode = raising_property("encode attribute")


class IntRaises:
    def __int__(self):
        raise Boom("int")


class IntReturnsStr:
    def __int__(self):
        return "3"


class GetProperty:
    get = raising_property("get attribute")


class GetattrKeyError:
    def __getattr__(self, name):
        raise KeyError(name)


def content_dict(eq, content="abcd", planted="abcdefgh"):
    """An exact dict whose first key hashes like "content"."""
    key = TableKey("content", eq, active=False)
    message = {key: planted, "content": content}
    key.active = True
    return message


def deleting_content():
    """A message whose planted key deletes "content" when first compared."""
    message = {}

    def eq(other):
        key.active = False           # the deletion compares the key too
        message.pop("content", None)
        return False

    key = TableKey("content", eq, active=False)
    message[key] = "planted"
    message["content"] = "abcdefgh"
    key.active = True
    return message


def answers(*values):
    """A replacement count_tokens that returns `values` in turn."""
    produced = iter(values)
    return lambda text, model_name: next(produced)


def fake_os(sep="/", realpath=None, **extra):
    realpath = realpath or (lambda p: "/r/" + p)
    return ns_of(sep=sep, path=ns_of(realpath=realpath), **extra)


class SepProperty:
    sep = raising_property("sep attribute")
    path = ns_of(realpath=lambda p: p)


class ResolvedNeRaises(str):
    def __ne__(self, other):
        raise Boom("ne")


class ResolvedStartswithRaises(str):
    def startswith(self, prefix):
        raise Boom("startswith " + prefix)


MODEL_CASES = [
    # normalize_term: _EDGE_PUNCTUATION
    against_model("pattern-sub-property-raises", "normalize_term", ("Gato",),
                  lambda: {"edge_punctuation": SubProperty()}),
    against_model("pattern-without-sub", "normalize_term", ("Gato",),
                  lambda: {"edge_punctuation": NoAttributes()}),
    against_model("pattern-sub-not-callable", "normalize_term", ("Gato",),
                  lambda: {"edge_punctuation": Pattern(5)}),
    against_model("pattern-sub-wrong-arity", "normalize_term", ("Gato",),
                  lambda: {"edge_punctuation": Pattern(lambda text: text)}),
    # normalize_term: unicodedata
    against_model("ud-normalize-raises", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(normalize=raiser("nfd"),
                                                       category=unicodedata.category)}),
    against_model("ud-normalize-not-iterable", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(normalize=lambda f, t: 5,
                                                       category=unicodedata.category)}),
    against_model("ud-normalize-iter-raises", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(normalize=lambda f, t: RaisingIter(),
                                                       category=unicodedata.category)}),
    against_model("ud-normalize-next-raises-midway", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(
                      normalize=lambda f, t: failing_after(2, t),
                      category=unicodedata.category)}),
    against_model("ud-normalize-yields-ints", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(normalize=lambda f, t: [1, 2],
                                                       category=lambda c: "Lo")}),
    against_model("ud-normalize-yields-str-subclasses", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(
                      normalize=lambda f, t: [StrSub(c) for c in t],
                      category=unicodedata.category)}),
    against_model("ud-without-category", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(normalize=unicodedata.normalize)}),
    against_model("ud-without-category-empty-term", "normalize_term", ("?!",),
                  lambda: {"unicodedata_module": ns_of(normalize=unicodedata.normalize)}),
    against_model("ud-category-not-callable", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(normalize=unicodedata.normalize,
                                                       category="Mn")}),
    against_model("ud-category-returns-raising-bool-ne", "normalize_term", ("Gato",),
                  lambda: {"unicodedata_module": ns_of(normalize=unicodedata.normalize,
                                                       category=lambda c: BoolRaisesNe())}),
    # the Unicode 3.2 database: U+1DC0 was unassigned then, so it is kept
    against_model("ud-ucd-3.2.0-new-mark", "normalize_term", ("a\u1dc0b",),
                  lambda: {"unicodedata_module": unicodedata.ucd_3_2_0}),
    against_model("ud-ucd-3.2.0-accents", "normalize_term", ("A\u00e7\u00f5es",),
                  lambda: {"unicodedata_module": unicodedata.ucd_3_2_0}),
    # normalize_term: IRREGULAR_PLURALS
    against_model("plurals-contains-raises", "normalize_term", ("Gato",),
                  lambda: {"irregular_plurals": ContainsRaises()}),
    against_model("plurals-getitem-raises", "normalize_term", ("Gato",),
                  lambda: {"irregular_plurals": GetItemRaises()}),
    against_model("plurals-table-unhashable", "normalize_term", ("Gato",),
                  lambda: {"irregular_plurals": UnhashableDict(gato="felino")}),
    against_model("plurals-key-eq-raises", "normalize_term", ("Gato",),
                  lambda: {"irregular_plurals": {key_raising("gato"): "felino"}}),
    against_model("plurals-key-eq-true", "normalize_term", ("Gato",),
                  lambda: {"irregular_plurals": {key_equal("gato"): "felino"}}),
    against_model("plurals-key-eq-notimplemented", "normalize_term", ("Gatos",),
                  lambda: {"irregular_plurals": {TableKey("gatos", lambda o: NotImplemented):
                                                 "felinos"}}),
    against_model("plurals-key-hash-raises", "normalize_term", ("Gato",),
                  lambda: {"irregular_plurals": in_dict_armed(HashBomb("gato"), "felino")}),
    against_model("plurals-key-eq-raises-other-hash", "normalize_term", ("Gato",),
                  lambda: {"irregular_plurals": {key_raising("rato"): "x", "gato": "felino"}}),
    # extract_concepts: STOP_WORDS
    against_model("stop-contains-raises", "extract_concepts", ("ab abcd",),
                  lambda: {"stop_words": ContainsRaises()}),
    against_model("stop-key-eq-raises", "extract_concepts", ("ab abcd",),
                  lambda: {"stop_words": {key_raising("abcd")}}),
    against_model("stop-key-eq-true", "extract_concepts", ("abcd abcde",),
                  lambda: {"stop_words": {key_equal("abcd")}}),
    against_model("stop-key-hash-raises", "extract_concepts", ("abcd abcde",),
                  lambda: {"stop_words": in_set_armed(HashBomb("abcd"))}),
    against_model("stop-set-unhashable", "extract_concepts", ("abcd abcde",),
                  lambda: {"stop_words": UnhashableSet({"abcd"})}),
    against_model("stop-dict-key-eq-raises", "extract_concepts", ("abcd",),
                  lambda: {"stop_words": {key_raising("abcd"): 1}}),
    # extract_concepts and normalize_items: what a replaced normalize_term returns
    against_model("concepts-key-hash-raises", "extract_concepts", ("word",),
                  lambda: {"normalize_term": lambda t: Key(hash_error=True)}),
    against_model("concepts-key-hash-raises-stop-list", "extract_concepts", ("word",),
                  lambda: {"normalize_term": lambda t: Key(hash_error=True),
                           "stop_words": ["x"]}),
    against_model("concepts-key-is-a-set", "extract_concepts", ("word",),
                  lambda: {"normalize_term": lambda t: set(t)}),
    against_model("concepts-key-is-a-set-in-stop-words", "extract_concepts", ("word",),
                  lambda: {"normalize_term": lambda t: set(t),
                           "stop_words": {frozenset("word")}}),
    against_model("concepts-key-len-raises", "extract_concepts", ("word",),
                  lambda: {"normalize_term": lambda t: LenRaises()}),
    against_model("concepts-key-len-returns-str", "extract_concepts", ("word",),
                  lambda: {"normalize_term": lambda t: LenReturnsStr()}),
    against_model("concepts-normalize-term-not-callable", "extract_concepts", ("word",),
                  lambda: {"normalize_term": "not callable"}),
    against_model("items-key-hash-raises", "normalize_items", (["a", "b"],),
                  lambda: {"normalize_term": lambda t: Key(hash_error=t == "b", name=t)}),
    against_model("items-key-bool-raises", "normalize_items", (["a", "b"],),
                  lambda: {"normalize_term": lambda t: Key(bool_error=t == "b", name=t)}),
    against_model("items-key-is-a-set", "normalize_items", (["ab"],),
                  lambda: {"normalize_term": lambda t: set(t)}),
    against_model("items-element-class-claims-str", "normalize_items", (["a", ClassClaimsStr()],),
                  lambda: {}),
    against_model("items-element-class-claims-str-replaced", "normalize_items",
                  (["a", ClassClaimsStr()],), lambda: {"normalize_term": lambda t: "k"}),
    against_model("items-element-class-raises", "normalize_items", (["a", ClassRaises()],),
                  lambda: {}),
    against_model("items-element-strip-property-raises", "normalize_items",
                  (["a", StripProperty("b")],), lambda: {}),
    # count_tokens
    against_model("tiktoken-attribute-keyerror-falls-back", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": True,
                           "tiktoken": TiktokenGetattr("encoding_for_model")}),
    against_model("tiktoken-attribute-keyerror-in-fallback", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": True,
                           "tiktoken": TiktokenGetattr("encoding_for_model", "get_encoding")}),
    against_model("encoder-is-none", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": True,
                           "tiktoken": ns_of(encoding_for_model=lambda m: None)}),
    against_model("encode-property-raises", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": True, "tiktoken": EncodeProperty()}),
    against_model("encode-result-len-raises", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": True, "tiktoken": EncoderReturning(LenRaises())}),
    against_model("encode-result-len-returns-str", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": True,
                           "tiktoken": EncoderReturning(LenReturnsStr())}),
    against_model("encode-result-is-a-generator", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": True,
                           "tiktoken": EncoderReturning(c for c in "abcd")}),
    against_model("flag-len-raises", "count_tokens", ("abcd",),
                  lambda: {"has_tiktoken": LenRaises()}),
    # count_messages_tokens
    against_model("count-tokens-not-callable", "count_messages_tokens", ([{}],),
                  lambda: {"count_tokens": 5}),
    against_model("count-tokens-wrong-arity", "count_messages_tokens", ([{}],),
                  lambda: {"count_tokens": lambda text: 1}),
    against_model("get-property-raises", "count_messages_tokens", ([{}, GetProperty()],),
                  lambda: {"has_tiktoken": False}),
    against_model("getattr-keyerror", "count_messages_tokens", ([GetattrKeyError()],),
                  lambda: {"has_tiktoken": False}),
    against_model("get-returns-str-subclass", "count_messages_tokens",
                  ([{"content": "ab"}, ns_of(get=lambda key, default: StrSub("abcd"))],),
                  lambda: {"has_tiktoken": False}),
    against_model("get-returns-str-subclass-replaced-count", "count_messages_tokens",
                  ([ns_of(get=lambda key, default: StrSub("abcd"))],),
                  lambda: {"count_tokens": lambda text, model_name: len(text)}),
    against_model("dict-key-eq-raises", "count_messages_tokens",
                  ([content_dict(raiser("content compared"))],),
                  lambda: {"has_tiktoken": False}),
    against_model("dict-key-eq-true", "count_messages_tokens",
                  ([content_dict(lambda other: True)],), lambda: {"has_tiktoken": False}),
    against_model("dict-key-eq-notimplemented", "count_messages_tokens",
                  ([content_dict(lambda other: NotImplemented)],),
                  lambda: {"has_tiktoken": False}),
    against_model("total-int-raises", "count_messages_tokens", ([{}],),
                  lambda: {"count_tokens": lambda t, m: RaddTo(IntRaises())}),
    against_model("total-int-returns-str", "count_messages_tokens", ([{}],),
                  lambda: {"count_tokens": lambda t, m: RaddTo(IntReturnsStr())}),
    against_model("total-after-big-ints", "count_messages_tokens", ([{}, {}, {}],),
                  lambda: {"count_tokens": answers(2**62, 2**62, -(2**64))}),
    against_model("total-overflows-upwards", "count_messages_tokens", ([{}, {}],),
                  lambda: {"count_tokens": answers(2**62, 2**62)}),
    against_model("total-overflows-downwards", "count_messages_tokens", ([{}, {}],),
                  lambda: {"count_tokens": answers(-(2**63), -1)}),
    against_model("total-reaches-the-limit", "count_messages_tokens", ([{}, {}],),
                  lambda: {"count_tokens": answers(2**62, 2**62 - 1)}),
    against_model("total-after-a-bool", "count_messages_tokens", ([{}, {}],),
                  lambda: {"count_tokens": answers(True, 2**63)}),
    against_model("dict-key-eq-deletes-content", "count_messages_tokens",
                  lambda: ([deleting_content(), {"content": "abcd"}],),
                  lambda: {"has_tiktoken": False}),
    # validate_file_path
    against_model("sep-none-splits-on-whitespace", "validate_file_path", ("a .. b",),
                  lambda: {"os_module": fake_os(sep=None)}),
    against_model("sep-none-slash-dotdot-passes", "validate_file_path", ("a/../b",),
                  lambda: {"os_module": fake_os(sep=None)}),
    against_model("sep-empty", "validate_file_path", ("a/b",),
                  lambda: {"os_module": fake_os(sep="")}),
    against_model("sep-int", "validate_file_path", ("a/b",),
                  lambda: {"os_module": fake_os(sep=5)}),
    against_model("sep-str-subclass", "validate_file_path", ("x/../y",),
                  lambda: {"os_module": fake_os(sep=StrSub("/"))}),
    against_model("sep-str-subclass-base", "validate_file_path", ("p", "b"),
                  lambda: {"os_module": fake_os(sep=StrSub("/"),
                                                realpath={"p": "/b/p", "b": "/b"}.get)}),
    against_model("sep-property-raises", "validate_file_path", ("a",),
                  lambda: {"os_module": SepProperty()}),
    against_model("os-without-path", "validate_file_path", ("a",),
                  lambda: {"os_module": ns_of(sep="/")}),
    against_model("realpath-not-callable", "validate_file_path", ("a",),
                  lambda: {"os_module": ns_of(sep="/", path=ns_of(realpath=None))}),
    against_model("resolved-ne-raises", "validate_file_path", ("p", "b"),
                  lambda: {"os_module": fake_os(realpath=lambda p: ResolvedNeRaises("/" + p))}),
    against_model("resolved-startswith-raises", "validate_file_path", ("p", "b"),
                  lambda: {"os_module": fake_os(
                      realpath=lambda p: ResolvedStartswithRaises("/" + p))}),
    against_model("base-not-addable", "validate_file_path", ("p", "b"),
                  lambda: {"os_module": fake_os(realpath={"p": "/b/p", "b": 5}.get)}),
]


class TestHostileGlobals:
    @pytest.mark.parametrize("name, args, make", MODEL_CASES)
    def test_hostile_globals_agree_with_model(self, mod, name, args, make):
        fresh = args if callable(args) else (lambda: args)
        overrides = make()
        originals = {GLOBAL_OF[key]: getattr(mod, GLOBAL_OF[key]) for key in overrides}
        for key, value in overrides.items():
            setattr(mod, GLOBAL_OF[key], value)
        if not FREE_THREADED:
            got = checked(getattr(mod, name), fresh(), watch=list(overrides.values()))
        else:
            # Each thread's caches hold what they found: a reference to each
            # global the call read, kept until the namespace changes and
            # this thread's next call has returned; then none is left.
            held = [v for v in overrides.values() if not shared(v)]
            before = [sys.getrefcount(v) for v in held]
            got = checked(getattr(mod, name), fresh())
            for global_name, original in originals.items():
                setattr(mod, global_name, original)
            mod.normalize_term("carros")
            gc.collect(0)
            # less the namespace's own references, now gone
            bound = [sum(w is v for w in overrides.values()) for v in held]
            assert [sys.getrefcount(v) for v in held] == [b - n for b, n in zip(before, bound)]
        expected = outcome(model_call, name, fresh(), make())
        assert got == expected


# --------------------------------------------------------------------------
# callbacks that rebind or delete module globals mid-call
# --------------------------------------------------------------------------

# Each scenario binds its hostile objects and returns (function, arguments,
# expected outcome).  The expectation follows from reading every global at
# the moment the step needs it.
SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__.replace("_", "-")] = fn
    return fn


def calls(*thunks):
    """Several calls in a row, as one function: the outcome of each."""
    return lambda: tuple(outcome(thunk) for thunk in thunks)


@scenario
def edge_sub_rebinds_unicodedata(mod):
    def sub(repl, text):
        mod.unicodedata = ns_of(normalize=lambda form, s: "x" + s,
                                category=unicodedata.category)
        return text

    mod._EDGE_PUNCTUATION = Pattern(sub)
    return mod.normalize_term, ("Abc",), returns("xabc")


@scenario
def edge_sub_deletes_irregular_plurals(mod):
    mod._EDGE_PUNCTUATION = Pattern(lambda r, t: delattr(mod, "IRREGULAR_PLURALS") or t)
    return mod.normalize_term, ("gatos",), raises(
        NameError, "name 'IRREGULAR_PLURALS' is not defined")


@scenario
def edge_sub_deletes_itself(mod):
    mod._EDGE_PUNCTUATION = Pattern(lambda r, t: delattr(mod, "_EDGE_PUNCTUATION") or t)
    fn = calls(lambda: mod.normalize_term("Gatos?"), lambda: mod.normalize_term("Gatos?"))
    return fn, (), returns((
        returns("gatos?"), raises(NameError, "name '_EDGE_PUNCTUATION' is not defined")))


@scenario
def edge_sub_restores_the_module_pattern(mod):
    genuine = mod._EDGE_PUNCTUATION

    def sub(repl, text):
        mod._EDGE_PUNCTUATION = genuine
        return "zz" + text

    mod._EDGE_PUNCTUATION = Pattern(sub)
    fn = calls(lambda: mod.normalize_term("Gatos?"), lambda: mod.normalize_term("Gatos?"))
    return fn, (), returns((returns("zzgatos?"), returns("gato")))


@scenario
def edge_sub_calls_normalize_term(mod):
    genuine = mod._EDGE_PUNCTUATION

    def sub(repl, text):
        mod._EDGE_PUNCTUATION = genuine
        return mod.normalize_term(text)      # "carros?" -> "carro"

    mod._EDGE_PUNCTUATION = Pattern(sub)
    # the outer call goes on with "carro": no table entry, no plural rule
    return mod.normalize_term, ("Carros?",), returns("carro")


@scenario
def ud_normalize_restores_genuine_module(mod):
    def normalize(form, text):
        mod.unicodedata = GENUINE_UNICODEDATA
        return "xa\u0301\u0316b"

    mod.unicodedata = ns_of(normalize=normalize, category=lambda c: "Ll")
    # the character tests read the genuine module: its category drops the marks
    return mod.normalize_term, ("anything",), returns("xab")


@scenario
def ud_normalize_deletes_unicodedata(mod):
    def normalize(form, text):
        del mod.unicodedata
        return text

    mod.unicodedata = ns_of(normalize=normalize, category=unicodedata.category)
    # the decomposition is done; the first character test finds nothing
    fn = calls(lambda: mod.normalize_term("?!"), lambda: mod.normalize_term("ab"))
    return fn, (), returns((returns(""), raises(NameError, "name 'unicodedata' is not defined")))


@scenario
def ud_category_switches_module(mod):
    second = ns_of(normalize=raiser("normalize is read once"), category=lambda c: "Mn")

    def category(char):
        mod.unicodedata = second
        return "Ll"

    mod.unicodedata = ns_of(normalize=unicodedata.normalize, category=category)
    return mod.normalize_term, ("Abcd",), returns("a")


@scenario
def ud_category_rebinds_irregular_plurals(mod):
    def category(char):
        mod.IRREGULAR_PLURALS = {"gato": "felino"}
        return "Ll"

    mod.unicodedata = ns_of(normalize=unicodedata.normalize, category=category)
    return mod.normalize_term, ("Gato",), returns("felino")


@scenario
def ud_category_ne_deletes_unicodedata(mod):
    class Category:
        def __ne__(self, other):
            del mod.unicodedata
            return True

    mod.unicodedata = ns_of(normalize=unicodedata.normalize, category=lambda c: Category())
    fn = calls(lambda: mod.normalize_term("a"), lambda: mod.normalize_term("ab"))
    return fn, (), returns((returns("a"), raises(NameError, "name 'unicodedata' is not defined")))


@scenario
def plurals_contains_deletes_the_table(mod):
    class Table:
        def __contains__(self, key):
            del mod.IRREGULAR_PLURALS
            return True

    mod.IRREGULAR_PLURALS = Table()
    return mod.normalize_term, ("gato",), raises(
        NameError, "name 'IRREGULAR_PLURALS' is not defined")


@scenario
def plurals_contains_rebinds_normalize_term(mod):
    class Table(dict):
        def __contains__(self, key):
            mod.normalize_term = str.upper
            return False

    mod.IRREGULAR_PLURALS = Table()
    # the first element runs the module's own normalize_term, the second str.upper
    return mod.normalize_items, (["Gatos", "rato", "pato"],), returns({"gato", "RATO", "PATO"})


@scenario
def plurals_getitem_deletes_normalize_term(mod):
    class Table:
        def __contains__(self, key):
            return True

        def __getitem__(self, key):
            del mod.normalize_term
            return "auto"

    mod.IRREGULAR_PLURALS = Table()
    return mod.extract_concepts, ("carros gatos",), raises(
        NameError, "name 'normalize_term' is not defined")


@scenario
def normalize_term_rebinds_stop_words(mod):
    def normalize_term(term):
        mod.STOP_WORDS = {"bbb"}
        return term

    mod.normalize_term = normalize_term
    return mod.extract_concepts, ("aaa bbb ccc",), returns(["aaa", "ccc"])


@scenario
def normalize_term_deletes_itself_items(mod):
    def normalize_term(term):
        del mod.normalize_term
        return term

    mod.normalize_term = normalize_term
    return mod.normalize_items, (["aa", "bb"],), raises(
        NameError, "name 'normalize_term' is not defined")


@scenario
def normalize_term_deletes_itself_concepts(mod):
    def normalize_term(term):
        del mod.normalize_term
        return term

    mod.normalize_term = normalize_term
    return mod.extract_concepts, ("aaa bbb",), raises(
        NameError, "name 'normalize_term' is not defined")


@scenario
def normalize_term_deletes_itself_nothing_left_to_call(mod):
    def normalize_term(term):
        del mod.normalize_term
        return term

    mod.normalize_term = normalize_term
    return mod.normalize_items, (["aa", "", "  ", 3, None],), returns({"aa"})


@scenario
def normalize_term_restores_the_module_function(mod):
    genuine = mod.normalize_term

    def normalize_term(term):
        mod.normalize_term = genuine
        return "first"

    mod.normalize_term = normalize_term
    return mod.normalize_items, (["x", "Carros", "Ve\u00edculos"],), returns(
        {"first", "carro", "veiculo"})


@scenario
def normalize_term_rebinds_stop_words_to_non_container(mod):
    def normalize_term(term):
        mod.STOP_WORDS = 5
        return term

    mod.normalize_term = normalize_term
    return mod.extract_concepts, ("aaa",), raises(
        TypeError, NOT_A_CONTAINER_INT)


@scenario
def stop_contains_rebinds_stop_words(mod):
    class Stop:
        def __contains__(self, key):
            mod.STOP_WORDS = {"ccc"}
            return False

    mod.STOP_WORDS = Stop()
    return mod.extract_concepts, ("aaa ccc ddd",), returns(["aaa", "ddd"])


@scenario
def stop_contains_deletes_stop_words(mod):
    class Stop:
        def __contains__(self, key):
            del mod.STOP_WORDS
            return False

    mod.STOP_WORDS = Stop()
    fn = calls(lambda: mod.extract_concepts("aaa bb c"), lambda: mod.extract_concepts("aaa bbb"))
    return fn, (), returns((
        returns(["aaa"]), raises(NameError, "name 'STOP_WORDS' is not defined")))


@scenario
def stop_contains_rebinds_normalize_term(mod):
    class Stop:
        def __contains__(self, key):
            mod.normalize_term = str.upper
            return False

    mod.STOP_WORDS = Stop()
    return mod.extract_concepts, ("Carros bbb",), returns(["carro", "BBB"])


@scenario
def key_hash_rebinds_normalize_term(mod):
    class RebindingKey(Key):
        def __hash__(self):
            mod.normalize_term = lambda term: "second:" + term
            return 1

    mod.normalize_term = lambda term: RebindingKey(name=term)
    return mod.normalize_items, (["a", "b"],), returns_set(RebindingKey(name="a"), "second:b")


@scenario
def key_bool_deletes_normalize_term(mod):
    class DeletingKey(Key):
        def __bool__(self):
            del mod.normalize_term
            return False

    mod.normalize_term = lambda term: DeletingKey(name=term)
    return mod.normalize_items, (["a", "b"],), raises(
        NameError, "name 'normalize_term' is not defined")


@scenario
def element_strip_rebinds_normalize_term(mod):
    class Element(str):
        def strip(self):
            mod.normalize_term = lambda term: "via strip"
            return "x"

    return mod.normalize_items, (["Gatos", Element("y"), "Ratos"],), returns(
        {"gato", "via strip"})


@scenario
def flag_bool_rebinds_tiktoken(mod):
    class Flag:
        def __bool__(self):
            mod.tiktoken = StandInTiktoken(10)
            return True

    mod._HAS_TIKTOKEN = Flag()
    mod.tiktoken = StandInTiktoken(1)
    return mod.count_tokens, ("abc",), returns(30)


@scenario
def flag_bool_deletes_tiktoken(mod):
    class Flag:
        def __bool__(self):
            del mod.tiktoken
            return True

    mod._HAS_TIKTOKEN = Flag()
    mod.tiktoken = StandInTiktoken(1)
    return mod.count_tokens, ("abc",), raises(NameError, "name 'tiktoken' is not defined")


@scenario
def flag_bool_rebinds_count_tokens(mod):
    class Flag:
        def __bool__(self):
            mod.count_tokens = lambda text, model_name: 100
            return False

    mod._HAS_TIKTOKEN = Flag()
    # the first message runs the module's count_tokens (the estimate), the
    # second the replacement
    return mod.count_messages_tokens, ([{"content": "abcd"}, {"content": "abcd"}],), returns(102)


@scenario
def encoding_for_model_deletes_flag_then_keyerror(mod):
    class Tiktoken(StandInTiktoken):
        def encoding_for_model(self, name):
            del mod._HAS_TIKTOKEN
            raise KeyError(name)

    mod._HAS_TIKTOKEN = True
    mod.tiktoken = Tiktoken(10)
    fn = calls(lambda: mod.count_tokens("abcd"), lambda: mod.count_tokens("abcd"))
    return fn, (), returns((returns(44), raises(
        NameError, "name '_HAS_TIKTOKEN' is not defined")))


@scenario
def encode_deletes_tiktoken_between_messages(mod):
    class Encoder:
        def encode(self, text):
            del mod.tiktoken
            return [0, 0]

    mod._HAS_TIKTOKEN = True
    mod.tiktoken = ns_of(encoding_for_model=lambda name: Encoder())
    return mod.count_messages_tokens, ([{"content": "a"}, {"content": "b"}],), raises(
        NameError, "name 'tiktoken' is not defined")


@scenario
def encode_clears_the_message(mod):
    content = "".join(["content ", "held by the message only"])
    messages = [{"content": content}]
    content_copy = str(content)

    class Encoder:
        def encode(self, text):
            messages[0].clear()
            return list(text)

    mod._HAS_TIKTOKEN = True
    mod.tiktoken = ns_of(encoding_for_model=lambda name: Encoder())
    return mod.count_messages_tokens, (messages,), returns(len(content_copy))


@scenario
def encode_len_rebinds_flag(mod):
    class Tokens:
        def __len__(self):
            mod._HAS_TIKTOKEN = False
            return 7

    mod._HAS_TIKTOKEN = True
    mod.tiktoken = EncoderReturning(Tokens())
    return mod.count_messages_tokens, ([{"content": "abcd"}, {"content": "abcdefgh"}],), returns(
        7 + 3)


@scenario
def count_tokens_deletes_itself(mod):
    def count_tokens(text, model_name):
        del mod.count_tokens
        return 1

    mod.count_tokens = count_tokens
    return mod.count_messages_tokens, ([{}, {}],), raises(
        NameError, "name 'count_tokens' is not defined")


@scenario
def count_tokens_restores_the_module_function(mod):
    genuine = mod.count_tokens

    def count_tokens(text, model_name):
        mod.count_tokens = genuine
        return 100

    mod.count_tokens = count_tokens
    mod._HAS_TIKTOKEN = False
    return mod.count_messages_tokens, ([{"content": "abcd"}] * 3,), returns(100 + 2 + 2)


@scenario
def total_radd_rebinds_count_tokens(mod):
    class Count:
        def __radd__(self, other):
            mod.count_tokens = lambda text, model_name: 7
            return other + 5

    mod.count_tokens = lambda text, model_name: Count()
    return mod.count_messages_tokens, ([{}, {}, {}],), returns(5 + 7 + 7)


@scenario
def get_deletes_the_flag(mod):
    class Message:
        def get(self, key, default):
            del mod._HAS_TIKTOKEN
            return "abcd"

    mod._HAS_TIKTOKEN = False
    return mod.count_messages_tokens, ([Message()],), raises(
        NameError, "name '_HAS_TIKTOKEN' is not defined")


@scenario
def realpath_deletes_os_without_base(mod):
    mod.os = fake_os(realpath=lambda p: delattr(mod, "os") or "/r/" + p)
    return mod.validate_file_path, ("p",), returns("/r/p")


@scenario
def realpath_deletes_os_with_base(mod):
    mod.os = fake_os(realpath=lambda p: delattr(mod, "os") or "/r/" + p)
    return mod.validate_file_path, ("p", "b"), raises(NameError, "name 'os' is not defined")


def _base_deletes_os(mod, resolved_base):
    """A stand-in os whose realpath of "b" deletes the module's os; the
    returned function keeps the stand-in alive (the arguments' counts are
    compared, and the stand-in's table refers to them)."""
    table = {"p": "/b/x", "b": resolved_base}

    def realpath(p):
        if p == "b":
            del mod.os
        return table[p]

    mod.os = stand_in = fake_os(realpath=realpath)
    return lambda *args: (stand_in, mod.validate_file_path(*args))[1]


@scenario
def realpath_of_base_deletes_os_same_path(mod):
    fn = _base_deletes_os(mod, "/b/x")         # equal: os.sep is not read again
    return fn, ("p", "b"), returns("/b/x")


@scenario
def realpath_of_base_deletes_os_other_path(mod):
    fn = _base_deletes_os(mod, "/b")
    return fn, ("p", "b"), raises(NameError, "name 'os' is not defined")


@scenario
def sep_rebinds_os(mod):
    class Os:
        @property
        def sep(self):
            mod.os = fake_os(realpath=lambda p: "/second/" + p)
            return "/"

        path = ns_of(realpath=raiser("the first os.path is never read"))

    mod.os = Os()
    return mod.validate_file_path, ("p",), returns("/second/p")


@scenario
def realpath_calls_validate_file_path(mod):
    depth = [0]

    def realpath(p):
        depth[0] += 1
        if depth[0] < 3:
            return mod.validate_file_path(p + "/x")
        return "/end/" + p

    mod.os = fake_os(realpath=realpath)
    return mod.validate_file_path, ("p",), returns("/end/p/x/x")


@scenario
def min_length_index_deletes_stop_words(mod):
    class Length:
        def __index__(self):
            del mod.STOP_WORDS
            return 2

    return mod.extract_concepts, ("ab abcd", Length()), raises(
        NameError, "name 'STOP_WORDS' is not defined")


@scenario
def min_length_index_rebinds_normalize_term(mod):
    class Length:
        def __index__(self):
            mod.normalize_term = str.upper
            return 2

    return mod.extract_concepts, ("ab abcd", Length()), returns(["ABCD"])


@scenario
def min_length_index_calls_extract_concepts(mod):
    class Length:
        def __index__(self):
            return len(mod.extract_concepts("one two three", 0))

    return mod.extract_concepts, ("ab abc abcd", Length()), returns(["abcd"])


class TestCallbacksRebindingGlobals:
    @pytest.mark.parametrize("make", list(SCENARIOS.values()), ids=list(SCENARIOS))
    def test_callbacks_that_rebind_globals(self, mod, make):
        fn, args, expected = make(mod)
        assert checked(fn, args) == expected


# --------------------------------------------------------------------------
# keys planted in the module namespace
# --------------------------------------------------------------------------
#
# A str-subclass key that hashes like a global's name and sits before that
# name in the namespace dict's probe order is compared with the name at every
# read of the global, exactly as the interpreter's own global lookup compares
# it.  So its __eq__ runs on every read: it can fail the read, answer it with
# another value, or rebind things -- and, by changing the namespace every
# time, it also rules out any answer remembered from an earlier read.


@pytest.fixture
def plant(mod):
    """plant(name, on_compare, value=None): put a NamespaceKey for `name`
    before `name` in the module namespace (disarmed; arm it with .armed).
    The keys are taken out again, disarmed, after the test."""
    ns = vars(mod)
    planted = []

    def plant_key(name, on_compare, value=None):
        current = ns.pop(name)
        key = NamespaceKey(name, on_compare)
        ns[key] = value           # takes the probe slot that `name` left
        ns[name] = current
        planted.append(key)
        return key

    yield plant_key
    for key in planted:
        key.armed = False
        ns.pop(key, None)


def _setup_tokenizer(mod):
    mod._HAS_TIKTOKEN = True
    mod.tiktoken = StandInTiktoken(10)


def with_tokenizer(call):
    """Marks a call that needs the stand-in tokenizer bound first (before the
    key is armed: binding a global compares the planted key too)."""
    call.setup = _setup_tokenizer
    return call


def setup_for(call, mod):
    getattr(call, "setup", lambda m: None)(mod)


READERS = [
    # name, call, traceback entries of a failed read
    ("_EDGE_PUNCTUATION", lambda m: m.normalize_term("Gato"), ["normalize_term"]),
    ("unicodedata", lambda m: m.normalize_term("Gato"), ["normalize_term"]),
    ("unicodedata", lambda m: m.normalize_term("A\u00e7\u00e3o"), ["normalize_term"]),
    ("IRREGULAR_PLURALS", lambda m: m.normalize_term("Gato"), ["normalize_term"]),
    ("IRREGULAR_PLURALS", lambda m: m.extract_concepts("Gato"),
     ["extract_concepts", "normalize_term"]),
    ("normalize_term", lambda m: m.normalize_items(["a"]), ["normalize_items"]),
    ("normalize_term", lambda m: m.extract_concepts("a"), ["extract_concepts"]),
    ("STOP_WORDS", lambda m: m.extract_concepts("abcd"), ["extract_concepts"]),
    ("_HAS_TIKTOKEN", lambda m: m.count_tokens("abcd"), ["count_tokens"]),
    ("_HAS_TIKTOKEN", lambda m: m.count_messages_tokens([{"content": "a"}]),
     ["count_messages_tokens", "count_tokens"]),
    ("tiktoken", with_tokenizer(lambda m: m.count_tokens("abcd")), ["count_tokens"]),
    ("count_tokens", lambda m: m.count_messages_tokens([{}]), ["count_messages_tokens"]),
    ("os", lambda m: m.validate_file_path("/a"), ["validate_file_path"]),
]
READER_IDS = [f"{name}-{i}" for i, (name, _, _) in enumerate(READERS)]


def _fake_os():
    return fake_os(realpath=lambda p: "/fake" + p)


ANSWERED = [
    # name, value under the planted key, call, result
    ("_EDGE_PUNCTUATION", lambda: re.compile("[aeiou]"), lambda m: m.normalize_term("gatos"),
     "gts"),
    ("unicodedata", lambda: ns_of(normalize=lambda f, s: s.upper(), category=lambda c: "Lu"),
     lambda m: m.normalize_term("gato"), "GATO"),
    ("IRREGULAR_PLURALS", lambda: {"gato": "felino"}, lambda m: m.normalize_term("Gato"),
     "felino"),
    ("normalize_term", lambda: str.upper, lambda m: m.normalize_items(["ab"]), {"AB"}),
    ("normalize_term", lambda: str.upper, lambda m: m.extract_concepts("abc"), ["ABC"]),
    ("STOP_WORDS", lambda: {"abcd"}, lambda m: m.extract_concepts("abcd abcde"), ["abcde"]),
    ("_HAS_TIKTOKEN", lambda: False, lambda m: m.count_tokens("abcd"), 2),
    ("tiktoken", lambda: StandInTiktoken(5), with_tokenizer(lambda m: m.count_tokens("abc")),
     15),
    ("count_tokens", lambda: (lambda t, m: 7), lambda m: m.count_messages_tokens([{}, {}]), 14),
    ("os", _fake_os, lambda m: m.validate_file_path("/a"), "/fake/a"),
]


# How often one call reads each global, as the bodies are written: the
# normaliser reads unicodedata once for the decomposition and once for every
# character tested, IRREGULAR_PLURALS once more when the term is a key, the
# loops read their callee once per element, word or message, and
# validate_file_path reads os two, three or four times.
def reads(name, call, count, stand_in_unicodedata=False, id_=None):
    return pytest.param(name, call, count, stand_in_unicodedata, id=id_)


READ_COUNTS = [
    reads("_EDGE_PUNCTUATION", lambda m: m.normalize_term("A\u00e7\u00e3o"), 1, id_="edge"),
    reads("_EDGE_PUNCTUATION", lambda m: m.normalize_term("gato"), 1, id_="edge-ascii"),
    # "a\u00e7\u00e3o" decomposes into six characters: 1 + 6 reads
    reads("unicodedata", lambda m: m.normalize_term("A\u00e7\u00e3o"), 7, id_="ud-genuine"),
    reads("unicodedata", lambda m: m.normalize_term("gato"), 5, id_="ud-genuine-ascii"),
    reads("unicodedata", lambda m: m.normalize_term("\u03a3A"), 3, id_="ud-genuine-sigma"),
    reads("unicodedata", lambda m: m.normalize_term("?!"), 1, id_="ud-genuine-empty"),
    reads("unicodedata", lambda m: m.normalize_term("gato"), 5, True, id_="ud-stand-in-ascii"),
    reads("unicodedata", lambda m: m.normalize_term("A\u00e7\u00e3o"), 7, True,
          id_="ud-stand-in"),
    reads("unicodedata", lambda m: m.normalize_term("?!\u00bf"), 1, True,
          id_="ud-stand-in-empty"),
    reads("IRREGULAR_PLURALS", lambda m: m.normalize_term("Carros"), 2, id_="plurals-key"),
    reads("IRREGULAR_PLURALS", lambda m: m.normalize_term("gatos"), 1, id_="plurals-no-key"),
    reads("normalize_term", lambda m: m.normalize_items(["a", "", 3, "b", " "]), 2, id_="items"),
    reads("normalize_term", lambda m: m.extract_concepts("a bb ccc"), 3, id_="concepts"),
    reads("STOP_WORDS", lambda m: m.extract_concepts("a bb ccc dddd"), 2, id_="stop-words"),
    reads("_HAS_TIKTOKEN", with_tokenizer(lambda m: m.count_tokens("abc")), 1, id_="flag"),
    reads("_HAS_TIKTOKEN", with_tokenizer(lambda m: m.count_tokens("")), 0,
          id_="flag-empty-text"),
    reads("tiktoken", with_tokenizer(lambda m: m.count_tokens("abc")), 1, id_="tiktoken"),
    reads("tiktoken", with_tokenizer(lambda m: m.count_tokens("abc", "unknown")), 2,
          id_="tiktoken-fallback"),
    reads("count_tokens", with_tokenizer(
        lambda m: m.count_messages_tokens([{}, {"content": "x"}])), 2, id_="messages"),
    reads("os", lambda m: m.validate_file_path("/a"), 2, id_="os"),
    reads("os", lambda m: m.validate_file_path("/a/b", "/a"), 4, id_="os-base"),
    reads("os", lambda m: m.validate_file_path("/a", "/a"), 3, id_="os-base-equal"),
    reads("os", lambda m: m.validate_file_path("a/../b", "/a"), 1, id_="os-traversal"),
]


class TestPlantedNamespaceKeys:
    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("name, call, entries", READERS, ids=READER_IDS)
    def test_failing_comparison_fails_the_read(self, mod, plant, name, call, entries):
        def on_compare(other):
            raise Boom("compared with " + other)

        setup_for(call, mod)
        key = plant(name, on_compare)
        key.armed = True
        exc = raised(call, mod)
        key.armed = False
        assert type(exc) is Boom and str(exc) == "compared with " + name
        assert module_entries(exc) == ["norquill.utils.text." + e for e in entries]

    def test_key_error_from_the_read_of_tiktoken_takes_the_fallback(self, mod, plant):
        """The read of tiktoken lies inside the try statement of the tokenizer
        path: a KeyError raised by the read itself is handled like one raised by
        encoding_for_model, and the fallback reads tiktoken again."""
        ns, seen = vars(mod), []

        def on_compare(other):
            seen.append(other)
            ns["_planted_tick"] = object()
            if len(seen) == 1:
                raise KeyError("first read")
            return True

        ns["_planted_tick"] = None
        _setup_tokenizer(mod)
        key = plant("tiktoken", on_compare, StandInTiktoken(3))
        ns["_planted_tick"] = object()
        key.armed = True
        got = outcome(mod.count_tokens, "abcd")
        key.armed = False
        assert got == returns(4 * (3 + 1))      # get_encoding of the planted value
        assert seen == ["tiktoken", "tiktoken"]

    @pytest.mark.parametrize("name, value, call, result", ANSWERED,
                             ids=[f"{a[0]}-{i}" for i, a in enumerate(ANSWERED)])
    def test_equal_key_answers_the_read(self, mod, plant, name, value, call, result):
        setup_for(call, mod)
        key = plant(name, lambda other: True, value())
        key.armed = True
        got = outcome(call, mod)
        key.armed = False
        assert got == returns(result)

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("name, call, count, stand_in_unicodedata", READ_COUNTS)
    def test_every_read_reaches_the_namespace(self, mod, plant, name, call, count, stand_in_unicodedata):
        ns = vars(mod)
        seen = []

        def on_compare(other):
            seen.append(str.__str__(other))
            ns["_planted_tick"] = object()    # the namespace changes at every read
            return True

        ns["_planted_tick"] = None
        setup_for(call, mod)
        if stand_in_unicodedata:
            mod.unicodedata = ns_of(normalize=unicodedata.normalize, category=unicodedata.category)
        expected = outcome(call, mod)
        # The key answers with the global's own value: a read ends at the key,
        # at its first comparison (a probe sequence may pass one slot twice).
        key = plant(name, on_compare, getattr(mod, name))
        ns["_planted_tick"] = object()
        key.armed = True
        got = outcome(call, mod)
        key.armed = False
        assert got == expected
        assert seen == [name] * count


# --------------------------------------------------------------------------
# lists mutated while they are walked
# --------------------------------------------------------------------------
#
# normalize_items and count_messages_tokens walk their list as a Python for
# loop does: the length is read before every step and the element is taken
# at the current index.  The model's loops are Python for loops, so both run
# the same scenario on fresh objects and must agree on the result, on what
# the list holds afterwards and on the calls made.

ITEM_MUTATIONS = {
    # name: (items, step at which to mutate (None: every step), action)
    "append": (["a", "b"], 1, lambda items: items.append("c")),
    "append-each-step": (["a"], None, lambda items: len(items) < 5 and items.append("x")),
    "extend-with-skipped": (["a", "b"], 1, lambda items: items.extend([3, "", StrSub("s")])),
    "clear": (["a", "b", "c"], 1, list.clear),
    "pop-front": (["a", "b", "c", "d"], 1, lambda items: items.pop(0)),
    "pop-back": (["a", "b", "c"], 1, list.pop),
    "insert-front": (["a", "b", "c"], 2, lambda items: items.insert(0, "front")),
    "replace-next-with-int": (["a", "b", "c"], 1, lambda items: items.__setitem__(1, 3)),
    "replace-next-with-subclass": (["a", "b"], 1,
                                   lambda items: items.__setitem__(1, StrSub(" b "))),
    "replace-all": (["a", "b"], 1, lambda items: items.__setitem__(slice(None), list("pqrs"))),
    "reverse": (["a", "b", "c", "d"], 2, list.reverse),
    "sort": (["d", "c", "b", "a"], 2, list.sort),
    "double": (["a", "b"], 1, lambda items: items.__imul__(2)),
    "shrink-to-current": (["a", "b", "c"], 1, lambda items: items.__delitem__(slice(1, None))),
    "sort-mixed-raises": (["b", 1, "a"], 1, list.sort),
}


def item_scenario(items, at, action):
    """Fresh items and a replacement normalize_term that logs each term and
    runs `action` on the list at step `at`."""
    def make(log):
        fresh = list(items)

        def normalize_term(term):
            log.append(repr(term))
            if at is None or len(log) == at:
                action(fresh)
            return "k:" + term

        return fresh, normalize_term
    return make


def run_items(fn, make):
    log = []
    items, normalize_term = make(log)
    got = outcome(fn, items, normalize_term)
    return got, describe(items), log


MESSAGE_MUTATIONS = {
    "append": (2, lambda messages: messages.append({"content": "appended"})),
    "append-each-step": (None, lambda messages: len(messages) < 6 and messages.append(
        {"content": "x" * len(messages)})),
    "clear": (1, list.clear),
    "pop-front": (1, lambda messages: messages.pop(0)),
    "insert-front": (2, lambda messages: messages.insert(0, {"content": "front"})),
    "replace-next-with-non-mapping": (1, lambda messages: messages.__setitem__(1, "text")),
    "replace-next-with-getter": (1, lambda messages: messages.__setitem__(1, Getter())),
    "replace-all": (1, lambda messages: messages.__setitem__(
        slice(None), [{"content": c} for c in ("p", "qq", "rrr")])),
    "reverse": (2, list.reverse),
    "shrink-to-current": (2, lambda messages: messages.__delitem__(slice(2, None))),
}


class Getter:
    def get(self, key, default):
        return "getter"

    def __repr__(self):
        return "Getter()"


def message_scenario(at, action, where):
    """Fresh messages and a replacement count_tokens that logs each content;
    `action` runs on the list at step `at`, from count_tokens itself or from
    the addition of its result to the total."""
    def make(log):
        messages = [{"content": c} for c in ("a", "bb", "ccc", "dddd")]

        class Count:
            def __init__(self, n):
                self.n = n

            def __radd__(self, total):
                mutate()
                return total + self.n

        def mutate():
            if at is None or len(log) == at:
                action(messages)

        def count_tokens(content, model_name):
            log.append(repr(content))
            if where == "count_tokens":
                mutate()
                return len(content)
            return Count(len(content))

        return messages, count_tokens
    return make


class Tracked:
    """A message that only the list holds; its get empties the list."""

    def __init__(self, messages, content):
        self.messages, self.content = messages, content

    def get(self, key, default):
        self.messages.clear()       # drops the list's reference to self
        gc.collect()
        return self.content


class TestListsMutatedWhileWalked:
    @pytest.mark.parametrize("items, at, action", list(ITEM_MUTATIONS.values()),
                             ids=list(ITEM_MUTATIONS))
    def test_normalize_items_list_mutated_by_normalize_term(self, mod, items, at, action):
        make = item_scenario(items, at, action)

        def native(fresh, normalize_term):
            mod.normalize_term = normalize_term
            return checked(mod.normalize_items, (fresh,), elements=False)

        got = run_items(lambda *a: native(*a), make)
        expected = run_items(lambda fresh, nt: outcome(model.normalize_items, fresh,
                                                       normalize_term=nt), make)
        assert got == expected

    @pytest.mark.thread_unsafe
    def test_normalize_items_list_mutated_by_strip_and_truth(self, mod):
        """The element's own strip() and the key's truth test mutate the list."""
        def make(log):
            items = []

            class Element(str):
                def strip(self):
                    log.append("strip " + str.__str__(self))
                    if str.__str__(self) == "e1":
                        items.append("late")
                        items[0] = "replaced"
                    return str.strip(self)

            class Truthy(str):
                def __bool__(self):
                    log.append("bool " + str.__str__(self))
                    if str.__str__(self) == "k:late":
                        items.clear()
                    return True

            items.extend(["first", Element("e1"), Element("e2"), 7])

            def normalize_term(term):
                return Truthy("k:" + str.__str__(term))

            return items, normalize_term

        def native(items, normalize_term):
            mod.normalize_term = normalize_term
            return mod.normalize_items(items)

        got = run_items(native, make)
        expected = run_items(lambda items, nt: model.normalize_items(items, normalize_term=nt), make)
        assert got == expected
        assert got[2] == ["bool k:first", "strip e1", "bool k:e1", "strip e2", "bool k:e2",
                          "bool k:late"]

    @pytest.mark.parametrize("where", ["count_tokens", "addition"])
    @pytest.mark.parametrize("at, action", list(MESSAGE_MUTATIONS.values()),
                             ids=list(MESSAGE_MUTATIONS))
    def test_count_messages_tokens_list_mutated_during_the_loop(self, mod, at, action, where):
        make = message_scenario(at, action, where)

        def native(messages, count_tokens):
            mod.count_tokens = count_tokens
            return checked(mod.count_messages_tokens, (messages,), elements=False)

        got = run_items(native, make)
        expected = run_items(lambda messages, ct: outcome(
            model.count_messages_tokens, messages, count_tokens=ct), make)
        assert got == expected

    def test_elements_dropped_by_the_list_stay_alive_for_their_step(self, mod):
        refs = []

        def build_messages():
            messages = []
            messages.extend(Tracked(messages, "abcd" * i) for i in (1, 2))
            refs.extend(weakref.ref(m) for m in messages)
            return messages

        mod._HAS_TIKTOKEN = False
        messages = build_messages()
        assert mod.count_messages_tokens(messages) == 2   # the second is never reached
        assert messages == []

        class Element(str):
            def strip(self):
                items.clear()  # noqa: F821 (unbound only by the del after the last call)
                gc.collect()
                return "x"

        items = [Element("only-in-the-list"), Element("never reached")]
        refs.extend(weakref.ref(e) for e in items)
        seen = []
        mod.normalize_term = lambda term: seen.append(str.__str__(term)) or term  # noqa: F821 (unbound only by the del after the last call)
        result = mod.normalize_items(items)
        assert seen == ["only-in-the-list"] and [type(k) for k in result] == [Element]
        del result, messages, items, seen
        gc.collect()
        assert [r() for r in refs] == [None] * len(refs)


# --------------------------------------------------------------------------
# keyword names that are str subclasses
# --------------------------------------------------------------------------
#
# A keyword name that is an instance of a str subclass is compared with the
# parameter names by `==`, its own __eq__ taking part; its hash is never
# asked.  The same holds whether the call comes with a keyword dict (the
# interpreter turns it into keyword names) or as a vectorcall.


class HashBombName(str):
    """A keyword name whose __hash__ raises once armed (after any dict has
    been built around it); its equality is str's own."""

    armed = False

    def __hash__(self):
        if self.armed:
            raise Boom("hash of keyword " + str.__str__(self))
        return str.__hash__(self)


class NotImplementedName(str):
    def __eq__(self, other):
        return NotImplemented

    __hash__ = str.__hash__


class AlwaysEqualName(str):
    """Equal to every parameter name; the answer is a truthy non-bool."""

    def __eq__(self, other):
        return ["truthy"]

    __hash__ = str.__hash__


class BadTruthName(str):
    def __eq__(self, other):
        return BoolRaises()

    __hash__ = str.__hash__


class RecordingName(str):
    log = []

    def __eq__(self, other):
        RecordingName.log.append(str.__str__(other))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class DisguisedName(str):
    """Shows itself as something else: the messages use its text."""

    def __str__(self):
        return "disguise"

    __repr__ = __format__ = lambda self, *args: "disguise"
    __eq__ = str.__eq__
    __hash__ = str.__hash__


class HookName(str):
    """Runs `hook` at every comparison, then compares as str."""

    def __new__(cls, value, hook):
        name = str.__new__(cls, value)
        name.hook = hook
        return name

    def __eq__(self, other):
        self.hook()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def _unset_flag(mod):
    mod._HAS_TIKTOKEN = False


def dup(name, keyword):
    return raises(TypeError, f"{name}() got multiple values for keyword argument '{keyword}'")


def unexpected(name, keyword):
    return raises(TypeError, f"{name}() got an unexpected keyword argument '{keyword}'")


KEYWORD_CASES = [
    # id, function, positional arguments, (name, value) pairs, expected
    ("hash-bomb-second", "count_tokens", ("abcd",),
     lambda: [(armed(HashBombName("model")), "m")], returns(2)),
    ("hash-bomb-first", "count_tokens", (), lambda: [(armed(HashBombName("text")), "abcdefgh")],
     returns(3)),
    ("hash-bomb-both", "extract_concepts", (),
     lambda: [(armed(HashBombName("min_length")), 3), (armed(HashBombName("query")), "ab abcd")],
     returns(["abcd"])),
    ("hash-bomb-duplicate", "normalize_term", ("a",),
     lambda: [(armed(HashBombName("term")), "b")], dup("normalize_term", "term")),
    ("hash-bomb-unexpected", "validate_file_path", ("/a",),
     lambda: [(armed(HashBombName("bogus")), 1)], unexpected("validate_file_path", "bogus")),
    ("notimplemented-binds-by-text", "extract_concepts", ("ab abc abcd",),
     lambda: [(NotImplementedName("min_length"), 3)], returns(["abcd"])),
    ("notimplemented-unexpected", "normalize_items", (),
     lambda: [(NotImplementedName("item"), [])], unexpected("normalize_items", "item")),
    ("always-equal-takes-first-unfilled", "count_tokens", (),
     lambda: [(AlwaysEqualName("zz"), "abcdefgh")], returns(3)),
    ("always-equal-takes-second", "count_tokens", ("abcd",),
     lambda: [(AlwaysEqualName("zz"), "m")], returns(2)),
    ("always-equal-then-duplicate", "normalize_term", ("a",),
     lambda: [(AlwaysEqualName("zz"), "b")], dup("normalize_term", "zz")),
    ("bad-truth", "count_tokens", ("abcd",), lambda: [(BadTruthName("model"), "m")],
     raises(Boom, "bool")),
    ("disguised-unexpected", "count_tokens", ("a",), lambda: [(DisguisedName("bogus"), 1)],
     unexpected("count_tokens", "bogus")),
    ("disguised-binds", "normalize_term", (), lambda: [(DisguisedName("term"), "Gatos")],
     returns("gato")),
    ("non-ascii-subclass-name", "count_tokens", ("a",),
     lambda: [(HashBombName("m\u00f6del"), 1)], unexpected("count_tokens", "m\u00f6del")),
]


def _vectorcall():
    if importlib.util.find_spec("_testcapi") is None:
        pytest.skip("_testcapi is not available")
    import _testcapi

    if not hasattr(_testcapi, "pyobject_vectorcall"):
        pytest.skip("_testcapi.pyobject_vectorcall is not available")
    return _testcapi.pyobject_vectorcall


def _keyword_dict(pairs):
    """A keyword dict built around (possibly armed) names: armed names are
    disarmed while the dict is built."""
    bombs = [name for name, _ in pairs if isinstance(name, HashBombName) and name.armed]
    for name in bombs:
        name.armed = False
    kwargs = {name: unshared(value) for name, value in pairs}
    armed(*bombs) if bombs else None
    return kwargs


class TestStrSubclassKeywordNames:
    @pytest.mark.parametrize("how", ["dict", "vectorcall"])
    @pytest.mark.parametrize("name, args, pairs, expected", [c[1:] for c in KEYWORD_CASES],
                             ids=[c[0] for c in KEYWORD_CASES])
    def test_keyword_names_of_str_subclasses(self, mod, how, name, args, pairs, expected):
        _unset_flag(mod)
        fn, pairs = getattr(mod, name), pairs()
        names = [n for n, _ in pairs]
        if how == "dict":
            got = checked(fn, args, _keyword_dict(pairs), watch=names)
        else:
            vectorcall = _vectorcall()
            values = tuple(unshared(v) for v in (*args, *(v for _, v in pairs)))
            got = checked(vectorcall, (fn, values, tuple(names)), watch=[*values, *names])
        assert got == expected

    def test_keyword_errors_from_comparison_have_one_entry(self, mod):
        kwargs = {BadTruthName("model"): "m"}
        exc = raised(lambda: mod.count_tokens("abcd", **kwargs))
        assert type(exc) is Boom
        assert module_entries(exc) == [CT]

    @pytest.mark.parametrize("args, names, log", [
        (("abcd",), ["zz"], ["model", "text"]),          # unfilled first, then the filled
        ((), ["zz"], ["text", "model"]),
        (("p",), ["base_dir"], ["base_dir"]),
        ((), ["base_dir", "path"], ["path", "base_dir", "path"]),
    ])
    def test_keyword_comparison_order(self, mod, args, names, log):
        RecordingName.log = []
        kwargs = {RecordingName(n): "/x" for n in names}
        fn = mod.count_tokens if names == ["zz"] else mod.validate_file_path
        RecordingName.log.clear()          # building the dict compared nothing
        checked(fn, args, kwargs)
        assert RecordingName.log == log

    def test_keyword_comparison_rebinds_globals_before_the_body(self, mod):
        mod._HAS_TIKTOKEN = True
        mod.tiktoken = StandInTiktoken(100)
        name = HookName("text", lambda: _unset_flag(mod))
        assert checked(mod.count_tokens, (), {name: "abcd"}, watch=[name]) == returns(2)

    def test_keyword_comparison_calls_back_into_the_module(self, mod):
        inner = []
        name = HookName("term", lambda: inner.append(mod.normalize_term("Carros?")))
        assert checked(mod.normalize_term, (), {name: "Gatos"}, watch=[name]) == returns("gato")
        assert inner == ["carro"]

    def test_repeated_keyword_name_in_a_vectorcall(self, mod):
        """Keyword names that the interpreter never repeats, repeated through a
        raw vectorcall: each is matched against the parameters not filled by
        position, so the later value is the one bound."""
        vectorcall = _vectorcall()
        seen = []
        mod._HAS_TIKTOKEN = True
        mod.tiktoken = ns_of(
            encoding_for_model=lambda name: seen.append(repr(name))
            or StandInEncoder(result=tokens_per_character(1)))
        values = ("abcdefgh", "first", "second")
        got = checked(vectorcall, (mod.count_tokens, values, ("model", "model")), watch=values)
        assert got == returns(8) and seen == ["'second'"]
        got = checked(vectorcall, (mod.count_tokens, ("abc", "x"), ("text",)), watch=["abc", "x"])
        assert got == dup("count_tokens", "text")


# --------------------------------------------------------------------------
# hostile numbers for min_length
# --------------------------------------------------------------------------

PROBE = "x xy xyz wxyz ?"
PROBE_KEYS = ["x", "xy", "xyz", "wxyz", ""]


class IndexReturnsFloat:
    def __index__(self):
        return 2.5


class IndexReturnsBool:
    def __index__(self):
        return True


class IntReturnsIntSub:
    def __int__(self):
        return IntSub(3)


class FloatRaises:
    def __float__(self):
        raise Boom("float")


class TruncOnly:
    def __trunc__(self):
        return 1


class IndexProperty:
    __index__ = raising_property("__index__ attribute")


class IntSubRaises(int):
    def __int__(self):
        raise Boom("int of an int subclass")


class IndexReturnsHuge:
    huge = 10**100

    def __index__(self):
        return self.huge


class ComplexSub(complex):
    pass


HOSTILE_LENGTHS = [IntRaises, IntReturnsStr, IndexRaises, IndexReturnsFloat, IndexReturnsBool,
                   IntReturnsIntSub, FloatRaises, TruncOnly, IndexProperty,
                   lambda: IntSubRaises(1), IndexReturnsHuge, lambda: ComplexSub(1, 0)]


def _expected_for_length(value):
    """What binding min_length does: int() of it (a value that is no number
    at all is refused with the binding message), then the length test."""
    if not model.number_check(value):
        return raises(TypeError, "Argument 'min_length' has incorrect type (expected int, "
                                 f"got {type(value).__name__})")
    try:
        n = int(value)
    except Exception as exc:  # noqa: BLE001
        return raises(type(exc), str(exc))
    return returns([k for k in PROBE_KEYS if len(k) > n])


class TestHostileMinLength:
    @pytest.mark.parametrize("make", HOSTILE_LENGTHS,
                             ids=[getattr(m, "__name__", "") or "value" for m in HOSTILE_LENGTHS])
    def test_hostile_min_length(self, mod, make):
        with warnings.catch_warnings(record=True) as expected_warnings:
            warnings.simplefilter("always")
            expected = _expected_for_length(make())
        value = make()
        with warnings.catch_warnings(record=True) as got_warnings:
            warnings.simplefilter("always")
            got = checked(mod.extract_concepts, (PROBE, value), watch=[IndexReturnsHuge.huge])
        assert got == expected
        assert [(w.category, str(w.message)) for w in got_warnings] == [
            (w.category, str(w.message)) for w in expected_warnings]

    def test_float_of_min_length_is_never_asked(self, mod):
        """A number that only offers __float__ passes the number check, but int()
        does not use __float__: the binding error comes from int()."""
        exc = raised(mod.extract_concepts, PROBE, FloatRaises())
        assert type(exc) is TypeError and "FloatRaises" in str(exc)
        assert module_entries(exc) == [EC]


# --------------------------------------------------------------------------
# re-entrant calls without end: RecursionError, never a crash
# --------------------------------------------------------------------------

RECURSION_SNIPPET = r"""
import re, sys, types, unicodedata
import norquill.utils.text as m

m._HAS_TIKTOKEN = False
ns = vars(m)
saved = dict(ns)

def attempt(fn):
    try:
        fn()
    except RecursionError:
        result = "RecursionError"
    except BaseException as e:
        result = "other:%s:%s" % (type(e).__name__, str(e)[:200])
    else:
        result = "returned"
    for key in [k for k in ns if k not in saved]:
        del ns[key]
    ns.update(saved)
    return result

results = {}

class Pattern:
    def sub(self, repl, text):
        return m.normalize_term(text)
def edge():
    m._EDGE_PUNCTUATION = Pattern()
    m.normalize_term("abc")
results["edge-sub"] = attempt(edge)

def category():
    m.unicodedata = types.SimpleNamespace(
        normalize=unicodedata.normalize,
        category=lambda c: m.normalize_term(c) and "Ll")
    m.normalize_term("abc")
results["unicodedata-category"] = attempt(category)

class Plurals:
    def __contains__(self, key):
        return bool(m.normalize_items([key]))
def plurals():
    m.IRREGULAR_PLURALS = Plurals()
    m.normalize_term("abc")
results["plurals-contains"] = attempt(plurals)

class Stop:
    def __contains__(self, key):
        return bool(m.extract_concepts(key))
def stop():
    m.STOP_WORDS = Stop()
    m.extract_concepts("abcd")
results["stop-words-contains"] = attempt(stop)

class Name(str):
    def __eq__(self, other):
        m.count_tokens(**{Name("text"): "abc"})
        return str.__eq__(self, other)
    __hash__ = str.__hash__
results["keyword-name-eq"] = attempt(lambda: m.count_tokens(**{Name("text"): "abc"}))

class Length:
    def __index__(self):
        return len(m.extract_concepts("abc", Length()))
results["min-length-index"] = attempt(lambda: m.extract_concepts("abc", Length()))

def paths():
    m.os = types.SimpleNamespace(
        sep="/", path=types.SimpleNamespace(realpath=lambda p: m.validate_file_path(p)))
    m.validate_file_path("p")
results["os-realpath"] = attempt(paths)

class Tiktoken:
    def encoding_for_model(self, name):
        raise KeyError(name)
    def get_encoding(self, name):
        return m.count_tokens("abc", "unknown") and None
def tokens():
    m._HAS_TIKTOKEN = True
    m.tiktoken = Tiktoken()
    m.count_tokens("abc", "unknown")
results["tiktoken-fallback"] = attempt(tokens)

class Message:
    def get(self, key, default):
        return m.count_messages_tokens([self]) and "x"
results["message-get"] = attempt(lambda: m.count_messages_tokens([Message()]))

def items_through_builtin():
    m.normalize_term = m.normalize_items     # TypeError, not recursion
    m.normalize_items(["abc"])
results["normalize-term-is-normalize-items"] = attempt(items_through_builtin)

def native_cycle_items():
    # normalize_items -> normalize_term (a Python function) -> normalize_items
    m.normalize_term = lambda term: m.normalize_items([term])
    m.normalize_items(["abc"])
results["items-cycle"] = attempt(native_cycle_items)

for limit in (60, 2000):
    sys.setrecursionlimit(limit)
    def cycle():
        m.count_tokens = m.count_messages_tokens
        messages = []
        messages.append({"content": messages})
        m.count_messages_tokens(messages)
    results["native-cycle-limit-%d" % limit] = attempt(cycle)
    def concepts():
        m.normalize_term = m.extract_concepts
        m.extract_concepts("abc")
    results["concepts-cycle-limit-%d" % limit] = attempt(concepts)
sys.setrecursionlimit(1000)

emit(results=results,
     after=[m.normalize_term("Carros?"), m.extract_concepts("Carros gatos"),
            m.count_messages_tokens([{"content": "abcd"}]),
            m.normalize_items(["Ve\u00edculos"]) == {"veiculo"}])
"""


KEEP_ALL = ns_of(normalize=unicodedata.normalize, category=lambda c: "Ll")
DROP_ALL = ns_of(normalize=unicodedata.normalize, category=lambda c: "Mn")


class TestReentrantCalls:
    def test_unbounded_reentry_ends_in_recursion_error(self):
        result = run_json(RECURSION_SNIPPET)
        expected = {key: "RecursionError" for key in result["results"]}
        expected["normalize-term-is-normalize-items"] = (
            "other:TypeError:Argument 'items' has incorrect type (expected list, got str)")
        assert result["results"] == expected
        assert result["after"] == ["carro", ["carro", "gato"], 2, True]

    def test_fallback_calling_count_tokens_inside_its_handler(self, mod):
        """get_encoding runs as the body of the except clause: the KeyError is
        the exception being handled there, a nested call with its own fallback
        leaves it so, and afterwards nothing is being handled."""
        log, depth = [], [0]

        class Tiktoken(StandInTiktoken):
            def get_encoding(self, name):
                handled = sys.exc_info()[1]
                if depth[0] < 2:
                    depth[0] += 1
                    inner = mod.count_tokens("abcdefgh", "unknown")
                    log.append((repr(handled), inner, sys.exc_info()[1] is handled))
                return StandInEncoder(result=tokens_per_character(1))

        mod._HAS_TIKTOKEN = True
        mod.tiktoken = Tiktoken()
        fn = lambda text: (mod.count_tokens(text, "unknown"), sys.exc_info())  # noqa: E731
        assert checked(fn, ("abcd",)) == returns((4, (None, None, None)))
        assert log == [("KeyError('unknown')", 8, True)] * 2

    @pytest.mark.parametrize("first, term, switch_at, expected", [
        # the first read serves the decomposition, the others the characters
        pytest.param(GENUINE_UNICODEDATA, "gato", 2, "", id="genuine-ascii"),
        pytest.param(GENUINE_UNICODEDATA, "a\u00e7\u00e3o", 2, "", id="genuine"),
        pytest.param(KEEP_ALL, "gato", 3, "g", id="stand-in-ascii"),
        pytest.param(KEEP_ALL, "a\u00e7\u00e3o", 3, "a", id="stand-in"),
    ])
    @pytest.mark.thread_unsafe
    def test_rebinding_during_the_reads_is_seen_by_the_next_character(self,
            mod, plant, first, term, switch_at, expected):
        """From read `switch_at` on, the planted key answers with a unicodedata
        whose category calls every character a nonspacing mark."""
        ns, seen, holder = vars(mod), [], []

        def on_compare(other):
            seen.append(other)
            ns["_planted_tick"] = object()    # no read can be answered from memory
            if len(seen) == switch_at:
                ns[holder[0]] = DROP_ALL
            return True

        ns["_planted_tick"] = None
        mod.unicodedata = first
        holder.append(plant("unicodedata", on_compare, first))
        ns["_planted_tick"] = object()
        holder[0].armed = True
        got = outcome(mod.normalize_term, term)
        holder[0].armed = False
        assert got == returns(expected)
