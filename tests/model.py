"""Pure-Python model of norquill.utils.text, for differential tests.

Each function follows the steps of the native function one by one, in the
same order and with the same operations, so that its value, its result type
and the type and message of any exception it raises can be compared with the
native module's over generated or real text.

What the model leaves out: positional/keyword binding, defaults fixed in the
binding layer, the conversion of ``min_length`` and traceback entries.  It
does keep the exact-type checks of the arguments (with the module's
messages), because ``normalize_items`` and ``count_messages_tokens`` reach
them through their inner calls.

The module globals that the native bodies read at call time are the model's
own module-level names here.  Every function takes keyword-only overrides for
them, so a test can model a rebound global without touching this module::

    model.normalize_term("Carros?", edge_punctuation=re.compile("[?]"))
    model.count_tokens("abcd", has_tiktoken=False)

Why a second pure-Python version beside bench/plain.py: the two serve
different ends.  This model is written for exactness of outcomes -- the
value, its exact type, and the type and message of every exception,
rebound globals included -- and is what the differential tests, the smoke
run and the allocation-failure sweeps compare the module with.
bench/plain.py is the plain Python a user would otherwise write, the
baseline the bench times (and the source of the mypyc-compiled peer).  The
two are kept independent on purpose: a fault copied into one cannot hide in
the other, since the bench checks that plain.py and the module agree on its
inputs while the tests check the module against this model.
"""

import ctypes
import functools
import os
import re
import unicodedata

try:
    import tiktoken as _tiktoken_package
except ImportError:  # pragma: no cover - depends on the environment
    _tiktoken_package = None

# --------------------------------------------------------------------------
# Tables
# --------------------------------------------------------------------------

EDGE_PUNCTUATION = re.compile(r"^[^\w]+|[^\w]+$")

STOP_WORDS = {
    # Portuguese
    "o", "a", "os", "as", "um", "uma", "de", "da", "do", "em", "na", "no",
    "para", "com", "por", "sobre", "como", "que", "quando", "onde", "porque",
    "e", "ou", "mas", "se", "j\u00e1", "mais", "menos", "muito", "pouco",
    # English
    "the", "a", "an", "and", "or", "but", "in", "on", "at", "to", "for", "of",  # noqa: B033 ("a" is Portuguese too)
    "with", "by", "from", "is", "are", "was", "were", "be", "been", "being",
    "have", "has", "had", "do", "does", "did", "will", "would", "could",  # noqa: B033 ("do" is Portuguese too)
    "should", "may", "might", "must", "shall", "can", "this", "that",
}

IRREGULAR_PLURALS = {
    "carros": "carro",
    "automoveis": "automovel",
    "autom\u00f3veis": "automovel",
    "veiculos": "veiculo",
    "ve\u00edculos": "veiculo",
}

#: Stands for "this global is not bound": passing it as an override makes the
#: model raise the NameError that the native lookup raises.
UNBOUND = object()
_MODULE = object()  # default of the overrides: use the model's own global

TIKTOKEN = UNBOUND if _tiktoken_package is None else _tiktoken_package
HAS_TIKTOKEN = TIKTOKEN is not UNBOUND

SUBCLASS_NOTE = (
    "This check is stricter than PEP 484 asks: it refuses instances of "
    "subclasses of built-in types, so only a plain instance of the expected "
    "type is accepted."
)

# --------------------------------------------------------------------------
# Helpers shared by the functions
# --------------------------------------------------------------------------


def tp_name(tp, precision=None):
    """The C-level ``tp_name`` of a type, as the module's messages show it.

    ``__name__`` is not enough: static types of extension modules carry a
    dotted tp_name ("re.Pattern"), Python classes their short name.  The
    field is read straight from the type object, where it follows the
    object's variable-size header (whose size ``object.__basicsize__`` and
    ob_size give, on every kind of build).

    ``precision`` is that of a "%.200s" in the interpreter's message
    formatting, which counts UTF-8 bytes; what it makes of a character cut
    in the middle changed between versions, so the interpreter's own
    PyUnicode_FromFormat formats it.
    """
    if not isinstance(tp, type):
        raise TypeError("tp_name() needs a type")
    offset = object.__basicsize__ + ctypes.sizeof(ctypes.c_ssize_t)
    address = ctypes.c_void_p.from_address(id(tp) + offset).value
    raw = ctypes.string_at(address)
    if precision is None:
        return raw.decode("utf-8", "replace")
    return _from_format(b"%%.%ds" % precision, raw)


def _from_format(fmt, raw):
    from_format = ctypes.pythonapi.PyUnicode_FromFormat
    from_format.restype = ctypes.py_object
    return from_format(ctypes.c_char_p(fmt), ctypes.c_char_p(raw))


def _global(value, name, default):
    """Resolve an override: the model's global, a given object, or unbound."""
    if value is _MODULE:
        value = default
    if value is UNBOUND:
        raise NameError(f"name '{name}' is not defined")
    return value


def exact_type_error(param, expected, value):
    """The TypeError of a failed exact-type check of the binding layer."""
    got = tp_name(type(value), 200)
    message = (f"Argument '{param}' has incorrect type "
               f"(expected {expected.__name__}, got {got})")
    if issubclass(type(value), expected):  # a proper subclass
        message += ". " + SUBCLASS_NOTE
    return TypeError(message)


