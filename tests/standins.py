"""Stand-ins shared by the tests and by tools/ (smoke.py, leaks.py).

Objects that the module meets in place of the ones it expects: subclasses
of the built-in types it checks exactly, objects whose protocol methods
raise, messages that are not dicts, and stand-in tokenizers.  One home for
all of them, so that a test here and a tool there mean the same object when
they say ``StrSub`` or ``Boom``.

Names matter: a refused subclass shows in the module's TypeError messages
by its class name ("... got StrSub ..."), and the raising objects raise
``Boom`` with a fixed message that tests compare.

tools/ put tests/ on sys.path and import this module as ``standins``.
"""

import os
import textwrap
import types

# --------------------------------------------------------------------------
# Exceptions and subclasses of built-in types
# --------------------------------------------------------------------------

class Boom(Exception):
    """The exception every raising stand-in and callback raises: a type
    nothing else raises, so a test that sees it knows where it came from."""


class KeyErrorSub(KeyError):
    """A KeyError subclass: the tokenizer's unknown-model error is caught as
    a KeyError, subclasses included."""


class StrSub(str):
    """A plain str subclass: refused wherever an exact str is required."""


class ListSub(list):
    """A plain list subclass: refused wherever an exact list is required."""


class IntSub(int):
    """A plain int subclass."""


# --------------------------------------------------------------------------
# Numbers
# --------------------------------------------------------------------------

class IndexOnly:
    """Offers __index__ and nothing else: not comparable with an int itself."""

    def __init__(self, value=1):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    """__index__ raises Boom("index")."""

    def __index__(self):
        raise Boom("index")


# --------------------------------------------------------------------------
# Protocol methods that raise
# --------------------------------------------------------------------------

class BoolRaises:
    """Has no truth value: __bool__ raises Boom("bool")."""

    def __bool__(self):
        raise Boom("bool")


class LenRaises:
    """__len__ raises Boom("len")."""

    def __len__(self):
        raise Boom("len")


class ContainsRaises:
    """A table whose membership test raises Boom("contains <key>"); its
    subscription is never reached."""

    def __contains__(self, key):
        raise Boom("contains " + key)

    def __getitem__(self, key):
        raise AssertionError("not reached")


class StripsToNothing(str):
    """A str subclass whose strip() says "blank": skipped by normalize_items."""

    def strip(self, *args):
        return ""


class StripRaises(str):
    """A str subclass whose strip() raises Boom("strip")."""

    def strip(self, *args):
        raise Boom("strip")


# --------------------------------------------------------------------------
# Chat messages
# --------------------------------------------------------------------------

class Message:
    """Not a dict, but has the get(key, default) that a chat message needs."""

    def __init__(self, content):
        self.content = content

    def get(self, key, default):
        return self.content if key == "content" else default


class GetNotCallable:
    """A message whose get is an int."""
    get = 5


class GetOneArg:
    """A message whose get takes the key only (no default)."""

    def get(self, key):
        return "abc"


class GetRaises:
    """A message whose get raises Boom("get")."""

    def get(self, key, default):
        raise Boom("get")


class RaddTo:
    """What a replaced count_tokens returns: `0 + x` gives `value`."""

    def __init__(self, value):
        self.value = value

    def __radd__(self, other):
        return self.value


# --------------------------------------------------------------------------
# Stand-in tokenizers (bound as the module's ``tiktoken``)
# --------------------------------------------------------------------------

def answer(value, *args):
    """A callable is called with args; then an exception instance is
    raised, anything else returned."""
    if callable(value):
        value = value(*args)
    if isinstance(value, BaseException):
        raise value
    return value


def tokens_per_character(factor):
    """An encode result: `factor` tokens per character."""
    return lambda text: [0] * (factor * len(text))


class StandInEncoder:
    """An encoder.  ``result``: the tokens to return (any value, a wrong
    type included), an exception instance to raise, or a callable of the
    encode arguments (what it returns is answered the same way); by default 3 tokens a character plus 5.  With a
    ``calls`` list, every encode is recorded there as
    (name + ".encode", args, kwargs)."""

    def __init__(self, calls=None, name="enc", result=None):
        self.calls, self.name = calls, name
        self.result = result if result is not None else (lambda text: [0] * (3 * len(text) + 5))

    def encode(self, *args, **kwargs):
        if self.calls is not None:
            self.calls.append((self.name + ".encode", args, kwargs))
        return answer(self.result, *args)


