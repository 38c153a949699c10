"""The module frame of norquill.utils.text: namespace, function objects, import.

Namespace order and every import variant are checked in fresh interpreters
(helpers_subprocess.run_json): an import can happen only once per process,
and other tests in this process rebind module attributes.
"""

import builtins
import importlib
import importlib.util
import inspect
import json
import os
import re
import sys
import sysconfig
import types
import typing
import unicodedata
import warnings

import pytest

import norquill.utils.text as text
from helpers_subprocess import run_json
from standins import StandInEncoder, make_fake_tiktokens, scripted_tiktoken

pytestmark = pytest.mark.thread_unsafe(reason="rebinds the module's globals and imports it afresh")

MODULE_NAME = "norquill.utils.text"
CODE_FILE = "norquill/utils/text"
INIT_ENTRY = [CODE_FILE, "init norquill.utils.text"]
MODULE_DOC = "\nText processing utilities for Norquill.\n"
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)

DUNDER_PREFIX = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
FUNCTION_NAMES = [
    "validate_file_path",
    "normalize_term",
    "normalize_items",
    "extract_concepts",
    "count_tokens",
    "count_messages_tokens",
]


def namespace_tail(with_tiktoken):
    """The namespace from __builtins__ on, in insertion order."""
    names = ["__builtins__", "os", "re", "unicodedata", "List", "Set", "Optional", "_EDGE_PUNCTUATION"]
    if with_tiktoken:
        names.append("tiktoken")
    names += ["_HAS_TIKTOKEN", "STOP_WORDS", "IRREGULAR_PLURALS"]
    names += FUNCTION_NAMES
    names.append("__test__")
    return names


DOCS = {
    "normalize_term": (
        "\n"
        "    Normalize a term for comparison and search.\n"
        "\n"
        "    Applies:\n"
        "    - Lowercase conversion\n"
        "    - Edge punctuation stripping (\"gateway?\" -> \"gateway\"; interior kept)\n"
        "    - Accent removal\n"
        "    - Irregular plural handling\n"
        "    - Regular plural reduction\n"
        "\n"
        "    Args:\n"
        "        term: The term to normalize.\n"
        "\n"
        "    Returns:\n"
        "        Normalized term string. May be empty for punctuation-only input \u2014\n"
        "        callers that build match sets must skip empty results (an empty\n"
        "        term would substring-match everything).\n"
        "\n"
        "    Example:\n"
        "        >>> normalize_term(\"Autom\u00f3veis\")\n"
        "        'automovel'\n"
        "        >>> normalize_term(\"Carros?\")\n"
        "        'carro'\n"
        "    "
    ),
    "normalize_items": (
        "\n"
        "    Normalize a list of items into a set of normalized strings.\n"
        "\n"
        "    Args:\n"
        "        items: List of strings to normalize.\n"
        "\n"
        "    Returns:\n"
        "        Set of normalized strings.\n"
        "    "
    ),
    "extract_concepts": (
        "\n"
        "    Extract meaningful concepts from a query string.\n"
        "\n"
        "    Removes stop words and normalizes terms.\n"
        "\n"
        "    Args:\n"
        "        query: The query string to process.\n"
        "        min_length: Minimum character length for a concept.\n"
        "\n"
        "    Returns:\n"
        "        List of extracted concepts.\n"
        "\n"
        "    Example:\n"
        "        >>> extract_concepts(\"What did we discuss about AI projects?\")\n"
        "        ['discuss', 'ai', 'project']\n"
        "    "
    ),
    "count_tokens": (
        "\n"
        "    Count the number of tokens in a text string.\n"
        "\n"
        "    Uses tiktoken if available, otherwise falls back to approximation.\n"
        "\n"
        "    Args:\n"
        "        text: The text to count tokens for.\n"
        "        model: The model to use for tokenization.\n"
        "\n"
        "    Returns:\n"
        "        Estimated token count.\n"
        "    "
    ),
    "count_messages_tokens": (
        "\n"
        "    Count tokens in a list of chat messages.\n"
        "\n"
        "    Args:\n"
        "        messages: List of message dictionaries with 'content' key.\n"
        "        model: The model to use for tokenization.\n"
        "\n"
        "    Returns:\n"
        "        Total token count.\n"
        "    "
    ),
    "validate_file_path": (
        "\n"
        "    Validate and resolve a file path, rejecting path traversal attempts.\n"
        "\n"
        "    Args:\n"
        "        path: The file path to validate.\n"
        "        base_dir: Optional base directory. When provided, the resolved path\n"
        "                  must be inside this directory.\n"
        "\n"
        "    Returns:\n"
        "        The resolved absolute path.\n"
        "\n"
        "    Raises:\n"
        "        ValueError: If the path contains traversal sequences or escapes base_dir.\n"
        "    "
    ),
}

