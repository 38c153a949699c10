"""The binding layer of norquill.utils.text.

Every call passes through it: positional and keyword binding, the defaults,
the conversion of min_length, the exact type checks, the global lookups the
bodies make, and the traceback entry a function adds to an exception.
"""

import builtins
import collections
import importlib.util
import re
import types
from decimal import Decimal
from fractions import Fraction

import pytest

import norquill.utils.text as text
from helpers_subprocess import run_json
from standins import IndexOnly, IntSub, ListSub, StandInEncoder, StrSub, scripted_tiktoken

CODE_FILE = "norquill/utils/text"
NOTE = (
    "This check is stricter than PEP 484 asks: it refuses instances of subclasses "
    "of built-in types, so only a plain instance of the expected type is accepted."
)


LONG_NAME = "AnUnusuallyLongTypeName" * 12  # 276 characters
assert len(LONG_NAME) > 200
LongNamed = type(LONG_NAME, (), {})
LongNamedStr = type(LONG_NAME, (str,), {})
TRUNCATED = LONG_NAME[:200]


def entry(name):
    return (CODE_FILE, "norquill.utils.text." + name)


def raised(name, args=(), kwargs=None):
    """Call text.<name> and return the exception it raises."""
    try:
        getattr(text, name)(*args, **(kwargs or {}))
    except BaseException as exc:  # noqa: BLE001 - the exception is the result
        return exc
    pytest.fail(f"{name}{args!r} {kwargs!r} raised nothing")


def entries_below(exc):
    """(filename, function) of the traceback entries below the catching frame."""
    out = []
    tb = exc.__traceback__.tb_next  # skip the frame of raised()
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_filename, code.co_name))
        tb = tb.tb_next
    return out


def module_entries(exc):
    return [e for e in entries_below(exc) if e[0] == CODE_FILE]


def type_message(param, expected, got, subclass=False):
    msg = f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    return msg + ". " + NOTE if subclass else msg


def recording_tiktoken():
    """A stand-in tokenizer package that records every call count_tokens
    makes (``fake.calls``); encode gives 10 tokens a character plus one."""
    calls = []
    encoder = StandInEncoder(calls, "", lambda s: [0] * (10 * len(s) + 1))
    fake = scripted_tiktoken(calls, encoder, encoder)
    fake.calls = calls
    return fake


def recorded(fake):
    """The calls that ``fake`` saw, as (what, first argument)."""
    return [(what.lstrip("."), *args) for what, args, _kwargs in fake.calls]


@pytest.fixture
def fake_tiktoken():
    fake = recording_tiktoken()
    text.tiktoken = fake
    text._HAS_TIKTOKEN = True
    return fake


# --------------------------------------------------------------------------
# Binding errors: one table of calls and the exact TypeError message
# --------------------------------------------------------------------------

# kind: "binding" (count or keyword error: one traceback entry),
#       "conversion" (min_length is not a number: one entry),
#       "type" (exact type check: no entry).
def case(id_, name, args, kwargs, message, kind):
    return pytest.param(name, args, kwargs, message, kind, id=id_)


