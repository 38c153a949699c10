"""count_tokens and count_messages_tokens.

Three groups:

* the real tokenizer: counts equal ``len(encoding.encode(text))`` of the
  encoding that ``tiktoken`` picks for the model (o200k_base for the default
  "gpt-4o", cl100k_base for "gpt-4" and, through the fallback, for a model
  name that ``tiktoken`` does not know), over fortunes and generated text;
* the estimate used without the tokenizer (``len(text) // 4 + 1``);
* stand-ins bound as the module's ``tiktoken`` and ``count_tokens``, to see
  which calls the bodies make, in which order, what they catch and what they
  let through.
"""

import fractions
import math
import subprocess
import sys
import textwrap
import types
import warnings

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import corpora
import model
from outcomes import outcome
from standins import (
    Boom,
    GetNotCallable,
    GetOneArg,
    GetRaises,
    KeyErrorSub,
    RaddTo,
    StandInEncoder,
    StrSub,
    scripted_tiktoken,
)

MODULE_FILE = "norquill/utils/text"
CT_ENTRY = "norquill.utils.text.count_tokens"
CMT_ENTRY = "norquill.utils.text.count_messages_tokens"

#: Any str, lone surrogates and astral code points included.
ANY_TEXT = st.text(st.characters(blacklist_categories=()), max_size=60)
MODEL_NAMES = st.one_of(
    st.sampled_from(["gpt-4o", "gpt-4", "gpt-3.5-turbo", "no-such-model", ""]),
    st.text(max_size=12),
)


# --------------------------------------------------------------------------
# helpers
# --------------------------------------------------------------------------


def module_entries(exc):
    """Function names of the traceback entries that the module added."""
    names, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == MODULE_FILE:
            names.append(code.co_name)
        tb = tb.tb_next
    return names


def entry_names(exc):
    names, tb = [], exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


class Tripwire:
    """Bound as ``tiktoken`` where the module must not touch it."""

    def __getattr__(self, name):
        raise AssertionError(f"tiktoken.{name} was read")


def fake_count(text):
    return 3 * len(text) + 5


# --------------------------------------------------------------------------
# the real tokenizer
# --------------------------------------------------------------------------


def encoding_of(tiktoken, model_name):
    try:
        return tiktoken.encoding_for_model(model_name)
    except KeyError:
        return tiktoken.get_encoding("cl100k_base")


#: model name -> encoding that the count must use
REAL_MODELS = [("gpt-4o", "o200k_base"), ("gpt-4", "cl100k_base"),
               ("no-such-model-xyz", "cl100k_base"), ("", "cl100k_base")]