# name -> (parameters, __defaults__, __annotations__ items, str(inspect.signature),
#          annotations evaluated in the module namespace)
FUNCTIONS = {
    "validate_file_path": (
        ("path", "base_dir"),
        (None,),
        [("path", "str"), ("base_dir", "Optional[str]"), ("return", "str")],
        "(path: 'str', base_dir: 'Optional[str]' = None) -> 'str'",
        {"path": str, "base_dir": typing.Optional[str], "return": str},
    ),
    "normalize_term": (
        ("term",),
        None,
        [("term", "str"), ("return", "str")],
        "(term: 'str') -> 'str'",
        {"term": str, "return": str},
    ),
    "normalize_items": (
        ("items",),
        None,
        [("items", "List[str]"), ("return", "Set[str]")],
        "(items: 'List[str]') -> 'Set[str]'",
        {"items": typing.List[str], "return": typing.Set[str]},
    ),
    "extract_concepts": (
        ("query", "min_length"),
        (2,),
        [("query", "str"), ("min_length", "int"), ("return", "List[str]")],
        "(query: 'str', min_length: 'int' = 2) -> 'List[str]'",
        {"query": str, "min_length": int, "return": typing.List[str]},
    ),
    "count_tokens": (
        ("text", "model"),
        ("gpt-4o",),
        [("text", "str"), ("model", "str"), ("return", "int")],
        "(text: 'str', model: 'str' = 'gpt-4o') -> 'int'",
        {"text": str, "model": str, "return": int},
    ),
    "count_messages_tokens": (
        ("messages", "model"),
        ("gpt-4o",),
        [("messages", "List[dict]"), ("model", "str"), ("return", "int")],
        "(messages: 'List[dict]', model: 'str' = 'gpt-4o') -> 'int'",
        {"messages": typing.List[dict], "model": str, "return": int},
    ),
}

# The set display of STOP_WORDS, 69 entries in display order ("a" and "do" twice).
STOP_WORDS_DISPLAY = (
    # Portuguese
    "o", "a", "os", "as", "um", "uma", "de", "da", "do", "em", "na", "no", "para",
    "com", "por", "sobre", "como", "que", "quando", "onde", "porque", "e", "ou",
    "mas", "se", "j\u00e1", "mais", "menos", "muito", "pouco",
    # English
    "the", "a", "an", "and", "or", "but", "in", "on", "at", "to", "for", "of",
    "with", "by", "from", "is", "are", "was", "were", "be", "been", "being",
    "have", "has", "had", "do", "does", "did", "will", "would", "could", "should",
    "may", "might", "must", "shall", "can", "this", "that",
)

IRREGULAR_PLURALS_ITEMS = [
    ("carros", "carro"),
    ("automoveis", "automovel"),
    ("autom\u00f3veis", "automovel"),
    ("veiculos", "veiculo"),
    ("ve\u00edculos", "veiculo"),
]

TEST_KEYS = ["normalize_term (line 135)", "extract_concepts (line 204)"]


def tiktoken_importable():
    try:
        import tiktoken  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.fixture(scope="module")
def fakes(tmp_path_factory):
    return make_fake_tiktokens(tmp_path_factory.mktemp("fake-tiktoken"))


# --------------------------------------------------------------------------
# Namespace
# --------------------------------------------------------------------------

# Snippet fragment: a description of a freshly imported module.
DESCRIBE = """
def describe(m):
    import builtins as _b
    ns = vars(m)
    return dict(
        names=list(ns),
        has_tiktoken=ns.get("_HAS_TIKTOKEN", "missing"),
        has_tiktoken_is_bool=type(ns.get("_HAS_TIKTOKEN")) is bool,
        tiktoken_is_module=("tiktoken" in ns and ns["tiktoken"] is _sys.modules.get("tiktoken")),
        builtins_ok=ns.get("__builtins__") is _b,
    )
"""