def count_msg(name, how, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {how} {expected} positional argument{plural} ({given} given)"


def dup_msg(name, kw):
    return f"{name}() got multiple values for keyword argument '{kw}'"


def unexpected_msg(name, kw):
    return f"{name}() got an unexpected keyword argument '{kw}'"


ERROR_CASES = [
    # The worked messages.
    case("w-normalize_term()", "normalize_term", (), {},
         "normalize_term() takes exactly 1 positional argument (0 given)", "binding"),
    case("w-normalize_items([],[])", "normalize_items", ([], []), {},
         "normalize_items() takes exactly 1 positional argument (2 given)", "binding"),
    case("w-count_tokens()", "count_tokens", (), {},
         "count_tokens() takes at least 1 positional argument (0 given)", "binding"),
    case("w-count_tokens(a,b,c)", "count_tokens", ("a", "b", "c"), {},
         "count_tokens() takes at most 2 positional arguments (3 given)", "binding"),
    case("w-count_tokens(a,b,c,model)", "count_tokens", ("a", "b", "c"), {"model": "d"},
         "count_tokens() takes at most 2 positional arguments (3 given)", "binding"),
    case("w-validate_file_path(base_dir)", "validate_file_path", (), {"base_dir": "/tmp"},
         "validate_file_path() takes at least 1 positional argument (0 given)", "binding"),
    case("w-validate_file_path(a,path)", "validate_file_path", ("a",), {"path": "b"},
         "validate_file_path() got multiple values for keyword argument 'path'", "binding"),
    case("w-normalize_items(item)", "normalize_items", (), {"item": []},
         "normalize_items() got an unexpected keyword argument 'item'", "binding"),
    case("w-count_tokens(a,bogus,text)", "count_tokens", ("a",), {"bogus": 1, "text": "b"},
         "count_tokens() got an unexpected keyword argument 'bogus'", "binding"),
    case("w-count_tokens(a,text,bogus)", "count_tokens", ("a",), {"text": "b", "bogus": 1},
         "count_tokens() got multiple values for keyword argument 'text'", "binding"),
    case("w-normalize_term(None)", "normalize_term", (None,), {},
         "Argument 'term' has incorrect type (expected str, got NoneType)", "type"),
    case("w-count_messages_tokens(tuple)", "count_messages_tokens", (("a",),), {},
         "Argument 'messages' has incorrect type (expected list, got tuple)", "type"),
    case("w-extract_concepts(q,'3')", "extract_concepts", ("q", "3"), {},
         "Argument 'min_length' has incorrect type (expected int, got str)", "conversion"),

    # Positional count.
    case("normalize_term(a,b)", "normalize_term", ("a", "b"), {},
         count_msg("normalize_term", "exactly", 1, 2), "binding"),
    case("normalize_term(a,b,term)", "normalize_term", ("a", "b"), {"term": "c"},
         count_msg("normalize_term", "exactly", 1, 2), "binding"),
    case("normalize_term(10 args)", "normalize_term", tuple("abcdefghij"), {},
         count_msg("normalize_term", "exactly", 1, 10), "binding"),
    case("normalize_term(**{})", "normalize_term", (), {},
         count_msg("normalize_term", "exactly", 1, 0), "binding"),
    case("normalize_items()", "normalize_items", (), {},
         count_msg("normalize_items", "exactly", 1, 0), "binding"),
    case("extract_concepts()", "extract_concepts", (), {},
         count_msg("extract_concepts", "at least", 1, 0), "binding"),
    case("extract_concepts(min_length)", "extract_concepts", (), {"min_length": 3},
         count_msg("extract_concepts", "at least", 1, 0), "binding"),
    case("extract_concepts(a,2,3)", "extract_concepts", ("a", 2, 3), {},
         count_msg("extract_concepts", "at most", 2, 3), "binding"),
    case("count_tokens(model)", "count_tokens", (), {"model": "x"},
         count_msg("count_tokens", "at least", 1, 0), "binding"),
    case("count_tokens(4 args)", "count_tokens", ("a", "b", "c", "d"), {},
         count_msg("count_tokens", "at most", 2, 4), "binding"),
    case("count_tokens(3 args,bogus)", "count_tokens", ("a", "b", "c"), {"bogus": 1},
         count_msg("count_tokens", "at most", 2, 3), "binding"),
    case("count_messages_tokens()", "count_messages_tokens", (), {},
         count_msg("count_messages_tokens", "at least", 1, 0), "binding"),
    case("count_messages_tokens(3 args)", "count_messages_tokens", ([], "m", "x"), {},
         count_msg("count_messages_tokens", "at most", 2, 3), "binding"),
    case("validate_file_path()", "validate_file_path", (), {},
         count_msg("validate_file_path", "at least", 1, 0), "binding"),
    case("validate_file_path(3 args)", "validate_file_path", ("a", "b", "c"), {},
         count_msg("validate_file_path", "at most", 2, 3), "binding"),
    case("validate_file_path(base_dir=None)", "validate_file_path", (), {"base_dir": None},
         count_msg("validate_file_path", "at least", 1, 0), "binding"),

    # Keywords.
    case("normalize_term(x)", "normalize_term", (), {"x": "a"},
         unexpected_msg("normalize_term", "x"), "binding"),
    case("normalize_term(a,term)", "normalize_term", ("a",), {"term": "b"},
         dup_msg("normalize_term", "term"), "binding"),
    case("normalize_items(items,item)", "normalize_items", (), {"items": [], "item": []},
         unexpected_msg("normalize_items", "item"), "binding"),
    case("extract_concepts(a,query)", "extract_concepts", ("a",), {"query": "b"},
         dup_msg("extract_concepts", "query"), "binding"),
    case("extract_concepts(a,2,min_length)", "extract_concepts", ("a", 2), {"min_length": 3},
         dup_msg("extract_concepts", "min_length"), "binding"),
    case("extract_concepts(query,minlength)", "extract_concepts", (), {"query": "a", "minlength": 3},
         unexpected_msg("extract_concepts", "minlength"), "binding"),
    case("count_tokens(a,b,model)", "count_tokens", ("a", "b"), {"model": "c"},
         dup_msg("count_tokens", "model"), "binding"),
    case("count_tokens(model,bogus)", "count_tokens", (), {"model": "x", "bogus": 1},
         unexpected_msg("count_tokens", "bogus"), "binding"),
    case("count_tokens(a,Text)", "count_tokens", ("a",), {"Text": "b"},
         unexpected_msg("count_tokens", "Text"), "binding"),
    case("count_tokens(None,bogus)", "count_tokens", (None,), {"bogus": 1},
         unexpected_msg("count_tokens", "bogus"), "binding"),
    case("count_tokens(non-ascii kw)", "count_tokens", ("a",), {"\u00f1and\u00fa": 1},
         unexpected_msg("count_tokens", "\u00f1and\u00fa"), "binding"),
    case("count_tokens(300-char kw)", "count_tokens", ("a",), {"k" * 300: 1},
         unexpected_msg("count_tokens", "k" * 300), "binding"),
    case("count_messages_tokens(messages,messages_)", "count_messages_tokens", (),
         {"messages": [], "messages_": 1}, unexpected_msg("count_messages_tokens", "messages_"),
         "binding"),
    case("validate_file_path(a,base_dir,path)", "validate_file_path", ("a",),
         {"base_dir": "b", "path": "c"}, dup_msg("validate_file_path", "path"), "binding"),

    # Exact type checks: subclasses of the expected type get the note.
    case("sub-term", "normalize_term", (StrSub("x"),), {},
         type_message("term", "str", "StrSub", True), "type"),
    case("sub-term-kw", "normalize_term", (), {"term": StrSub("x")},
         type_message("term", "str", "StrSub", True), "type"),
    case("sub-path", "validate_file_path", (StrSub("/tmp"),), {},
         type_message("path", "str", "StrSub", True), "type"),
    case("sub-base_dir", "validate_file_path", ("/tmp", StrSub("/tmp")), {},
         type_message("base_dir", "str", "StrSub", True), "type"),
    case("sub-query", "extract_concepts", (StrSub("q"),), {},
         type_message("query", "str", "StrSub", True), "type"),
    case("sub-text", "count_tokens", (StrSub("q"),), {},
         type_message("text", "str", "StrSub", True), "type"),
    case("sub-text-kw", "count_tokens", (), {"text": StrSub("q")},
         type_message("text", "str", "StrSub", True), "type"),
    case("sub-model", "count_tokens", ("q", StrSub("m")), {},
         type_message("model", "str", "StrSub", True), "type"),
    case("sub-model-messages", "count_messages_tokens", ([], StrSub("m")), {},
         type_message("model", "str", "StrSub", True), "type"),
    case("sub-items", "normalize_items", (ListSub(),), {},
         type_message("items", "list", "ListSub", True), "type"),
    case("sub-messages", "count_messages_tokens", (ListSub(),), {},
         type_message("messages", "list", "ListSub", True), "type"),
    case("sub-long-name", "normalize_term", (LongNamedStr("x"),), {},
         type_message("term", "str", TRUNCATED, True), "type"),
    # Other types: no note; tp_name as the type spells it.
    case("term-bytes", "normalize_term", (b"x",), {}, type_message("term", "str", "bytes"), "type"),
    case("term-int", "normalize_term", (1,), {}, type_message("term", "str", "int"), "type"),
    case("term-bool", "normalize_term", (True,), {}, type_message("term", "str", "bool"), "type"),
    case("term-long-name", "normalize_term", (LongNamed(),), {},
         type_message("term", "str", TRUNCATED), "type"),
    case("text-before-model", "count_tokens", (b"x", b"y"), {},
         type_message("text", "str", "bytes"), "type"),
    case("model-int", "count_tokens", ("x", 5), {}, type_message("model", "str", "int"), "type"),
    case("path-before-base_dir", "validate_file_path", (1, 2), {},
         type_message("path", "str", "int"), "type"),
    case("base_dir-bytes", "validate_file_path", ("/tmp", b"/tmp"), {},
         type_message("base_dir", "str", "bytes"), "type"),
    case("base_dir-int", "validate_file_path", ("/tmp", 0), {},
         type_message("base_dir", "str", "int"), "type"),
    case("items-tuple", "normalize_items", ((),), {}, type_message("items", "list", "tuple"), "type"),
    case("items-str", "normalize_items", ("abc",), {}, type_message("items", "list", "str"), "type"),
    case("items-set", "normalize_items", ({"a"},), {}, type_message("items", "list", "set"), "type"),
    case("items-OrderedDict", "normalize_items", (collections.OrderedDict(),), {},
         type_message("items", "list", "collections.OrderedDict"), "type"),
    case("items-deque", "normalize_items", (collections.deque(),), {},
         type_message("items", "list", "collections.deque"), "type"),
    case("messages-dict", "count_messages_tokens", ({"content": "x"},), {},
         type_message("messages", "list", "dict"), "type"),
    case("messages-before-model", "count_messages_tokens", ((), None), {},
         type_message("messages", "list", "tuple"), "type"),
    case("query-bytes", "extract_concepts", (b"q", 3), {}, type_message("query", "str", "bytes"), "type"),
    case("query-long-name", "extract_concepts", (LongNamed(),), {},
         type_message("query", "str", TRUNCATED), "type"),
    case("query-sub-after-conversion", "extract_concepts", (StrSub("q"), 2.5), {},
         type_message("query", "str", "StrSub", True), "type"),
    # Explicit None is an ordinary argument (only base_dir accepts it).
    case("none-term-kw", "normalize_term", (), {"term": None},
         type_message("term", "str", "NoneType"), "type"),
    case("none-items", "normalize_items", (None,), {}, type_message("items", "list", "NoneType"), "type"),
    case("none-items-kw", "normalize_items", (), {"items": None},
         type_message("items", "list", "NoneType"), "type"),
    case("none-query", "extract_concepts", (None,), {}, type_message("query", "str", "NoneType"), "type"),
    case("none-query-kw", "extract_concepts", (), {"query": None, "min_length": 1},
         type_message("query", "str", "NoneType"), "type"),
    case("none-text", "count_tokens", (None,), {}, type_message("text", "str", "NoneType"), "type"),
    case("none-model", "count_tokens", ("x", None), {}, type_message("model", "str", "NoneType"), "type"),
    case("none-model-kw", "count_tokens", ("x",), {"model": None},
         type_message("model", "str", "NoneType"), "type"),
    case("none-messages", "count_messages_tokens", (None,), {},
         type_message("messages", "list", "NoneType"), "type"),
    case("none-messages-model", "count_messages_tokens", ([],), {"model": None},
         type_message("model", "str", "NoneType"), "type"),
    case("none-path", "validate_file_path", (None,), {}, type_message("path", "str", "NoneType"), "type"),
    case("none-path-kw", "validate_file_path", (), {"path": None, "base_dir": None},
         type_message("path", "str", "NoneType"), "type"),
    # min_length that is not a number: refused by the conversion step.
    case("min_length-None", "extract_concepts", ("q", None), {},
         type_message("min_length", "int", "NoneType"), "conversion"),
    case("min_length-None-kw", "extract_concepts", ("q",), {"min_length": None},
         type_message("min_length", "int", "NoneType"), "conversion"),
    case("min_length-str-kw", "extract_concepts", (), {"query": "q", "min_length": "3"},
         type_message("min_length", "int", "str"), "conversion"),
    case("min_length-bytes", "extract_concepts", ("q", b"3"), {},
         type_message("min_length", "int", "bytes"), "conversion"),
    case("min_length-list", "extract_concepts", ("q", [3]), {},
         type_message("min_length", "int", "list"), "conversion"),
    case("min_length-object", "extract_concepts", ("q", object()), {},
         type_message("min_length", "int", "object"), "conversion"),
    case("min_length-long-name", "extract_concepts", ("q", LongNamed()), {},
         type_message("min_length", "int", TRUNCATED), "conversion"),
    case("min_length-before-query", "extract_concepts", (None, "3"), {},
         type_message("min_length", "int", "str"), "conversion"),
]


class TestBindingErrors:
    @pytest.mark.parametrize("name, args, kwargs, message, kind", ERROR_CASES)
    def test_binding_error_message(self, name, args, kwargs, message, kind):
        exc = raised(name, args, kwargs)
        assert type(exc) is TypeError
        assert str(exc) == message

    @pytest.mark.parametrize("name, args, kwargs, message, kind", ERROR_CASES)
    def test_binding_error_traceback_entries(self, name, args, kwargs, message, kind):
        exc = raised(name, args, kwargs)
        expected = [] if kind == "type" else [entry(name)]
        assert entries_below(exc) == expected


# --------------------------------------------------------------------------
# Keyword names
# --------------------------------------------------------------------------

CALLS_WITH_ARGS = [
    ("normalize_term", ("x",)),
    ("normalize_items", ([],)),
    ("extract_concepts", ("x",)),
    ("count_tokens", ("x",)),
    ("count_messages_tokens", ([],)),
    ("validate_file_path", ("/tmp",)),
]


def _pyobject_vectorcall():
    if importlib.util.find_spec("_testcapi") is None:
        pytest.skip("_testcapi is not available")
    import _testcapi

    if not hasattr(_testcapi, "pyobject_vectorcall"):
        pytest.skip("_testcapi.pyobject_vectorcall is not available")
    return _testcapi.pyobject_vectorcall


class KeyName(str):
    """A str subclass with str's own equality."""


class NameCompareError(Exception):
    pass


class MatchOnly(str):
    """Keyword name that compares equal only to one given parameter name."""

    def __new__(cls, value, target):
        obj = str.__new__(cls, value)
        obj.target = target
        return obj

    def __eq__(self, other):
        return str(other) == self.target

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = str.__hash__


class RaisingName(str):
    """Keyword name whose comparison raises."""

    error = NameCompareError("keyword name cannot be compared")

    def __eq__(self, other):
        raise self.error

    __ne__ = __eq__
    __hash__ = str.__hash__


class TestKeywordNames:
    @pytest.mark.parametrize("name, args", CALLS_WITH_ARGS)
    def test_non_str_keyword_in_dict_refused_by_interpreter(self, name, args):
        exc = raised(name, args, {1: 2})
        assert type(exc) is TypeError
        assert str(exc) == "keywords must be strings"
        assert module_entries(exc) == []

    @pytest.mark.parametrize("name, args", CALLS_WITH_ARGS)
    def test_non_str_keyword_name_in_vectorcall(self, name, args):
        vectorcall = _pyobject_vectorcall()
        f = getattr(text, name)
        try:
            vectorcall(f, (*args, "value"), (1,))
        except TypeError as exc:
            caught = exc
        else:
            pytest.fail("a non-str keyword name was accepted")
        assert str(caught) == f"{name}() keywords must be strings"
        tb = caught.__traceback__.tb_next
        got = []
        while tb is not None:
            got.append((tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name))
            tb = tb.tb_next
        assert got == [entry(name)]

    def test_empty_keyword_tuple_is_a_call_without_keywords(self):
        vectorcall = _pyobject_vectorcall()
        assert vectorcall(text.normalize_term, ("Carros?",), ()) == "carro"
        assert vectorcall(text.extract_concepts, ("ab abc abcd",), ()) == ["abc", "abcd"]
        with pytest.raises(TypeError) as info:
            vectorcall(text.extract_concepts, (), ())
        assert str(info.value) == count_msg("extract_concepts", "at least", 1, 0)
        with pytest.raises(TypeError) as info:
            vectorcall(text.normalize_term, ("a", "b"), ())
        assert str(info.value) == count_msg("normalize_term", "exactly", 1, 2)

    def test_keyword_name_str_subclass_binds_by_equality(self):
        assert text.normalize_term(**{KeyName("term"): "Carros?"}) == "carro"
        assert text.extract_concepts("ab abc abcd", **{KeyName("min_length"): 3}) == ["abcd"]
        # Matched through its own __eq__ against the unfilled parameter.
        assert text.extract_concepts("ab abc abcd", **{MatchOnly("zz", "min_length"): 3}) == ["abcd"]
        assert text.extract_concepts(**{MatchOnly("zz", "query"): "ab abc abcd"}) == ["abc", "abcd"]

    def test_keyword_name_str_subclass_duplicate_and_unexpected(self):
        exc = raised("count_tokens", ("abcd",), {MatchOnly("zz", "text"): "x"})
        assert type(exc) is TypeError
        assert str(exc) == dup_msg("count_tokens", "zz")
        assert entries_below(exc) == [entry("count_tokens")]
        exc = raised("count_tokens", ("abcd",), {MatchOnly("zz", "nothing"): "x"})
        assert type(exc) is TypeError
        assert str(exc) == unexpected_msg("count_tokens", "zz")
        assert entries_below(exc) == [entry("count_tokens")]
        exc = raised("normalize_term", ("a",), {KeyName("term"): "b"})
        assert str(exc) == dup_msg("normalize_term", "term")

    def test_keyword_name_whose_eq_raises_propagates(self):
        exc = raised("count_tokens", ("abcd",), {RaisingName("zz"): "x"})
        assert exc is RaisingName.error
        exc = raised("normalize_term", (), {RaisingName("term"): "x"})
        assert exc is RaisingName.error

    def test_count_error_comes_before_any_keyword_comparison(self):
        exc = raised("count_tokens", ("a", "b", "c"), {RaisingName("zz"): 1})
        assert type(exc) is TypeError
        assert str(exc) == count_msg("count_tokens", "at most", 2, 3)

    def test_non_interned_keyword_names_bind(self):
        term = "".join(["te", "rm"])
        query, min_length = "".join(["qu", "ery"]), "".join(["min_", "length"])
        assert text.normalize_term(**{term: "Carros?"}) == "carro"
        assert text.extract_concepts(**{min_length: 3, query: "ab abc abcd"}) == ["abcd"]
        exc = raised("count_tokens", ("a",), {"".join(["te", "xt"]): "b"})
        assert str(exc) == dup_msg("count_tokens", "text")


# --------------------------------------------------------------------------
# Keyword and positional forms bind alike; defaults
# --------------------------------------------------------------------------

NO_DIR = "/nonexistent-norquill-binding-test"
CONTAINMENT = f"Path '{NO_DIR}/a' resolves outside allowed directory '{NO_DIR}/b'."


def outcome(fake, name, args, kwargs):
    fake.calls.clear()
    try:
        result = getattr(text, name)(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001
        result = ("raised", type(exc).__name__, str(exc))
    return result, recorded(fake)


EQUIVALENT_FORMS = [
    pytest.param("normalize_term", ("carro", []),
                 [(("Carros?",), {}), ((), {"term": "Carros?"})], id="normalize_term"),
    pytest.param("normalize_items", ({"carro", "veiculo"}, []),
                 [((["Carros", "Ve\u00edculos"],), {}), ((), {"items": ["Carros", "Ve\u00edculos"]})],
                 id="normalize_items"),
    pytest.param("extract_concepts", (["abcd"], []),
                 [(("ab abc abcd", 3), {}), (("ab abc abcd",), {"min_length": 3}),
                  ((), {"query": "ab abc abcd", "min_length": 3}),
                  ((), {"min_length": 3, "query": "ab abc abcd"})], id="extract_concepts"),
    pytest.param("extract_concepts", (["abc", "abcd"], []),
                 [(("ab abc abcd",), {}), ((), {"query": "ab abc abcd"}),
                  (("ab abc abcd", 2), {})], id="extract_concepts-default"),
    pytest.param("count_tokens", (31, [("encoding_for_model", "m1"), ("encode", "abc")]),
                 [(("abc", "m1"), {}), (("abc",), {"model": "m1"}),
                  ((), {"text": "abc", "model": "m1"}), ((), {"model": "m1", "text": "abc"})],
                 id="count_tokens"),
    pytest.param("count_tokens", (31, [("encoding_for_model", "gpt-4o"), ("encode", "abc")]),
                 [(("abc",), {}), ((), {"text": "abc"}), (("abc", "gpt-4o"), {}),
                  ((), {"text": "abc", "model": "gpt-4o"})], id="count_tokens-default"),
    pytest.param("count_messages_tokens", (21, [("encoding_for_model", "m2"), ("encode", "ab")]),
                 [(([{"content": "ab"}], "m2"), {}), (([{"content": "ab"}],), {"model": "m2"}),
                  ((), {"messages": [{"content": "ab"}], "model": "m2"}),
                  ((), {"model": "m2", "messages": [{"content": "ab"}]})],
                 id="count_messages_tokens"),
    pytest.param("count_messages_tokens", (21, [("encoding_for_model", "gpt-4o"), ("encode", "ab")]),
                 [(([{"content": "ab"}],), {}), ((), {"messages": [{"content": "ab"}]})],
                 id="count_messages_tokens-default"),
    pytest.param("validate_file_path", (("raised", "ValueError", CONTAINMENT), []),
                 [((f"{NO_DIR}/a", f"{NO_DIR}/b"), {}), ((f"{NO_DIR}/a",), {"base_dir": f"{NO_DIR}/b"}),
                  ((), {"path": f"{NO_DIR}/a", "base_dir": f"{NO_DIR}/b"}),
                  ((), {"base_dir": f"{NO_DIR}/b", "path": f"{NO_DIR}/a"})],
                 id="validate_file_path"),
    pytest.param("validate_file_path", (f"{NO_DIR}/a", []),
                 [((f"{NO_DIR}/a",), {}), ((f"{NO_DIR}/a", None), {}),
                  ((f"{NO_DIR}/a",), {"base_dir": None}), ((), {"path": f"{NO_DIR}/a"}),
                  ((), {"path": f"{NO_DIR}/a", "base_dir": None}),
                  ((), {"base_dir": None, "path": f"{NO_DIR}/a"})],
                 id="validate_file_path-base_dir-None"),
]


@pytest.mark.thread_unsafe(reason="its tiktoken stand-in records the calls of every thread")
class TestKeywordAndPositionalForms:
    @pytest.mark.parametrize("name, expected, forms", EQUIVALENT_FORMS)
    def test_keyword_and_positional_forms_bind_alike(self, fake_tiktoken, name, expected, forms):
        for args, kwargs in forms:
            got = outcome(fake_tiktoken, name, args, kwargs)
            assert got == expected, (args, kwargs)


# --------------------------------------------------------------------------
# min_length conversion
# --------------------------------------------------------------------------

# Normalises to 'x', 'xy', 'xyz', 'wxyz', '' (lengths 1, 2, 3, 4, 0).
PROBE = "x xy xyz wxyz ?"
PROBE_KEYS = ["x", "xy", "xyz", "wxyz", ""]


class FloatOnly:
    def __float__(self):
        return 2.0


class IntWithOwnInt(int):
    def __int__(self):
        return 3


class ConversionError(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise ConversionError("no index for you")


def _int_error(value):
    try:
        int(value)
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)
    raise AssertionError("int() accepted the value")


class TestMinLengthConversion:
    @pytest.mark.parametrize(
        "value, as_int",
        [
            pytest.param(True, 1, id="True"),
            pytest.param(False, 0, id="False"),
            pytest.param(2.9, 2, id="2.9"),
            pytest.param(-2.9, -2, id="-2.9"),
            pytest.param(0.5, 0, id="0.5"),
            pytest.param(IndexOnly(3), 3, id="__index__"),
            pytest.param(Fraction(7, 2), 3, id="Fraction(7,2)"),
            pytest.param(Fraction(-7, 2), -3, id="Fraction(-7,2)"),
            pytest.param(Decimal("2.9"), 2, id="Decimal(2.9)"),
            pytest.param(Decimal("-0.5"), 0, id="Decimal(-0.5)"),
            pytest.param(IntSub(1), 1, id="int-subclass"),
            pytest.param(IntWithOwnInt(0), 3, id="int-subclass-own-__int__"),
            pytest.param(10**30, 10**30, id="big-int"),
            pytest.param(-(10**30), -(10**30), id="big-negative-int"),
        ],
    )
    def test_min_length_conversion(self, value, as_int):
        assert int(value) == as_int  # int() semantics, the model of the conversion
        expected = [k for k in PROBE_KEYS if len(k) > as_int]
        assert text.extract_concepts(PROBE, value) == expected
        assert text.extract_concepts(query=PROBE, min_length=value) == expected

    @pytest.mark.parametrize(
        "value",
        [
            pytest.param(float("inf"), id="inf"),
            pytest.param(float("-inf"), id="-inf"),
            pytest.param(float("nan"), id="nan"),
            pytest.param(1j, id="complex"),
            pytest.param(FloatOnly(), id="__float__-only"),
            pytest.param(RaisingIndex(), id="__index__-raises"),
        ],
    )
    def test_min_length_conversion_errors_are_those_of_int(self, value):
        exc_type, message = _int_error(value)
        exc = raised("extract_concepts", (PROBE, value))
        assert type(exc) is exc_type
        assert str(exc) == message
        below = entries_below(exc)
        assert below[:1] == [entry("extract_concepts")]
        assert module_entries(exc) == [entry("extract_concepts")]

    @pytest.mark.parametrize(
        "args, exc_type",
        [
            pytest.param((b"q", float("nan")), ValueError, id="nan-before-bytes-query"),
            pytest.param((None, float("inf")), OverflowError, id="inf-before-None-query"),
            pytest.param((StrSub("q"), 1j), TypeError, id="complex-before-subclass-query"),
        ],
    )
    def test_min_length_converted_before_query_is_checked(self, args, exc_type):
        exc = raised("extract_concepts", args)
        assert type(exc) is exc_type
        assert "Argument 'query'" not in str(exc)
        assert entries_below(exc) == [entry("extract_concepts")]


# --------------------------------------------------------------------------
# Traceback entries of body errors
# --------------------------------------------------------------------------

NT, NI, EC = entry("normalize_term"), entry("normalize_items"), entry("extract_concepts")
CT, CMT, VFP = entry("count_tokens"), entry("count_messages_tokens"), entry("validate_file_path")


@pytest.mark.thread_unsafe(reason="rebinds the module's globals")
class TestTracebackEntriesOfBodyErrors:
    @pytest.mark.parametrize(
        "missing, name, args, entries",
        [
            ("_EDGE_PUNCTUATION", "normalize_term", ("x",), [NT]),
            ("unicodedata", "normalize_term", ("x",), [NT]),
            ("IRREGULAR_PLURALS", "normalize_term", ("x",), [NT]),
            ("IRREGULAR_PLURALS", "normalize_items", (["x"],), [NI, NT]),
            ("IRREGULAR_PLURALS", "extract_concepts", ("x",), [EC, NT]),
            ("normalize_term", "normalize_items", (["x"],), [NI]),
            ("normalize_term", "extract_concepts", ("x",), [EC]),
            ("STOP_WORDS", "extract_concepts", ("abcd",), [EC]),
            ("_HAS_TIKTOKEN", "count_tokens", ("x",), [CT]),
            ("_HAS_TIKTOKEN", "count_messages_tokens", ([{"content": "x"}],), [CMT, CT]),
            ("count_tokens", "count_messages_tokens", ([{"content": "x"}],), [CMT]),
            ("os", "validate_file_path", ("x",), [VFP]),
        ],
    )
    def test_body_name_error_has_one_entry_per_function(self, missing, name, args, entries):
        assert not hasattr(builtins, missing)
        vars(text).pop(missing, None)
        exc = raised(name, args)
        assert type(exc) is NameError
        assert str(exc) == f"name '{missing}' is not defined"
        assert entries_below(exc) == entries

    @pytest.mark.parametrize(
        "missing, name, args, result",
        [
            ("STOP_WORDS", "extract_concepts", ("ab ? cd",), []),
            ("normalize_term", "extract_concepts", ("  \t ",), []),
            ("normalize_term", "normalize_items", ([],), set()),
            ("normalize_term", "normalize_items", (["", "  ", 3, None],), set()),
            ("_HAS_TIKTOKEN", "count_tokens", ("",), 0),
            ("count_tokens", "count_messages_tokens", ([],), 0),
        ],
    )
    def test_globals_are_looked_up_only_when_needed(self, missing, name, args, result):
        vars(text).pop(missing, None)
        assert getattr(text, name)(*args) == result

    def test_argument_error_of_inner_call_has_no_inner_entry(self):
        exc = raised("count_messages_tokens", ([{"content": None}],))
        assert type(exc) is TypeError
        assert str(exc) == type_message("text", "str", "NoneType")
        assert entries_below(exc) == [CMT]
        exc = raised("normalize_items", ([StrSub("x")],))
        assert str(exc) == type_message("term", "str", "StrSub", True)
        assert entries_below(exc) == [NI]

    def test_python_callee_entries_stay_below_the_function_entry(self):
        def broken(term):
            raise ConversionError("replacement normalize_term fails")

        text.normalize_term = broken
        exc = raised("normalize_items", (["x"],))
        assert type(exc) is ConversionError
        below = entries_below(exc)
        assert below[0] == NI
        assert [fn for _, fn in below[1:]] == ["broken"]

    def test_generator_expression_entry_below_normalize_term(self):
        class Failing(Exception):
            pass

        def category(ch):
            raise Failing(ch)

        text.unicodedata = types.SimpleNamespace(normalize=text.unicodedata.normalize,
                                                 category=category)
        exc = raised("normalize_term", ("ab",))
        assert type(exc) is Failing
        assert module_entries(exc) == [NT, (CODE_FILE, "genexpr")]
        assert entries_below(exc)[-1][1] == "category"


# --------------------------------------------------------------------------
# Global lookup rule: module namespace, then the builtins module
# --------------------------------------------------------------------------

def _fake_os():
    return types.SimpleNamespace(sep="/", path=types.SimpleNamespace(realpath=lambda p: "/fake" + p))


def _module_with_stop_words():
    m = types.ModuleType("replacement_builtins")
    m.STOP_WORDS = {"abcd"}
    return m


@pytest.mark.thread_unsafe(reason="rebinds the module's globals and builtins")
class TestGlobalLookup:
    @pytest.mark.parametrize(
        "name_in_builtins, value_factory, call, args, result",
        [
            ("STOP_WORDS", lambda: {"abcd"}, "extract_concepts", ("abcd abcde xyz",), ["abcde", "xyz"]),
            ("_HAS_TIKTOKEN", lambda: False, "count_tokens", ("abcdefgh",), 3),
            ("normalize_term", lambda: str.upper, "normalize_items", (["ab"],), {"AB"}),
            ("count_tokens", lambda: (lambda t, m: 7), "count_messages_tokens",
             ([{"content": "x"}, {"content": "y"}],), 14),
            ("IRREGULAR_PLURALS", lambda: {"abc": "zzz"}, "normalize_term", ("abc",), "zzz"),
            ("_EDGE_PUNCTUATION", lambda: re.compile("x"), "normalize_term", ("axbx",), "ab"),
            ("os", _fake_os, "validate_file_path", ("/a",), "/fake/a"),
        ],
    )
    def test_global_missing_from_module_is_taken_from_builtins(self,
        name_in_builtins, value_factory, call, args, result
    ):
        vars(text).pop(name_in_builtins, None)
        setattr(builtins, name_in_builtins, value_factory())
        assert getattr(text, call)(*args) == result

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize(
        "replacement",
        [
            pytest.param(lambda: {"STOP_WORDS": {"abcd"}}, id="dict"),
            pytest.param(lambda: types.SimpleNamespace(STOP_WORDS={"abcd"}), id="namespace"),
            pytest.param(lambda: _module_with_stop_words(), id="module"),
        ],
    )
    def test_rebound___builtins___does_not_change_the_fallback(self, replacement):
        vars(text).pop("STOP_WORDS", None)
        text.__builtins__ = replacement()
        exc = raised("extract_concepts", ("abcd",))
        assert type(exc) is NameError
        assert str(exc) == "name 'STOP_WORDS' is not defined"
        # The builtins module taken at import is still consulted.
        builtins.STOP_WORDS = set()
        assert text.extract_concepts("abcd") == ["abcd"]

    @pytest.mark.thread_unsafe
    def test_every_read_sees_the_current_binding(self):
        ec = text.extract_concepts
        assert ec("abcd") == ["abcd"]
        text.STOP_WORDS = {"abcd"}
        assert ec("abcd") == []
        vars(text).pop("STOP_WORDS", None)
        with pytest.raises(NameError):
            ec("abcd")
        builtins.STOP_WORDS = set()
        assert ec("abcd") == ["abcd"]
        builtins.STOP_WORDS = {"abcd"}  # only the builtins change
        assert ec("abcd") == []
        builtins.STOP_WORDS.discard("abcd")  # the object changes in place
        assert ec("abcd") == ["abcd"]
        own = set()
        text.STOP_WORDS = own  # the module's binding shadows the builtins'
        builtins.STOP_WORDS = {"abcd"}
        assert ec("abcd") == ["abcd"]
        own.add("abcd")
        assert ec("abcd") == []


@pytest.mark.thread_unsafe(reason="changes the recursion limit")
class TestDeepRecursion:
    # --------------------------------------------------------------------------
    # Deep recursion through the module's own functions
    # --------------------------------------------------------------------------

    def test_deep_recursion_raises_recursion_error(self):
        result = run_json(
            """
import norquill.utils.text as m
m._HAS_TIKTOKEN = False   # the estimate: no encoding data needed

def attempt(fn):
    try:
        fn()
    except RecursionError:
        return "RecursionError"
    except BaseException as e:
        return "other:" + type(e).__name__ + ":" + str(e)[:200]
    return "returned"

own_count_tokens = m.count_tokens
own_normalize_term = m.normalize_term
results = {}

# count_messages_tokens calling itself through count_tokens.
m.count_tokens = m.count_messages_tokens
messages = []
messages.append({"content": messages})
results["messages"] = attempt(lambda: m.count_messages_tokens(messages))
results["messages-again"] = attempt(lambda: m.count_messages_tokens(messages))
m.count_tokens = own_count_tokens

# extract_concepts calling itself through normalize_term.
m.normalize_term = m.extract_concepts
results["concepts"] = attempt(lambda: m.extract_concepts("abc"))
m.normalize_term = own_normalize_term

# normalize_items -> Python -> normalize_items ...
def via_python(term):
    return m.normalize_items([term])
m.normalize_term = via_python
results["items-via-python"] = attempt(lambda: m.normalize_items(["abc"]))
m.normalize_term = own_normalize_term

_sys.setrecursionlimit(120)
m.count_tokens = m.count_messages_tokens
results["messages-low-limit"] = attempt(lambda: m.count_messages_tokens(messages))
m.count_tokens = own_count_tokens
_sys.setrecursionlimit(1000)

emit(results=results,
     after=[m.count_messages_tokens([{"content": "abcd"}]) > 0,
            m.extract_concepts("Carros?"), m.normalize_term("Carros?")])
"""
        )
        for key, value in result["results"].items():
            assert value == "RecursionError", key
        assert result["after"] == [True, ["carro"], "carro"]


# --------------------------------------------------------------------------
# Differential test: a pure-Python model of the binding layer
# --------------------------------------------------------------------------

from hypothesis import event, given, settings, strategies as st  # noqa: E402

MODEL_SIGNATURES = {
    # name: (parameters, default of the second parameter, expected types)
    "validate_file_path": (("path", "base_dir"), None, (str, (str, type(None)))),
    "normalize_term": (("term",), None, (str,)),
    "normalize_items": (("items",), None, (list,)),
    "extract_concepts": (("query", "min_length"), 2, (str, int)),
    "count_tokens": (("text", "model"), "gpt-4o", (str, str)),
    "count_messages_tokens": (("messages", "model"), "gpt-4o", (list, str)),
}

_STR_VALUES = ["Carros?", "", "ab abc abcd", StrSub("x"), None, b"x", 3, ["x"]]
VALUE_POOLS = {
    "path": [f"{NO_DIR}/b/c", f"{NO_DIR}/a", "", StrSub("/x"), None, b"/x", 0],
    "base_dir": [None, f"{NO_DIR}/b", StrSub("/x"), b"/x", 1],
    "term": _STR_VALUES,
    "query": _STR_VALUES,
    "text": _STR_VALUES,
    "model": ["gpt-4o", "m1", StrSub("m"), None, b"m", 4],
    "items": [[], ["Carros", "Ve\u00edculos", 3], ListSub(["a"]), (), None, "abc"],
    "messages": [[], [{"content": "ab"}, {}], ListSub(), ({"content": "x"},), None, {"content": "x"}],
    "min_length": [2, 0, -1, True, 2.5, Fraction(5, 2), "3", None, b"1", float("inf")],
}
_ANY_VALUES = ["a", 1, None, []]
_EXTRA_NAMES = ["bogus", "Text", "item", "min_len"]


def _is_number(value):
    t = type(value)
    return any(hasattr(t, m) for m in ("__index__", "__int__", "__float__")) or isinstance(value, complex)


def model_binding(name, args, kwargs):
    """What the binding layer makes of a call: ("bind", positional args) or
    ("raise", exception type, message)."""
    params, default, types_ = MODEL_SIGNATURES[name]
    P, N = len(params), len(args)

    def count_error():
        if P == 1:
            how, expected = "exactly", 1
        elif N == 0:
            how, expected = "at least", 1
        else:
            how, expected = "at most", 2
        return ("raise", TypeError, count_msg(name, how, expected, N))

    if (not kwargs and not 1 <= N <= P) or (kwargs and N > P):
        return count_error()
    bound = dict(zip(params, args))
    for kw, value in kwargs.items():
        if kw in params[N:]:
            bound[kw] = value
        elif kw in params[:N]:
            return ("raise", TypeError, dup_msg(name, kw))
        else:
            return ("raise", TypeError, unexpected_msg(name, kw))
    if params[0] not in bound:
        return count_error()
    if P == 2 and params[1] not in bound:
        bound[params[1]] = default
    if name == "extract_concepts" and type(bound["min_length"]) is not int:
        ml = bound["min_length"]
        if not _is_number(ml):
            return ("raise", TypeError, type_message("min_length", "int", type(ml).__name__))
        try:
            bound["min_length"] = int(ml)
        except Exception as exc:  # noqa: BLE001
            return ("raise", type(exc), str(exc))
    for param, expected in zip(params, types_):
        value = bound[param]
        accepted = expected if isinstance(expected, tuple) else (expected,)
        if type(value) not in accepted:
            base = accepted[0]
            sub = isinstance(value, base)
            return ("raise", TypeError, type_message(param, base.__name__, type(value).__name__, sub))
    return ("bind", tuple(bound[p] for p in params))


# The first entries of each pool (up to VALID_COUNT) pass the binding layer.
VALID_COUNT = {"path": 3, "base_dir": 2, "term": 3, "query": 3, "text": 3, "model": 2,
               "items": 2, "messages": 2, "min_length": 7}


def _values(param):
    pool = VALUE_POOLS.get(param, _ANY_VALUES)
    valid = pool[: VALID_COUNT.get(param, len(pool))]
    return st.sampled_from(valid) | st.sampled_from(pool)


@st.composite
def calls(draw):
    name = draw(st.sampled_from(sorted(MODEL_SIGNATURES)))
    params = MODEL_SIGNATURES[name][0]
    n = draw(st.integers(0, len(params)) | st.integers(0, 3))
    args = tuple(draw(_values(params[i] if i < len(params) else "")) for i in range(n))
    names = draw(
        (st.lists(st.sampled_from(params[n:]), unique=True, max_size=2)
         if n < len(params) else st.just([]))
        | st.lists(st.sampled_from(list(params) + _EXTRA_NAMES), unique=True, max_size=3)
    )
    kwargs = {kw: draw(_values(kw)) for kw in names}
    return name, args, kwargs


def _outcome(fake, name, args, kwargs):
    """Result or exception of a call, with the tokenizer calls it made."""
    fake.calls.clear()
    try:
        result = ("return", getattr(text, name)(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001
        result = ("raise", type(exc), str(exc))
    return result, recorded(fake)


@pytest.mark.thread_unsafe(reason="rebinds the module's globals")
class TestBindingAgainstModel:
    @pytest.mark.thread_unsafe
    @settings(max_examples=400, deadline=None)
    @given(calls())
    def test_binding_agrees_with_model(self, guard, call):
        name, args, kwargs = call
        with guard():  # per example: the autouse guard resets once per test only
            fake = recording_tiktoken()
            text.tiktoken = fake
            text._HAS_TIKTOKEN = True
            expected = model_binding(name, args, kwargs)
            event("binds" if expected[0] == "bind" else "refused: " + expected[1].__name__)
            got = _outcome(fake, name, args, kwargs)
            if expected[0] == "bind":
                # Bound as the model says: the same as the plain positional call.
                assert got == _outcome(fake, name, expected[1], {})
            else:
                assert got == (expected, [])