class StandInTiktoken:
    """A tokenizer package that knows models by rule: encoding_for_model
    gives a new encoder of ``factor`` tokens a character for every model in
    ``models`` (every model but "unknown" when models is None) and raises
    KeyError for the others; get_encoding gives one of factor + 1 (new
    encoders on every call, or the same two with ``fixed``).  Tests subclass
    it to change one method."""

    def __init__(self, factor=10, *, models=None, fixed=False):
        self.factor, self.models = factor, models
        # fixed: the same two encoders every time, made here (fewer
        # allocations per call, for the allocation-failure sweeps).
        self.fixed = fixed and (self._encoder(factor), self._encoder(factor + 1))

    @staticmethod
    def _encoder(factor):
        return StandInEncoder(result=tokens_per_character(factor))

    def encoding_for_model(self, name):
        known = name != "unknown" if self.models is None else name in self.models
        if not known:
            raise KeyError(name)
        return self.fixed[0] if self.fixed else self._encoder(self.factor)

    def get_encoding(self, name):
        return self.fixed[1] if self.fixed else self._encoder(self.factor + 1)


def scripted_tiktoken(calls, for_model, fallback=None, *, with_get_encoding=True):
    """A tokenizer package whose answers are given: ``for_model`` /
    ``fallback`` is the encoder that encoding_for_model / get_encoding
    return, an exception instance to raise, or a callable of their
    arguments.  With a ``calls`` list, each call is recorded there as
    (function name, args, kwargs).  Without get_encoding when
    with_get_encoding is false."""

    def encoding_for_model(*args, **kwargs):
        if calls is not None:
            calls.append(("encoding_for_model", args, kwargs))
        return answer(for_model, *args)

    def get_encoding(*args, **kwargs):
        if calls is not None:
            calls.append(("get_encoding", args, kwargs))
        return answer(fallback, *args)

    ns = types.SimpleNamespace(encoding_for_model=encoding_for_model)
    if with_get_encoding:
        ns.get_encoding = get_encoding
    return ns


# --------------------------------------------------------------------------
# Stand-in tiktoken packages on disk (for imports in a fresh interpreter)
# --------------------------------------------------------------------------

# Directory name -> source of its tiktoken.py.
FAKE_TIKTOKEN_SOURCES = {
    # Import fails with a RuntimeError raised two frames deep; every run of
    # the file is counted in builtins so a snippet can tell how often the
    # module body reached the import.
    "raising": textwrap.dedent(
        """
        import builtins
        builtins._fake_tiktoken_runs = getattr(builtins, "_fake_tiktoken_runs", 0) + 1
        builtins._fake_tiktoken_exc = RuntimeError("tiktoken package failed to initialise")

        def _init():
            raise builtins._fake_tiktoken_exc

        _init()
        """
    ),
    "importerror": 'raise ImportError("stand-in tiktoken refuses to import")\n',
    "importerror_subclass": textwrap.dedent(
        """
        class _MissingExtension(ImportError):
            pass

        raise _MissingExtension("stand-in tiktoken: native part missing")
        """
    ),
    # Imports fine and does nothing (no import statements of its own).
    "ok": "FAKE = True\n",
}


def make_fake_tiktokens(base_dir):
    """Write stand-in tiktoken modules, whose import fails in a chosen way,
    under base_dir.

    Returns a dict: kind -> directory to put on sys.path, and kind + "_file"
    -> path of that directory's tiktoken.py.
    """
    out = {}
    for kind, source in FAKE_TIKTOKEN_SOURCES.items():
        d = os.path.join(str(base_dir), kind)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "tiktoken.py")
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(source)
        out[kind] = d
        out[kind + "_file"] = path
    return out


class NamespaceKey(str):
    """A key to plant in a module namespace beside a global's name.

    It hashes like ``name``, so a lookup of that global meets it in the
    dict's probe order and compares with it at every read, as the
    interpreter's own global lookup does.  Unarmed it compares unequal
    (``NotImplemented``); once ``armed`` is set, ``on_compare(other)`` runs
    at every read and its result is the comparison's, so it can count reads,
    fail them, answer them or change the namespace.
    """

    def __new__(cls, name, on_compare):
        key = str.__new__(cls, "\x00planted:" + name)
        key.name_hash, key.on_compare, key.armed = hash(name), on_compare, False
        return key

    def __hash__(self):
        return self.name_hash

    def __eq__(self, other):
        if not self.armed:
            return NotImplemented
        return self.on_compare(other)

    def __ne__(self, other):
        return not self.__eq__(other) if self.armed else NotImplemented