class TestNamespace:
    @pytest.mark.parametrize("variant", ["installed", "blocked"])
    def test_namespace_insertion_order(self, variant):
        result = run_json(
            DESCRIBE
            + f"""
variant = {variant!r}
if variant == "blocked":
    block_tiktoken_meta_path()
import norquill.utils.text as m
info = describe(m)
try:
    import tiktoken
    importable = True
except ImportError:
    importable = False
emit(importable=importable, **info)
"""
        )
        if variant == "installed" and not result["importable"]:
            pytest.skip("tiktoken is not installed in this environment")
        importable = result["importable"]
        names = result["names"]
        assert "__builtins__" in names
        start = names.index("__builtins__")
        assert names[:start] == DUNDER_PREFIX
        assert names[start:] == namespace_tail(importable)
        assert result["has_tiktoken"] is importable
        assert result["has_tiktoken_is_bool"]
        assert result["tiktoken_is_module"] is importable
        assert result["builtins_ok"]

    def test_module_dunders(self):
        spec = text.__spec__
        assert text.__name__ == MODULE_NAME
        assert text.__doc__ == MODULE_DOC
        assert text.__package__ == "norquill.utils"
        assert spec.name == MODULE_NAME
        assert text.__loader__ is spec.loader
        assert text.__file__ == spec.origin
        assert os.path.basename(text.__file__).startswith("text.")
        assert vars(text)["__builtins__"] is builtins
        assert not hasattr(text, "__path__")
        assert sys.modules[MODULE_NAME] is text

    @pytest.mark.parametrize(
        "name, expected",
        [
            ("os", os),
            ("re", re),
            ("unicodedata", unicodedata),
            ("List", typing.List),
            ("Set", typing.Set),
            ("Optional", typing.Optional),
        ],
    )
    def test_imported_names_are_the_real_objects(self, name, expected):
        assert vars(text)[name] is expected

    def test_edge_punctuation_pattern(self):
        pat = text._EDGE_PUNCTUATION
        assert isinstance(pat, re.Pattern)
        assert pat.pattern == "^[^\\w]+|[^\\w]+$"
        assert len(pat.pattern) == 15
        assert pat.flags == re.UNICODE  # a str pattern compiled without flags
        assert pat.groups == 0
        assert pat.sub("", "\u00bfQu\u00e9?") == "Qu\u00e9"

    def test_tiktoken_binding_matches_importability(self):
        if tiktoken_importable():
            assert text._HAS_TIKTOKEN is True
            assert text.tiktoken is sys.modules["tiktoken"]
        else:
            assert text._HAS_TIKTOKEN is False
            assert "tiktoken" not in vars(text)

    def test_stop_words(self):
        sw = text.STOP_WORDS
        assert type(sw) is set
        assert len(STOP_WORDS_DISPLAY) == 69
        assert len(sw) == 67
        assert sw == set(STOP_WORDS_DISPLAY)
        assert all(type(w) is str for w in sw)
        assert "j\u00e1" in sw and "ja" not in sw and "ja\u0301" not in sw

    def test_stop_words_iteration_order(self):
        # Built as the display builds it: one add per entry, in display order.
        # The iteration order of a set depends on that history (and on the
        # process's string hashes), so both sets are built in one fresh process.
        result = run_json(
            f"""
import norquill.utils.text as m
built = set()
for word in {STOP_WORDS_DISPLAY!r}:
    built.add(word)
emit(module=list(m.STOP_WORDS), built=list(built))
"""
        )
        assert result["module"] == result["built"]

    def test_irregular_plurals(self):
        table = text.IRREGULAR_PLURALS
        assert type(table) is dict
        assert list(table.items()) == IRREGULAR_PLURALS_ITEMS
        assert all(type(k) is str and type(v) is str for k, v in table.items())
        # Accented keys are precomposed (NFC), one code point per accented letter.
        accented = [k for k in table if not k.isascii()]
        assert accented == ["autom\u00f3veis", "ve\u00edculos"]
        assert all(unicodedata.normalize("NFC", k) == k for k in accented)
        assert all(len(k) == len(k.encode("ascii", "replace")) for k in accented)

    def test_doctest_table(self):
        table = text.__test__
        assert type(table) is dict
        assert list(table) == TEST_KEYS
        assert table["normalize_term (line 135)"] == DOCS["normalize_term"]
        assert table["extract_concepts (line 204)"] == DOCS["extract_concepts"]
        assert all(type(v) is str for v in table.values())


# --------------------------------------------------------------------------
# Function objects
# --------------------------------------------------------------------------

params_of_functions = pytest.mark.parametrize("name", FUNCTION_NAMES)


def _python_function(a, b=1):
    return a


# (attribute, value to assign; DELETE to delete it). Each is done to a Python
# function and to the module's function: both must end the same way, the
# same error or the same value read back.
DELETE = object()
ATTRIBUTE_CHANGES = [
    ("__name__", "renamed"), ("__name__", 5), ("__name__", None), ("__name__", DELETE),
    ("__qualname__", "Outer.renamed"), ("__qualname__", b"x"), ("__qualname__", DELETE),
    ("__defaults__", (1,)), ("__defaults__", None), ("__defaults__", [1]),
    ("__defaults__", DELETE),
    ("__kwdefaults__", {"b": 2}), ("__kwdefaults__", None), ("__kwdefaults__", (1,)),
    ("__kwdefaults__", DELETE),
    ("__annotations__", {"a": int}), ("__annotations__", None), ("__annotations__", 3),
    ("__annotations__", DELETE),
    ("__code__", (lambda: 0).__code__), ("__code__", "code"), ("__code__", DELETE),
]