def check_exact(param, value, expected, none_ok=False):
    if type(value) is expected or (none_ok and value is None):
        return
    raise exact_type_error(param, expected, value)


def str_result(value):
    """The check of a value held to a ``str`` annotation inside a body."""
    if value is None or type(value) is str:
        return value
    raise TypeError(f"Expected str, got {tp_name(type(value), 200)}")


def number_check(value):
    """PyNumber_Check: offers __index__, __int__ or __float__, or is complex."""
    tp = type(value)
    return (any(hasattr(tp, slot) for slot in ("__index__", "__int__", "__float__"))
            or isinstance(value, complex))


def int_result(value, none_ok=False):
    """The check of a result annotated ``-> int``."""
    if type(value) is int or (none_ok and value is None):
        return value
    if number_check(value):
        return int(value)
    raise TypeError(f"Expected int, got {tp_name(type(value), 200)}")


# --------------------------------------------------------------------------
# Term normalisation and concepts
# --------------------------------------------------------------------------


def normalize_term(term, *, edge_punctuation=_MODULE, unicodedata_module=_MODULE,
                   irregular_plurals=_MODULE):
    check_exact("term", term, str)
    # 1. trim, then lower-case
    term = term.strip().lower()
    # 2. edge punctuation
    edge = _global(edge_punctuation, "_EDGE_PUNCTUATION", EDGE_PUNCTUATION)
    term = str_result(edge.sub("", term))
    # 3. accents: NFD, then drop the nonspacing marks
    ud = _global(unicodedata_module, "unicodedata", unicodedata)
    term = "".join(c for c in ud.normalize("NFD", term) if ud.category(c) != "Mn")
    # 4. irregular plurals
    plurals = _global(irregular_plurals, "IRREGULAR_PLURALS", IRREGULAR_PLURALS)
    if term in plurals:
        return str_result(plurals[term])
    # 5. regular plural rules
    if term.endswith("oes"):
        return term[:-3] + "ao"
    if term.endswith("as") or term.endswith("os"):
        return term[:-1]
    if term.endswith("ns"):
        return term[:-2] + "m"
    return term


def normalize_items(items, *, normalize_term=_MODULE):
    check_exact("items", items, list)
    result = set()
    for item in items or []:
        if isinstance(item, str) and item.strip():
            fn = _global(normalize_term, "normalize_term", globals()["normalize_term"])
            key = fn(item)
            if key:
                result.add(key)
    return result


def extract_concepts(query, min_length=2, *, normalize_term=_MODULE,
                     stop_words=_MODULE):
    check_exact("query", query, str)
    check_exact("min_length", min_length, int)
    words = query.lower().split()
    result = []
    for word in words:
        fn = _global(normalize_term, "normalize_term", globals()["normalize_term"])
        key = fn(word)
        if len(key) > min_length:
            if key not in _global(stop_words, "STOP_WORDS", STOP_WORDS):
                result.append(key)
    return result


# --------------------------------------------------------------------------
# Token counting
# --------------------------------------------------------------------------


def estimate_tokens(n):
    """The estimate without the tokenizer, for a text of n code points."""
    return n // 4 + 1


def count_tokens(text, model="gpt-4o", *, has_tiktoken=_MODULE, tiktoken=_MODULE):
    check_exact("text", text, str)
    check_exact("model", model, str)
    if not text:
        return 0
    if _global(has_tiktoken, "_HAS_TIKTOKEN", HAS_TIKTOKEN):
        try:
            encoding = _global(tiktoken, "tiktoken", TIKTOKEN).encoding_for_model(model)
        except KeyError:
            encoding = _global(tiktoken, "tiktoken", TIKTOKEN).get_encoding("cl100k_base")
        return len(encoding.encode(text))
    return estimate_tokens(len(text))


def count_messages_tokens(messages, model="gpt-4o", *, count_tokens=_MODULE,
                          **count_tokens_overrides):
    """``count_tokens_overrides`` (has_tiktoken=, tiktoken=) go to the model's
    own count_tokens when no replacement ``count_tokens`` is given."""
    check_exact("messages", messages, list)
    check_exact("model", model, str)
    if count_tokens is _MODULE:
        count_tokens = functools.partial(globals()["count_tokens"], **count_tokens_overrides)
    total = 0
    for msg in messages:
        fn = _global(count_tokens, "count_tokens", None)
        content = msg.get("content", "")
        total += fn(content, model)
    return int_result(total, none_ok=True)


# --------------------------------------------------------------------------
# Path safety
# --------------------------------------------------------------------------


def validate_file_path(path, base_dir=None, *, os_module=_MODULE):
    check_exact("path", path, str)
    check_exact("base_dir", base_dir, str, none_ok=True)
    osm = _global(os_module, "os", os)
    if ".." in path.split(osm.sep):
        raise ValueError(
            "Path traversal detected in '" + path
            + "'. Use an absolute path or a relative path without '..' components.")
    resolved = osm.path.realpath(path)
    if base_dir is not None:
        base = osm.path.realpath(base_dir)
        if resolved != base:
            sep = osm.sep
            # The root is the one canonical base that already ends with the
            # separator: everything is inside it.
            is_root = type(base) is str and type(sep) is str and sep and base.endswith(sep)
            if not resolved.startswith(base if is_root else base + sep):
                raise ValueError("Path '" + path + "' resolves outside allowed directory '"
                                 + base_dir + "'.")
    return str_result(resolved)