class TestRealTokenizer:
    @pytest.mark.parametrize("model_name,encoding_name", REAL_MODELS)
    def test_real_counts_over_fortunes(self, mod, tok, model_name, encoding_name):
        encoding = tok.get_encoding(encoding_name)
        assert encoding_of(tok, model_name).name == encoding_name
        entries = corpora.fortune_entries("fortunes")[:300] + corpora.fortune_entries("brasil")[:100]
        for text in entries:
            got = mod.count_tokens(text, model_name)
            assert type(got) is int
            assert got == len(encoding.encode(text)), text

    def test_default_model_is_gpt_4o(self, mod, tok):
        o200k = tok.get_encoding("o200k_base")
        for text in corpora.fortune_entries("fortunes")[:200]:
            assert mod.count_tokens(text) == len(o200k.encode(text))

    @pytest.mark.parametrize("text", [
        "hello world", " ", "\n\n\t", "Automóveis e carros?", "日本語のテキスト",
        "a\u0303" * 9, "😀" * 5, "x" * 5000,
        # special-token markers: the encoder's own defaults apply (no keywords)
        "before <|endoftext|> after", "<|fim_prefix|>",
    ])
    @pytest.mark.parametrize("model_name", [m for m, _ in REAL_MODELS])
    def test_real_counts_match_encode_outcome(self, mod, tok, text, model_name):
        expected = outcome(lambda: len(encoding_of(tok, model_name).encode(text)))
        assert outcome(mod.count_tokens, text, model_name) == expected

    @settings(max_examples=150, deadline=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(text=st.text(max_size=80), model_name=st.sampled_from([m for m, _ in REAL_MODELS]))
    def test_real_counts_generated_text(self, mod, tok, text, model_name):
        expected = outcome(model.count_tokens, text, model_name)
        assert expected == outcome(lambda: len(encoding_of(tok, model_name).encode(text)) if text else 0)
        assert outcome(mod.count_tokens, text, model_name) == expected

    def test_unknown_model_leaves_no_exception_behind(self, mod, tok):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert sys.exc_info() == (None, None, None)
            n = mod.count_tokens("hello there", "no-such-model-xyz")
            assert sys.exc_info() == (None, None, None)
            try:
                raise Boom("outer")
            except Boom as outer:
                before = sys.exc_info()
                assert mod.count_tokens("hello there", "no-such-model-xyz") == n
                assert sys.exc_info() == before and sys.exc_info()[1] is outer
        assert caught == []
        assert n == len(tok.get_encoding("cl100k_base").encode("hello there"))

    def test_real_messages_total(self, mod, tok):
        entries = corpora.fortune_entries("fortunes")[:120]
        messages = [{"role": "user", "content": e} for e in entries]
        for model_name, encoding_name in REAL_MODELS:
            encoding = tok.get_encoding(encoding_name)
            assert mod.count_messages_tokens(messages, model_name) == sum(
                len(encoding.encode(e)) if e else 0 for e in entries)


# --------------------------------------------------------------------------
# without the tokenizer
# --------------------------------------------------------------------------

BLOCKERS = {
    "sys.modules entry None": "sys.modules['tiktoken'] = None",
    "finder raising ModuleNotFoundError": textwrap.dedent("""
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split('.')[0] == 'tiktoken':
                    raise ModuleNotFoundError("No module named 'tiktoken'", name=name)
        sys.meta_path.insert(0, Block())
    """),
    "package code raising an ImportError subclass": textwrap.dedent("""
        import importlib.abc, importlib.machinery
        class Broken(ImportError):
            pass
        class Loader(importlib.abc.Loader):
            def create_module(self, spec):
                return None
            def exec_module(self, module):
                raise Broken('tiktoken is broken')
        class Finder:
            def find_spec(self, name, path=None, target=None):
                if name == 'tiktoken':
                    return importlib.machinery.ModuleSpec(name, Loader())
        sys.meta_path.insert(0, Finder())
    """),
}

FRESH_IMPORT = """
import sys
{blocker}
import norquill.utils.text as m
print(repr((m._HAS_TIKTOKEN, 'tiktoken' in vars(m), sys.exc_info()[0],
            m.count_tokens('abcd'), m.count_tokens('abcd', 'gpt-4'),
            m.count_tokens('abcdefgh', 'no-such-model'), m.count_tokens(''),
            m.count_messages_tokens([{{'content': 'abcd'}}, {{'content': 'a'}}]))))
"""


@pytest.fixture
def no_tokenizer(mod):
    """``_HAS_TIKTOKEN`` rebound to False; a ``tiktoken`` that must stay unread."""
    mod._HAS_TIKTOKEN = False
    mod.tiktoken = Tripwire()
    return mod


ESTIMATES = [  # n code points -> estimate
    (1, 1), (2, 1), (3, 1), (4, 2), (5, 2), (6, 2), (7, 2), (8, 3), (9, 3), (10, 3),
    (11, 3), (12, 4), (13, 4), (14, 4), (15, 4), (100, 26), (1000, 251), (10**6, 250001),
]


class RaisingBool:
    def __bool__(self):
        raise Boom("truth test")


class WrongBool:
    def __bool__(self):
        return 1


class Sized:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


@pytest.mark.thread_unsafe(reason="rebinds the module's globals and tiktoken")
class TestWithoutTokenizer:
    @pytest.mark.parametrize("blocker", list(BLOCKERS), ids=list(BLOCKERS))
    def test_fresh_import_without_tiktoken_estimates(self, mod, blocker):
        script = FRESH_IMPORT.format(blocker=BLOCKERS[blocker])
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == repr((False, False, None, 2, 2, 3, 0, 3))

    @pytest.mark.parametrize("n,expected", ESTIMATES)
    def test_estimate_table(self, no_tokenizer, n, expected):
        got = no_tokenizer.count_tokens("x" * n)
        assert type(got) is int and got == expected

    @pytest.mark.parametrize("text,expected", [
        ("\u00e3\u00e3", 1),             # two precomposed a-tilde: 2 code points, 4 bytes
        ("a\u0303a\u0303", 2),           # decomposed: 4 code points
        (" ", 1),                        # spaces are text
        ("    ", 2),
        ("\n\n\n\n\n\n\n\n", 3),
        ("😀" * 4, 2),                   # 4 code points, 16 bytes
        ("\ud800", 1),                   # a lone surrogate is one code point
        ("\ud83d\ude00" * 2, 2),         # surrogate pairs spelt out: 4 code points
        ("\x00" * 12, 4),
    ])
    def test_estimate_counts_code_points(self, no_tokenizer, text, expected):
        assert no_tokenizer.count_tokens(text) == expected

    @pytest.mark.thread_unsafe
    @settings(max_examples=300, deadline=None)
    @given(text=ANY_TEXT, model_name=MODEL_NAMES)
    def test_estimate_against_model(self, mod, guard, text, model_name):
        with guard():
            mod._HAS_TIKTOKEN = False
            mod.tiktoken = Tripwire()
            got = mod.count_tokens(text, model_name)
            assert type(got) is int
            assert got == model.count_tokens(text, model_name, has_tiktoken=False)
            assert got == (len(text) // 4 + 1 if text else 0)
            # the model name plays no part
            assert got == mod.count_tokens(text) == mod.count_tokens(text, "no-such-model")

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("flag", ["deleted", False, True, "raising"])
    def test_empty_text_looks_nothing_up(self, mod, flag):
        calls = []
        mod.tiktoken = scripted_tiktoken(calls, Boom("must not be asked"))
        if flag == "deleted":
            del mod._HAS_TIKTOKEN
        elif flag == "raising":
            mod._HAS_TIKTOKEN = RaisingBool()
        else:
            mod._HAS_TIKTOKEN = flag
        for model_name in ["gpt-4o", "", "no-such-model"]:
            got = mod.count_tokens("", model_name)
            assert type(got) is int and got == 0
        assert calls == []

    @pytest.mark.thread_unsafe
    def test_missing_flag_is_a_name_error(self, mod):
        del mod._HAS_TIKTOKEN
        with pytest.raises(NameError) as info:
            mod.count_tokens("abc")
        assert str(info.value) == "name '_HAS_TIKTOKEN' is not defined"
        assert module_entries(info.value) == [CT_ENTRY]

    @pytest.mark.thread_unsafe
    def test_flag_found_among_builtins(self, mod):
        import builtins
        del mod._HAS_TIKTOKEN
        builtins._HAS_TIKTOKEN = False
        assert mod.count_tokens("abcd") == 2

    @pytest.mark.parametrize("flag", [
        True, False, 1, 0, "yes", "", [0], [], None, 0.0, Sized(0), Sized(3),
        RaisingBool(), WrongBool(),
    ], ids=lambda v: type(v).__name__ + ":" + (repr(v) if type(v).__module__ == "builtins" else ""))
    def test_only_the_truth_of_the_flag_matters(self, mod, flag):
        calls = []
        mod._HAS_TIKTOKEN = flag
        mod.tiktoken = scripted_tiktoken(calls, StandInEncoder(calls, "enc"))
        truth = outcome(bool, flag)
        got = outcome(mod.count_tokens, "abcdefgh")
        if truth[0] == "raise":
            assert got == truth
        elif truth[2]:
            assert got == ("ok", int, fake_count("abcdefgh"))
        else:
            assert got == ("ok", int, 3) and calls == []

    def test_raising_flag_propagates_identically(self, mod):
        mod._HAS_TIKTOKEN = flag = RaisingBool()
        with pytest.raises(Boom) as info:
            mod.count_tokens("abc")
        assert module_entries(info.value) == [CT_ENTRY]
        assert entry_names(info.value)[-1] == "__bool__"
        del flag


# --------------------------------------------------------------------------
# the tokenizer path, on stand-ins
# --------------------------------------------------------------------------


@pytest.fixture
def calls(mod):
    mod._HAS_TIKTOKEN = True
    return []


def MyStrless(s):
    """A fresh exact str (not interned), to check identity of what is passed."""
    return "".join(list(s))


class MyBase(BaseException):
    pass


def _no_get_encoding(mod, calls):
    mod.tiktoken = scripted_tiktoken(calls, KeyError("m"), with_get_encoding=False)
    return AttributeError, "get_encoding"


def _raising_get_encoding(mod, calls):
    mod.tiktoken = scripted_tiktoken(calls, KeyError("m"), Boom("fallback failed"))
    return Boom, "fallback failed"


def _tiktoken_deleted_meanwhile(mod, calls):
    def for_model(name):
        del mod.tiktoken
        return KeyError(name)
    mod.tiktoken = scripted_tiktoken(calls, for_model, StandInEncoder(calls, "cl100k"))
    return NameError, "name 'tiktoken' is not defined"


class LenTrue:
    def __len__(self):
        return True


class LenNegative:
    def __len__(self):
        return -1


class LenHuge:
    def __len__(self):
        return 2 ** 70


class LenStr:
    def __len__(self):
        return "3"


@pytest.mark.thread_unsafe(reason="rebinds the module's globals and tiktoken")
class TestTokenizerOnStandIns:
    @pytest.mark.thread_unsafe
    def test_known_model_calls(self, mod, calls):
        mod.tiktoken = scripted_tiktoken(calls, StandInEncoder(calls, "enc"), Boom("no fallback"))
        text, name = MyStrless("héllo wörld"), "some-model"
        got = mod.count_tokens(text, name)
        assert type(got) is int and got == fake_count(text)
        assert calls == [("encoding_for_model", (name,), {}), ("enc.encode", (text,), {})]
        assert calls[0][1][0] is name and calls[1][1][0] is text

    def test_default_model_reaches_tiktoken(self, mod, calls, monkeypatch):
        mod.tiktoken = scripted_tiktoken(calls, StandInEncoder(calls, "enc"))
        mod.count_tokens("abc")
        monkeypatch.setattr(mod.count_tokens, "__defaults__", ("other",))
        mod.count_tokens("abc")
        assert [c[1] for c in calls if c[0] == "encoding_for_model"] == [("gpt-4o",), ("gpt-4o",)]

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("error", [KeyError("m"), KeyErrorSub("m")], ids=["KeyError", "subclass"])
    def test_key_error_falls_back_to_cl100k(self, mod, calls, error):
        mod.tiktoken = scripted_tiktoken(calls, error, StandInEncoder(calls, "cl100k"))
        assert sys.exc_info() == (None, None, None)
        assert mod.count_tokens("abcd", "mystery") == fake_count("abcd")
        assert sys.exc_info() == (None, None, None)
        assert calls == [("encoding_for_model", ("mystery",), {}),
                         ("get_encoding", ("cl100k_base",), {}),
                         ("cl100k.encode", ("abcd",), {})]

    def test_fallback_inside_a_handler_restores_the_handled_exception(self, mod, calls):
        mod.tiktoken = scripted_tiktoken(calls, KeyErrorSub("m"), StandInEncoder(calls, "cl100k"))
        try:
            raise Boom("outer")
        except Boom as outer:
            assert mod.count_tokens("abcd") == fake_count("abcd")
            assert sys.exc_info()[1] is outer

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("error", [
        LookupError("parent of KeyError"), IndexError("sibling of KeyError"), ValueError("v"),
        NameError("n"), AttributeError("a"), MyBase("not an Exception"),
    ], ids=lambda e: type(e).__name__)
    def test_other_errors_of_encoding_for_model_propagate(self, mod, calls, error):
        mod.tiktoken = scripted_tiktoken(calls, error, StandInEncoder(calls, "cl100k"))
        with pytest.raises(type(error)) as info:
            mod.count_tokens("abcd", "m")
        assert info.value is error
        assert calls == [("encoding_for_model", ("m",), {})]   # no fallback, no estimate
        assert module_entries(error) == [CT_ENTRY]
        assert entry_names(error)[-2:] == ["encoding_for_model", "answer"]

    def test_missing_encoding_for_model_is_not_caught(self, mod, calls):
        mod.tiktoken = types.SimpleNamespace(get_encoding=lambda name: calls.append(name))
        with pytest.raises(AttributeError, match="encoding_for_model"):
            mod.count_tokens("abcd")
        assert calls == []

    def test_unbound_tiktoken_is_a_name_error_without_fallback(self, mod, calls):
        vars(mod).pop("tiktoken", None)
        with pytest.raises(NameError) as info:
            mod.count_tokens("abcd", "no-such-model")
        assert str(info.value) == "name 'tiktoken' is not defined"
        assert info.value.__context__ is None
        assert module_entries(info.value) == [CT_ENTRY]

    def test_tiktoken_found_among_builtins(self, mod, calls):
        import builtins
        vars(mod).pop("tiktoken", None)
        builtins.tiktoken = scripted_tiktoken(calls, StandInEncoder(calls, "enc"))
        assert mod.count_tokens("abcd") == fake_count("abcd")

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("setup", [_no_get_encoding, _raising_get_encoding,
                                       _tiktoken_deleted_meanwhile])
    @pytest.mark.parametrize("inside_handler", [False, True])
    def test_failing_fallback_carries_the_key_error(self, mod, calls, setup, inside_handler):
        exc_type, text = setup(mod, calls)

        def call():
            with pytest.raises(exc_type) as info:
                mod.count_tokens("abcd", "m")
            return info.value

        if inside_handler:
            outer = Boom("outer")
            try:
                raise outer
            except Boom:
                error = call()
                assert sys.exc_info()[1] is outer
            assert type(error.__context__) is KeyError
            assert error.__context__.__context__ is outer
        else:
            error = call()
            assert type(error.__context__) is KeyError and error.__context__.__context__ is None
        assert text in str(error)
        assert error.__context__.args == ("m",)
        assert module_entries(error) == [CT_ENTRY]

    @pytest.mark.thread_unsafe
    def test_fallback_lookup_is_fresh(self, mod, calls):
        second = scripted_tiktoken(calls, Boom("not asked"), StandInEncoder(calls, "second"))

        def for_model(name):
            mod.tiktoken = second
            return KeyError(name)

        mod.tiktoken = scripted_tiktoken(calls, for_model, Boom("stale tiktoken used"))
        assert mod.count_tokens("abcd") == fake_count("abcd")
        assert [c[0] for c in calls] == ["encoding_for_model", "get_encoding", "second.encode"]

    @pytest.mark.parametrize("inside_handler", [False, True])
    def test_encode_failure_after_fallback_has_no_key_error_context(self, mod, calls, inside_handler):
        def broken(text):
            raise Boom("encode")

        mod.tiktoken = scripted_tiktoken(calls, KeyError("m"), StandInEncoder(calls, "cl100k", broken))
        if inside_handler:
            outer = ZeroDivisionError()
            try:
                raise outer
            except ZeroDivisionError:
                with pytest.raises(Boom) as info:
                    mod.count_tokens("abcd")
            assert info.value.__context__ is outer
        else:
            with pytest.raises(Boom) as info:
                mod.count_tokens("abcd")
            assert info.value.__context__ is None
        assert module_entries(info.value) == [CT_ENTRY]

    @pytest.mark.parametrize("result", [
        [1, 2, 3], (), "abcd", b"xy", {1: 2}, range(10**6), Sized(7), LenTrue(),
        LenNegative(), LenHuge(), LenStr(), 5, None, object(), iter([1, 2]),
    ], ids=lambda r: type(r).__name__)
    def test_count_is_len_of_what_encode_returns(self, mod, calls, result):
        mod.tiktoken = scripted_tiktoken(calls, StandInEncoder(calls, "enc", lambda text: result))
        expected = outcome(len, result)
        got = outcome(mod.count_tokens, "some text")
        assert got == expected
        assert got[1] is not bool

    @pytest.mark.thread_unsafe
    def test_encode_missing_or_raising(self, mod, calls):
        mod.tiktoken = scripted_tiktoken(calls, types.SimpleNamespace())
        with pytest.raises(AttributeError, match="encode"):
            mod.count_tokens("abc")
        err = Boom("encode")

        def broken(text):
            raise err

        mod.tiktoken = scripted_tiktoken(calls, StandInEncoder(calls, "enc", broken))
        with pytest.raises(Boom) as info:
            mod.count_tokens("abc")
        assert info.value is err and module_entries(err) == [CT_ENTRY]

    @pytest.mark.thread_unsafe
    def test_no_encoder_is_cached(self, mod, calls):
        counter = iter(range(1, 100))
        mod.tiktoken = scripted_tiktoken(
            calls, lambda name: StandInEncoder(calls, f"enc{next(counter)}", lambda t: [0] * 10))
        assert [mod.count_tokens("abc") for _ in range(3)] == [10, 10, 10]
        assert [c[0] for c in calls] == ["encoding_for_model", "enc1.encode",
                                         "encoding_for_model", "enc2.encode",
                                         "encoding_for_model", "enc3.encode"]
        # a tiktoken rebound between calls is the one asked next
        other = []
        mod.tiktoken = scripted_tiktoken(other, StandInEncoder(other, "other", lambda t: [0] * 4))
        assert mod.count_tokens("abc") == 4 and len(other) == 2
        mod._HAS_TIKTOKEN = False
        assert mod.count_tokens("abc") == 1 and len(other) == 2

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("setup", [
        lambda mod, c: setattr(mod, "tiktoken", scripted_tiktoken(c, Boom("x"))),
        lambda mod, c: setattr(mod, "tiktoken", scripted_tiktoken(c, KeyError("x"), Boom("y"))),
        lambda mod, c: setattr(mod, "tiktoken", scripted_tiktoken(c, StandInEncoder(c, "e", lambda t: 5))),
        lambda mod, c: vars(mod).pop("tiktoken", None),
    ], ids=["for_model", "fallback", "len", "unbound"])
    def test_one_traceback_entry(self, mod, calls, setup):
        setup(mod, calls)
        with pytest.raises(BaseException) as info:
            mod.count_tokens("abc")
        assert module_entries(info.value) == [CT_ENTRY]


class Recorder:
    """A replacement ``count_tokens`` that records what it receives."""

    def __init__(self, result=1):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result(*args) if callable(self.result) else self.result


class NoGet:
    pass


class GetOnly:
    """Not a mapping: just a ``get`` with two positional parameters."""

    def __init__(self, content):
        self.content, self.asked = content, []

    def get(self, *args, **kwargs):
        self.asked.append((args, kwargs))
        return self.content


class DictWithGet(dict):
    def get(self, key, default):
        return "abcdefgh"


def _msgs(log, entries):
    """Messages whose ``get`` logs its label and runs an action on the list."""
    messages = []

    class Msg:
        def __init__(self, label, action):
            self.label, self.action = label, action

        def get(self, key, default):
            log.append(self.label)
            if self.action is not None:
                self.action(messages, Msg)
                self.action = None
            return self.label * 4

    messages.extend(Msg(label, action) for label, action in entries)
    return messages


MUTATIONS = {
    "append": [("A", lambda m, M: m.append(M("D", None))), ("B", None), ("C", None)],
    "append from last": [("A", None), ("B", lambda m, M: m.append(M("C", None)))],
    "append twice": [("A", lambda m, M: m.extend([M("X", None), M("Y", None)]))],
    "pop": [("A", lambda m, M: m.pop()), ("B", None), ("C", None)],
    "clear": [("A", lambda m, M: m.clear()), ("B", None)],
    "insert in front": [("A", None), ("B", lambda m, M: m.insert(0, M("X", None))), ("C", None)],
    "remove current": [("A", lambda m, M: m.remove(m[0])), ("B", None), ("C", None)],
    "replace next": [("A", lambda m, M: m.__setitem__(1, M("Z", None))), ("B", None)],
    "shrink to current": [("A", None), ("B", lambda m, M: m.__delitem__(slice(1, None))),
                          ("C", None)],
}


class AddsToNone:
    def __add__(self, other):
        return None

    __radd__ = __add__


class Weird:
    pass


class MyInt(int):
    def __radd__(self, other):
        return MyInt(int(self) + other)


class Accumulator:
    """Reached through __radd__; then only in-place addition may be used."""

    def __init__(self):
        self.seen = []

    def __radd__(self, other):
        return self

    def __iadd__(self, other):
        self.seen.append(other)
        return self

    def __add__(self, other):
        raise AssertionError("total + x used instead of total += x")

    def __int__(self):
        return 1000 + len(self.seen)


MESSAGES = st.lists(st.dictionaries(
    st.sampled_from(["content", "role", "name", "tool_calls"]),
    ANY_TEXT, max_size=4), max_size=8)


@pytest.mark.thread_unsafe(reason="rebinds the module's globals and tiktoken")
class TestCountMessagesTokens:
    # --------------------------------------------------------------------------
    # count_messages_tokens
    # --------------------------------------------------------------------------


    @pytest.mark.thread_unsafe
    def test_empty_list_looks_nothing_up(self, mod):
        count_messages_tokens = mod.count_messages_tokens
        del mod.count_tokens
        got = count_messages_tokens([])
        assert type(got) is int and got == 0
        assert count_messages_tokens([], "anything") == 0
        with pytest.raises(NameError) as info:
            count_messages_tokens([{}])
        assert str(info.value) == "name 'count_tokens' is not defined"
        assert module_entries(info.value) == [CMT_ENTRY]

    @pytest.mark.thread_unsafe
    def test_count_tokens_found_among_builtins(self, mod):
        import builtins
        del mod.count_tokens
        builtins.count_tokens = lambda text, model: 7
        assert mod.count_messages_tokens([{}, {}]) == 14

    @pytest.mark.parametrize("messages,expected", [
        ([{"content": "abcd"}, {"content": "a"}], 3),
        ([{"role": "user", "content": "abcdefg", "name": "x" * 400}], 2),
        ([{}], 0),
        ([{"role": "system"}, {"content": ""}, {"content": "a"}], 1),
        ([{"content": "x" * 100}] * 3, 78),
    ])
    def test_totals_without_tokenizer(self, no_tokenizer, messages, expected):
        got = no_tokenizer.count_messages_tokens(messages)
        assert type(got) is int and got == expected
        assert got == model.count_messages_tokens(messages, has_tiktoken=False)

    @pytest.mark.parametrize("model_name", ["gpt-4o", "", "no-such-model", "ünï\ncode 'q'"])
    def test_model_and_contents_reach_every_call_unchanged(self, mod, model_name):
        mod.count_tokens = rec = Recorder()
        name = "".join(list(model_name))        # an object of its own
        contents = ["".join(list(s)) for s in ["a", "bb", "", "ccc"]]
        messages = [{"content": c} for c in contents] + [{"role": "x"}]
        assert mod.count_messages_tokens(messages, name) == 5
        assert [kw for _, kw in rec.calls] == [{}] * 5
        assert [args[0] for args, _ in rec.calls] == contents + [""]
        assert all(args[1] is name and len(args) == 2 for args, _ in rec.calls)
        assert all(args[0] is c for (args, _), c in zip(rec.calls, contents))

    def test_default_model(self, mod, monkeypatch):
        mod.count_tokens = rec = Recorder()
        monkeypatch.setattr(mod.count_messages_tokens, "__defaults__", ("other",))
        mod.count_messages_tokens([{"content": "a"}])
        assert rec.calls == [(("a", "gpt-4o"), {})]

    @pytest.mark.parametrize("content", [None, [{"type": "text", "text": "hi"}], 5, b"abc",
                                         StrSub("abc"), ("a",)], ids=lambda c: type(c).__name__)
    def test_content_that_is_not_str(self, no_tokenizer, content):
        mod = no_tokenizer
        messages = [{"content": "fine"}, {"content": content}, {"content": "never"}]
        with pytest.raises(TypeError) as info:
            mod.count_messages_tokens(messages)
        expected = outcome(model.count_tokens, content)
        assert ("raise", TypeError, str(info.value)) == expected
        got = type(content).__name__
        assert str(info.value).startswith(
            f"Argument 'text' has incorrect type (expected str, got {got})")
        # the check of count_tokens adds no entry of its own
        assert module_entries(info.value) == [CMT_ENTRY]

    def test_content_none_message(self, mod):
        with pytest.raises(TypeError) as info:
            mod.count_messages_tokens([{"content": None}])
        assert str(info.value) == "Argument 'text' has incorrect type (expected str, got NoneType)"

    @pytest.mark.parametrize("element", [
        "content", None, 5, 2.5, ["content"], ("content",), NoGet(), GetNotCallable(),
        GetOneArg(), GetRaises(),
    ], ids=lambda e: type(e).__name__)
    def test_elements_without_a_suitable_get(self, mod, element):
        visited = Recorder(1)
        mod.count_tokens = visited
        expected = outcome(lambda: element.get("content", ""))
        assert expected[0] == "raise"
        got = outcome(mod.count_messages_tokens, [{"content": "a"}, element, {"content": "b"}])
        assert got == expected
        assert len(visited.calls) == 1   # the whole call fails at the element

    def test_attribute_error_of_non_mapping(self, mod):
        with pytest.raises(AttributeError) as info:
            mod.count_messages_tokens(["hello"])
        assert str(info.value) == "'str' object has no attribute 'get'"
        assert module_entries(info.value) == [CMT_ENTRY]

    def test_any_object_with_get_is_counted(self, no_tokenizer):
        import collections
        getter = GetOnly("abcd")
        messages = [
            getter,
            collections.OrderedDict(content="abcd"),
            collections.defaultdict(lambda: "xxxxxxxxxxxxxxxx"),   # get() does not call the factory
            collections.UserDict(content="abcd"),
            types.MappingProxyType({"content": "abcd"}),
            DictWithGet(content="a"),
            types.SimpleNamespace(get=lambda key, default: "abcd"),
        ]
        assert no_tokenizer.count_messages_tokens(messages) == 2 + 2 + 0 + 2 + 2 + 3 + 2
        assert getter.asked == [(("content", ""), {})]

    @pytest.mark.parametrize("scenario", list(MUTATIONS), ids=list(MUTATIONS))
    def test_list_mutated_during_the_loop(self, mod, scenario):
        mod.count_tokens = Recorder(lambda text, model: len(text))
        log, ref_log = [], []
        got = mod.count_messages_tokens(_msgs(log, MUTATIONS[scenario]))
        ref_messages = _msgs(ref_log, MUTATIONS[scenario])
        ref_total = 0
        for msg in ref_messages:          # a Python for loop over the same list
            ref_total += len(msg.get("content", ""))
        assert log == ref_log
        assert got == ref_total == 4 * len(log)

    def test_count_tokens_looked_up_before_each_get(self, mod):
        first, second = Recorder(1), Recorder(10)

        class Rebinding:
            def get(self, key, default):
                mod.count_tokens = second
                return "x"

        mod.count_tokens = first
        assert mod.count_messages_tokens([Rebinding(), {"content": "y"}, {"content": "z"}]) == 21
        assert [a[0] for a, _ in first.calls] == ["x"]
        assert [a[0] for a, _ in second.calls] == ["y", "z"]

    def test_count_tokens_deleted_by_a_get(self, mod):
        """The object looked up for a message is held for that message's call,
        even when the message's get drops the module's only reference to it."""
        import gc

        class Deleting:
            def get(self, key, default):
                del mod.count_tokens
                gc.collect()
                return "x"

        mod.count_tokens = lambda text, model: [text, model].count(text) * 5
        with pytest.raises(NameError) as info:
            mod.count_messages_tokens([Deleting(), {"content": "y"}])
        assert str(info.value) == "name 'count_tokens' is not defined"
        mod.count_tokens = lambda text, model: 5
        assert mod.count_messages_tokens([Deleting()]) == 5

    @pytest.mark.thread_unsafe
    @pytest.mark.parametrize("results,expected", [
        ([1.7, 1.7], ("ok", int, 3)),
        ([-1.7, -1.7], ("ok", int, -3)),
        ([2.5], ("ok", int, 2)),
        ([1.9], ("ok", int, 1)),
        ([-0.9, -0.9], ("ok", int, -1)),
        ([True, True, True], ("ok", int, 3)),
        ([RaddTo(True)], ("ok", int, 1)),
        ([MyInt(4), MyInt(5)], ("ok", int, 9)),
        ([fractions.Fraction(7, 2)], ("ok", int, 3)),
        ([AddsToNone()], ("ok", type(None), None)),
        ([AddsToNone(), AddsToNone()], ("ok", type(None), None)),
        ([RaddTo(None)], ("ok", type(None), None)),
        ([RaddTo(Weird())], ("raise", TypeError, "Expected int, got Weird")),
        ([RaddTo("abc")], ("raise", TypeError, "Expected int, got str")),
        ([RaddTo([1])], ("raise", TypeError, "Expected int, got list")),
        ([RaddTo(1j)], outcome(int, 1j)),
        ([math.inf], outcome(int, math.inf)),
        ([math.nan], outcome(int, math.nan)),
        (["abc"], ("raise", TypeError, "unsupported operand type(s) for +=: 'int' and 'str'")),
        ([1, None], ("raise", TypeError,
                     "unsupported operand type(s) for +=: 'int' and 'NoneType'")),
        ([[1]], ("raise", TypeError, "unsupported operand type(s) for +=: 'int' and 'list'")),
    ])
    def test_total_of_a_rebound_count_tokens(self, mod, results, expected):
        produced = iter(results)
        mod.count_tokens = lambda text, model: next(produced)
        messages = [{"content": "m"} for _ in results]
        got = outcome(mod.count_messages_tokens, messages)
        assert got == expected
        # and the model agrees
        again = iter(results)
        assert outcome(model.count_messages_tokens, messages,
                       count_tokens=lambda text, m: next(again)) == expected

    def test_total_uses_in_place_addition(self, mod):
        acc = Accumulator()
        produced = iter([acc, 5, 6])
        mod.count_tokens = lambda text, model: next(produced)
        got = mod.count_messages_tokens([{}, {}, {}])
        assert type(got) is int and got == 1002
        assert acc.seen == [5, 6]

    def test_failing_addition_is_not_caught(self, mod):
        class RaddRaises:
            def __radd__(self, other):
                raise Boom("radd")

        mod.count_tokens = lambda text, model: RaddRaises()
        with pytest.raises(Boom) as info:
            mod.count_messages_tokens([{}])
        assert module_entries(info.value) == [CMT_ENTRY]

    @pytest.mark.thread_unsafe
    def test_errors_inside_count_tokens_keep_its_entry(self, mod):
        mod._HAS_TIKTOKEN = True
        mod.tiktoken = scripted_tiktoken([], Boom("tokenizer"))
        with pytest.raises(Boom) as info:
            mod.count_messages_tokens([{"content": "abc"}])
        assert module_entries(info.value) == [CMT_ENTRY, CT_ENTRY]
        # a replacement that raises: only the entry of count_messages_tokens
        err = Boom("replacement")

        def raising(text, model):
            raise err

        mod.count_tokens = raising
        with pytest.raises(Boom) as info:
            mod.count_messages_tokens([{"content": "abc"}])
        assert info.value is err and module_entries(err) == [CMT_ENTRY]

    @pytest.mark.thread_unsafe
    @settings(max_examples=200, deadline=None)
    @given(messages=MESSAGES, model_name=MODEL_NAMES)
    def test_total_is_the_sum_over_contents(self, mod, guard, messages, model_name):
        with guard():
            mod._HAS_TIKTOKEN = False
            got = mod.count_messages_tokens(messages, model_name)
            assert type(got) is int
            assert got == model.count_messages_tokens(messages, model_name, has_tiktoken=False)
            assert got == sum(mod.count_tokens(m.get("content", ""), model_name) for m in messages)

            # on the tokenizer path, through a stand-in: one encoder per message
            calls = []
            mod._HAS_TIKTOKEN = True
            mod.tiktoken = scripted_tiktoken(calls, StandInEncoder(calls, "enc"))
            got = mod.count_messages_tokens(messages, model_name)
            contents = [m.get("content", "") for m in messages]
            assert got == sum(fake_count(c) if c else 0 for c in contents)
            assert calls == [c for text in contents if text for c in (
                ("encoding_for_model", (model_name,), {}), ("enc.encode", (text,), {}))]

    @settings(max_examples=60, deadline=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(messages=st.lists(st.dictionaries(st.sampled_from(["content", "role"]),
                                             st.text(max_size=40), max_size=2), max_size=6),
           model_name=st.sampled_from([m for m, _ in REAL_MODELS]))
    def test_total_with_the_real_tokenizer(self, mod, tok, messages, model_name):
        assert mod.count_messages_tokens(messages, model_name) == model.count_messages_tokens(
            messages, model_name)