def _change(f, attribute, value):
    saved = getattr(f, attribute)
    try:
        if value is DELETE:
            delattr(f, attribute)
        else:
            setattr(f, attribute, value)
        after = getattr(f, attribute)
        # the value itself, or what stands for it (None, a fresh empty dict)
        return ("ok", "the value" if after is value else after)
    except Exception as exc:  # noqa: BLE001 - compared, not swallowed
        return ("raise", type(exc), str(exc))
    finally:
        setattr(f, attribute, saved)


class TestFunctionObjects:
    @params_of_functions
    def test_function_identity_attributes(self, name):
        f = getattr(text, name)
        assert callable(f)
        assert f.__name__ == name
        assert f.__qualname__ == name
        assert f.__module__ == MODULE_NAME
        assert f.__doc__ == DOCS[name]
        assert f.__globals__ is vars(text)
        assert f.__kwdefaults__ is None

    @params_of_functions
    def test_function_defaults(self, name):
        defaults = FUNCTIONS[name][1]
        f = getattr(text, name)
        assert f.__defaults__ == defaults
        if defaults is None:
            assert f.__defaults__ is None
        else:
            assert type(f.__defaults__) is tuple
            assert [type(v) for v in f.__defaults__] == [type(v) for v in defaults]

    @params_of_functions
    def test_function_annotations(self, name):
        f = getattr(text, name)
        ann = f.__annotations__
        assert type(ann) is dict
        assert list(ann.items()) == FUNCTIONS[name][2]
        assert all(type(v) is str for v in ann.values())
        # The attribute holds one dict, as for a Python function.
        assert f.__annotations__ is ann

    def test_each_function_has_its_own_annotations_dict(self):
        dicts = [getattr(text, n).__annotations__ for n in FUNCTION_NAMES]
        assert len({id(d) for d in dicts}) == len(dicts)

    @params_of_functions
    def test_function_attribute_dict(self, name):
        f = getattr(text, name)
        assert type(f.__dict__) is dict
        assert f.__dict__ == {}
        try:
            f.marker = name
            assert f.marker == name
            assert f.__dict__ == {"marker": name}
        finally:
            f.__dict__.pop("marker", None)
        assert f.__dict__ == {}

    @params_of_functions
    def test_function_code_object(self, name):
        params = FUNCTIONS[name][0]
        code = getattr(text, name).__code__
        assert isinstance(code, types.CodeType)
        assert code.co_argcount == len(params)
        assert code.co_posonlyargcount == 0
        assert code.co_kwonlyargcount == 0
        assert code.co_varnames[: len(params)] == params
        assert code.co_filename == CODE_FILE
        assert code.co_name == name

    @params_of_functions
    def test_signature(self, name):
        params, defaults, ann_items, sig_text, evaluated = FUNCTIONS[name]
        f = getattr(text, name)
        sig = inspect.signature(f)
        assert str(sig) == sig_text
        assert list(sig.parameters) == list(params)
        ann = dict(ann_items)
        padded = defaults or ()
        first_default = len(params) - len(padded)
        for i, p in enumerate(sig.parameters.values()):
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert p.annotation == ann[p.name]
            if i >= first_default:
                assert p.default == padded[i - first_default]
                assert type(p.default) is type(padded[i - first_default])
            else:
                assert p.default is inspect.Parameter.empty
        assert sig.return_annotation == ann["return"]
        # The annotation strings evaluate in the function's globals.
        sig_eval = inspect.signature(f, eval_str=True)
        got = {p.name: p.annotation for p in sig_eval.parameters.values()}
        got["return"] = sig_eval.return_annotation
        assert got == evaluated

    @pytest.mark.parametrize("attribute, value", ATTRIBUTE_CHANGES,
                             ids=[f"{a}={v!r:.20}" for a, v in ATTRIBUTE_CHANGES])
    def test_attribute_assignment_as_on_python_functions(self, attribute, value):
        expected = _change(_python_function, attribute, value)
        for name in FUNCTION_NAMES:
            f = getattr(text, name)
            before = getattr(f, attribute)
            assert _change(f, attribute, value) == expected, name
            assert getattr(f, attribute) is before

    @pytest.mark.parametrize(
        "name, replacement",
        [
            ("count_tokens", ("other-model",)),
            ("count_tokens", None),
            ("count_messages_tokens", ("other-model",)),
            ("count_messages_tokens", ()),
            ("extract_concepts", (0,)),
            ("extract_concepts", None),
            ("validate_file_path", ("/nonexistent-base-directory",)),
            ("normalize_term", ("default-term",)),
        ],
    )
    def test_replacing_defaults_does_not_change_call_defaults(self, name, replacement):
        calls = []  # count_tokens asks for these models; never for the fallback
        fake = scripted_tiktoken(calls, StandInEncoder(result=lambda s: [0] * len(s)),
                                 AssertionError("unexpected fallback"))
        text.tiktoken = fake
        text._HAS_TIKTOKEN = True
        f = getattr(text, name)
        saved = f.__defaults__
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                f.__defaults__ = replacement
            assert f.__defaults__ == replacement
            if name == "count_tokens":
                assert text.count_tokens("xyz") == 3
                assert [args for _, args, _ in calls] == [("gpt-4o",)]
            elif name == "count_messages_tokens":
                assert text.count_messages_tokens([{"content": "ab"}, {"content": "c"}]) == 3
                assert [args for _, args, _ in calls] == [("gpt-4o",), ("gpt-4o",)]
            elif name == "extract_concepts":
                # min_length stays 2: two-letter words are dropped.
                assert text.extract_concepts("xy vwxyz") == ["vwxyz"]
            elif name == "validate_file_path":
                # base_dir stays None: no containment test.
                assert text.validate_file_path("/") == "/"
            else:
                with pytest.raises(TypeError) as info:
                    text.normalize_term()
                assert str(info.value) == "normalize_term() takes exactly 1 positional argument (0 given)"
        finally:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                f.__defaults__ = saved
        assert f.__defaults__ == FUNCTIONS[name][1]


# --------------------------------------------------------------------------
# Import variants, each in a fresh interpreter
# --------------------------------------------------------------------------

# How a snippet makes tiktoken unimportable (ImportError or a subclass).
BLOCKERS = {
    "meta_path_finder": "block_tiktoken_meta_path()",
    "sys_modules_none": "_sys.modules['tiktoken'] = None",
    "module_raises_importerror": "_sys.path.insert(0, FAKES['importerror'])",
    "module_raises_importerror_subclass": "_sys.path.insert(0, FAKES['importerror_subclass'])",
}


def with_fakes(fakes, code):
    return f"FAKES = {json.dumps(fakes)}\n" + DESCRIBE + code


RAISING_IMPORT = """
_sys.path.insert(0, FAKES['raising'])
import builtins

def attempt():
    try:
        import norquill.utils.text
    except RuntimeError as exc:
        return dict(
            same=exc is builtins._fake_tiktoken_exc,
            message=str(exc),
            entries=tb_entries(exc),
            in_sys_modules='norquill.utils.text' in _sys.modules,
            runs=builtins._fake_tiktoken_runs,
        )
    return dict(imported=True)

first = attempt()
second = attempt()
"""


# Module body statements that take their modules from sys.modules.  Each
# setup runs in a fresh interpreter before the first import.
BODY_SETUPS = {
    "unicodedata-replaced": """
import types
stand_in = types.ModuleType("unicodedata")
_sys.modules["unicodedata"] = stand_in
""",
    "re-compile-replaced": """
import types, typing
compiled_with = []
stand_in = types.ModuleType("re")
def compile(*args, **kwargs):
    compiled_with.append([list(args), kwargs])
    return "compiled pattern stand-in"
stand_in.compile = compile
_sys.modules["re"] = stand_in
""",
    "typing-attribute-from-submodule-entry": """
import types
stand_in = types.ModuleType("typing")
stand_in.List, stand_in.Set = "List stand-in", "Set stand-in"
_sys.modules["typing"] = stand_in
_sys.modules["typing.Optional"] = "Optional stand-in"
""",
}


# Body failures: setup, exception type name, message.
BODY_FAILURES = {
    "unicodedata-None": (
        '_sys.modules["unicodedata"] = None',
        "ModuleNotFoundError",
        "import of unicodedata halted; None in sys.modules",
    ),
    "typing-without-Optional": (
        """
import types
stand_in = types.ModuleType("typing")
stand_in.List, stand_in.Set = "List stand-in", "Set stand-in"
_sys.modules["typing"] = stand_in
""",
        "ImportError",
        "cannot import name Optional",
    ),
    "re-compile-raises": (
        """
import types, typing
stand_in = types.ModuleType("re")
def compile(pattern):
    raise ValueError("compile refused " + pattern)
stand_in.compile = compile
_sys.modules["re"] = stand_in
""",
        "ValueError",
        "compile refused ^[^\\w]+|[^\\w]+$",
    ),
}


IMPORT_HOOK_SNIPPET = """
import builtins, importlib, types
import os, re, unicodedata, typing   # so that only the module's own imports remain
{setup}
calls = []
original = builtins.__import__
impostor = types.ModuleType("builtins")

def spy(name, globals=None, locals=None, fromlist=(), level=0):
    # The innermost Python frame is the caller: for a C caller such as the
    # module's exec step it is importlib's _call_with_frames_removed.
    calls.append([name, _sys._getframe(1).f_code.co_name])
    if name == "builtins":
        return impostor
    return original(name, globals, locals, fromlist, level)

builtins.__import__ = spy
try:
    m = importlib.import_module('norquill.utils.text')
    import json   # control: the hook is in place
finally:
    builtins.__import__ = original
emit(calls=calls, names=list(vars(m)),
     builtins_is_real=vars(m)['__builtins__'] is builtins,
     os_is_real=m.os is _sys.modules['os'])
"""


@pytest.fixture(params=["sys_modules_none", "empty_module"])
def import_hook_result(request, fakes):
    setup = {
        "sys_modules_none": "_sys.modules['tiktoken'] = None",
        "empty_module": "_sys.path.insert(0, FAKES['ok'])",
    }[request.param]
    # A free-threaded interpreter that turns the GIL on for a module warns,
    # and its warning goes through builtins.__import__ (warnings, linecache):
    # with the GIL on from the start there is nothing to warn about.
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    return run_json(with_fakes(fakes, IMPORT_HOOK_SNIPPET.format(setup=setup)),
                    env_extra={"PYTHON_GIL": "1"} if free_threaded else None)


def _calls_from_exec_step(result):
    return [name for name, caller in result["calls"] if caller == "_call_with_frames_removed"]


class TestImportVariants:
    @pytest.mark.parametrize("blocker", list(BLOCKERS))
    def test_import_without_tiktoken(self, fakes, blocker):
        result = run_json(
            with_fakes(
                fakes,
                f"""
{BLOCKERS[blocker]}
outer = KeyError("handled by the importing code")
try:
    raise outer
except KeyError:
    import norquill.utils.text as m
    handled = _sys.exc_info()
emit(handled_is_outer=handled[1] is outer,
     handled_type=handled[0].__name__ if handled[0] else None,
     estimate=m.count_tokens("abcd"),
     **describe(m))
""",
            )
        )
        assert result["has_tiktoken"] is False
        assert result["names"][result["names"].index("__builtins__"):] == namespace_tail(False)
        assert result["handled_is_outer"], result["handled_type"]
        assert result["estimate"] == 2

    @pytest.mark.parametrize("then", ["absent", "importable"])
    def test_import_fails_with_tiktoken_runtime_error(self, fakes, then):
        switch = {
            "absent": "_sys.path.insert(0, FAKES['importerror'])",
            "importable": "_sys.path.insert(0, FAKES['ok'])",
        }[then]
        result = run_json(
            with_fakes(
                fakes,
                RAISING_IMPORT
                + f"""
_sys.path.remove(FAKES['raising'])
{switch}
import norquill.utils.text as m
info = describe(m)
emit(first=first, second=second, runs=builtins._fake_tiktoken_runs,
     fake_bound=getattr(getattr(m, 'tiktoken', None), 'FAKE', False),
     works=m.normalize_term('Carros?'), **info)
""",
            )
        )
        raising_file = fakes["raising_file"]
        for n, attempt in enumerate([result["first"], result["second"]], start=1):
            assert "imported" not in attempt, f"attempt {n} did not fail"
            assert attempt["same"], "the RuntimeError raised by tiktoken must propagate unchanged"
            assert attempt["message"] == "tiktoken package failed to initialise"
            assert attempt["in_sys_modules"] is False
            assert attempt["runs"] == n, "each import attempt runs the module body again"
            entries = attempt["entries"]
            assert entries.count(INIT_ENTRY) == 1, entries
            i = entries.index(INIT_ENTRY)
            below = entries[i + 1:]
            assert below and all(fname == raising_file for fname, _ in below), entries
            assert [fn for _, fn in below] == ["<module>", "_init"]
        assert result["runs"] == 2
        want_tiktoken = then == "importable"
        assert result["has_tiktoken"] is want_tiktoken
        assert result["fake_bound"] is want_tiktoken
        names = result["names"]
        assert names[names.index("__builtins__"):] == namespace_tail(want_tiktoken)
        assert result["works"] == "carro"

    @pytest.mark.parametrize("setup", list(BODY_SETUPS))
    def test_module_body_takes_modules_from_sys_modules(self, setup):
        result = run_json(
            BODY_SETUPS[setup]
            + """
block_tiktoken_meta_path()
import norquill.utils.text as m
emit(unicodedata=m.unicodedata is _sys.modules["unicodedata"],
     re=m.re is _sys.modules["re"],
     edge=repr(m._EDGE_PUNCTUATION),
     compiled_with=globals().get("compiled_with"),
     typing_names=[repr(m.List), repr(m.Set), repr(m.Optional)],
     names=list(vars(m)))
"""
        )
        names = result["names"]
        assert names[names.index("__builtins__"):] == namespace_tail(False)
        assert result["unicodedata"] and result["re"]
        if setup == "re-compile-replaced":
            # re.compile is looked up on the module and called with the pattern
            # as its only argument.
            assert result["compiled_with"] == [[["^[^\\w]+|[^\\w]+$"], {}]]
            assert result["edge"] == repr("compiled pattern stand-in")
        if setup == "typing-attribute-from-submodule-entry":
            assert result["typing_names"] == [repr("List stand-in"), repr("Set stand-in"),
                                              repr("Optional stand-in")]

    @pytest.mark.parametrize("failure", list(BODY_FAILURES))
    def test_module_body_failure_propagates_and_import_can_be_retried(self, failure):
        setup, exc_type, message = BODY_FAILURES[failure]
        result = run_json(
            setup
            + """
import importlib
block_tiktoken_meta_path()
saved = {k: _sys.modules[k] for k in ("unicodedata", "typing", "re") if k in _sys.modules}
try:
    import norquill.utils.text
except Exception as exc:
    failed = dict(type=type(exc).__name__, message=str(exc), entries=tb_entries(exc),
                  in_sys_modules="norquill.utils.text" in _sys.modules)
else:
    failed = None
# Put the real modules back and import again: the body runs from the start.
for k in ("unicodedata", "typing", "re"):
    _sys.modules.pop(k, None)
import unicodedata, typing, re
m = importlib.import_module("norquill.utils.text")
emit(failed=failed, names=list(vars(m)),
     real=[m.unicodedata is unicodedata, m.re is re, m.Optional is typing.Optional],
     works=m.normalize_term("Carros?"))
"""
        )
        failed = result["failed"]
        assert failed is not None, "the import succeeded"
        assert failed["type"] == exc_type
        assert failed["message"] == message
        assert failed["in_sys_modules"] is False
        entries = failed["entries"]
        assert entries.count(INIT_ENTRY) == 1, entries
        # Only the stand-in's own code (the snippet, "<string>") lies below.
        below = entries[entries.index(INIT_ENTRY) + 1:]
        assert all(fname == "<string>" for fname, _ in below), entries
        names = result["names"]
        assert names[names.index("__builtins__"):] == namespace_tail(False)
        assert result["real"] == [True, True, True]
        assert result["works"] == "carro"

    def test_reimport_after_removal_returns_same_object(self, fakes):
        result = run_json(
            with_fakes(
                fakes,
                """
import importlib
block_tiktoken_meta_path()
import norquill.utils.text as m
names_before = list(vars(m))
values_before = {k: id(v) for k, v in vars(m).items() if not k.startswith('__')}
replacement = {'gatos': 'felino'}
m.IRREGULAR_PLURALS = replacement
m.extra_attribute = 'kept'
del _sys.modules['norquill.utils.text']
# tiktoken is importable now; a body that ran again would bind it.
_sys.meta_path.pop(0)
_sys.path.insert(0, FAKES['ok'])
m2 = importlib.import_module('norquill.utils.text')
emit(same=m2 is m,
     registered=_sys.modules.get('norquill.utils.text') is m,
     names=list(vars(m2)), names_before=names_before,
     unchanged=all(id(vars(m2)[k]) == v for k, v in values_before.items() if k != 'IRREGULAR_PLURALS'),
     plurals_kept=m2.IRREGULAR_PLURALS is replacement,
     extra=getattr(m2, 'extra_attribute', None),
     has_tiktoken=m2._HAS_TIKTOKEN,
     uses_rebound=m2.normalize_term('Gatos'))
""",
            )
        )
        assert result["same"]
        assert result["registered"]
        assert result["names"] == result["names_before"] + ["extra_attribute"]
        assert result["unchanged"]
        assert result["plurals_kept"]
        assert result["extra"] == "kept"
        assert result["has_tiktoken"] is False
        assert result["uses_rebound"] == "felino"

    def test_reload_runs_nothing(self, fakes):
        result = run_json(
            with_fakes(
                fakes,
                """
import importlib
block_tiktoken_meta_path()
import norquill.utils.text as m
m.STOP_WORDS = replacement = {'abcd'}
before = list(vars(m).items())
_sys.meta_path.pop(0)
_sys.path.insert(0, FAKES['ok'])
r = importlib.reload(m)
after = list(vars(m).items())
start = [k for k, _ in before].index('__builtins__')
emit(same=r is m,
     keys_same=[k for k, _ in before] == [k for k, _ in after],
     values_same=all(a[1] is b[1] for a, b in zip(before[start:], after[start:])),
     name=m.__name__, file_same=dict(before)['__file__'] == m.__file__,
     stop_words_kept=m.STOP_WORDS is replacement,
     has_tiktoken=m._HAS_TIKTOKEN)
""",
            )
        )
        assert result["same"]
        assert result["keys_same"]
        assert result["values_same"]
        assert result["name"] == MODULE_NAME
        assert result["file_same"]
        assert result["stop_words_kept"]
        assert result["has_tiktoken"] is False

    def test_subinterpreter_import_is_refused(self):
        if importlib.util.find_spec("_testcapi") is None:
            pytest.skip("_testcapi is not available in this interpreter")
        result = run_json(
            """
import os
try:
    import _testcapi
    _testcapi.run_in_subinterp
except (ImportError, AttributeError):
    emit(skip=True)
    raise SystemExit(0)
import norquill.utils.text as m
stop_words = m.STOP_WORDS

def in_subinterpreter():
    r, w = os.pipe()
    code = (
        "import os, sys\\n"
        f"sys.path[:] = {_sys.path!r}\\n"
        "try:\\n"
        "    import norquill.utils.text\\n"
        "except ImportError as e:\\n"
        "    msg = 'ImportError:' + type(e).__name__ + ':' + str(e)\\n"
        "except BaseException as e:\\n"
        "    msg = 'other:' + type(e).__name__ + ':' + str(e)\\n"
        "else:\\n"
        "    msg = 'imported'\\n"
        f"os.write({w}, msg.encode('utf-8'))\\n"
    )
    rc = _testcapi.run_in_subinterp(code)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    return rc, b''.join(chunks).decode('utf-8')

rc1, out1 = in_subinterpreter()
rc2, out2 = in_subinterpreter()
emit(skip=False, rc1=rc1, out1=out1, rc2=rc2, out2=out2,
     same_module=_sys.modules['norquill.utils.text'] is m and m.STOP_WORDS is stop_words,
     works=m.normalize_term('Carros?'))
"""
        )
        if result["skip"]:
            pytest.skip("_testcapi.run_in_subinterp is not available")
        expected = "ImportError:ImportError:" + INTERPRETER_CHANGE
        assert result["rc1"] == 0
        assert result["out1"] == expected
        assert result["rc2"] == 0
        assert result["out2"] == expected
        assert result["same_module"]
        assert result["works"] == "carro"

    def test_overridden_import_hook_is_not_called_by_the_body(self, import_hook_result):
        calls = import_hook_result["calls"]
        assert calls[-1:] == [["json", "<module>"]], "the control import must reach the hook"
        body_imports = {"os", "re", "unicodedata", "typing", "tiktoken"}
        assert [c for c, _ in calls if c in body_imports] == []
        assert import_hook_result["os_is_real"]
        assert "STOP_WORDS" in import_hook_result["names"]

    def test_overridden_import_hook_is_not_called_at_all(self, import_hook_result):
        # __builtins__ is the interpreter's builtins module and the fallback of
        # every global lookup; a replaced __import__ must not be able to
        # substitute it.
        assert import_hook_result["builtins_is_real"]
        assert _calls_from_exec_step(import_hook_result) == [], (
            "the import of norquill.utils.text went through builtins.__import__"
        )

    def test_loaded_under_another_name_registers_canonical_name(self):
        result = run_json(
            """
import importlib, importlib.util
origin = importlib.util.find_spec('norquill.utils.text').origin
spec = importlib.util.spec_from_file_location('elsewhere.text', origin)
m = importlib.util.module_from_spec(spec)
absent_before = 'norquill.utils.text' not in _sys.modules
spec.loader.exec_module(m)
again = importlib.import_module('norquill.utils.text')
emit(absent_before=absent_before,
     registered=_sys.modules.get('norquill.utils.text') is m,
     again=again is m,
     name=m.__name__,
     package=m.__package__,
     function_module=m.normalize_term.__module__,
     alias_in_sys_modules='elsewhere.text' in _sys.modules,
     has_body='STOP_WORDS' in vars(m),
     works=m.normalize_term('Carros?'))
"""
        )
        assert result["absent_before"]
        assert result["registered"]
        assert result["again"]
        assert result["name"] == "elsewhere.text"
        assert result["package"] == "elsewhere"
        assert result["function_module"] == MODULE_NAME
        assert result["alias_in_sys_modules"] is False
        assert result["has_body"]
        assert result["works"] == "carro"

    def test_loaded_under_another_name_after_import_gives_same_object(self):
        result = run_json(
            """
import importlib.util
import norquill.utils.text as m
stop_words = m.STOP_WORDS
spec = importlib.util.spec_from_file_location('elsewhere.text', m.__file__)
m2 = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m2)
emit(same=m2 is m, registered=_sys.modules['norquill.utils.text'] is m,
     name=m.__name__, body_not_rerun=m.STOP_WORDS is stop_words)
"""
        )
        assert result["same"]
        assert result["registered"]
        assert result["name"] == MODULE_NAME
        assert result["body_not_rerun"]
