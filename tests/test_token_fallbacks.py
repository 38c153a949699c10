"""count_tokens follows tiktoken when anything it relies on changes.

The count must always be what tiktoken itself gives through the calls the
function makes: ``tiktoken.encoding_for_model(model).encode(text)``, with
``get_encoding("cl100k_base")`` after a KeyError, all looked up afresh.  A
counter that takes a shorter way while everything is tiktoken's own has to
notice each of these changes and step aside.  Every case warms the module
up first (short and long texts, every model), then makes one change -- the
module's ``tiktoken`` or ``_HAS_TIKTOKEN``, a function or table of the
package, the encoder's class, instance, defaults, ranks or core, a plugin
encoding, a trace, profile or monitoring hook -- checks that the counts
are what tiktoken now gives (and, where the change alters that answer, that
it does), undoes the change and checks the counts are back.

Besides: special-token markers and lone surrogates, the unknown-model
fallback and the handled exception, threads, signals during long counts,
and count_messages_tokens. They run before the changes, the last of which
changes a class: that keeps the module's own way shut for the rest of the
process.
"""

import builtins
import re
import signal
import sys
import threading
import time
import types

import pytest

import token_inputs as inputs
from outcomes import outcome
from standins import Boom

pytestmark = pytest.mark.thread_unsafe(reason="patches tiktoken's classes, instances and tables")

try:
    import tiktoken
    import tiktoken.core
    import tiktoken.model
    import tiktoken.registry
except ImportError:      # every test skips, through the tok fixture
    tiktoken = None

MODELS = inputs.MODEL_NAMES
CT_ENTRY = "norquill.utils.text.count_tokens"

LONG = ("Automóveis e carros? It's 12,345 o'clock, the word 'the'.\r\n"
        "  日本語のテキスト\t Ελληνικά, русский текст; हिन्दी ไทย 한국어 😀\n") * 700
PROBES = (
    "hello world",
    "Automóveis e carros? the THE they'll WE'RE",
    "It's 12345 o'clock\r\n\r\n",
    "日本語のテキスト、中文文本。",
    "   spaces  \n\n\t\x1c\u3000end",
    "a <|endoftext|> b",
    "fim <|fim_prefix|> and <|endofprompt|>",
    LONG,
)


def global_of(mod, name):
    """A global as the module reads it: its namespace, then the builtins."""
    ns = vars(mod)
    return ns[name] if name in ns else vars(builtins)[name]


def tiktoken_now(mod, text, model):
    """What the calls of count_tokens give at this moment, through the
    module's own globals (or the estimate, with the flag false)."""
    def count():
        if not text:
            return 0
        if not global_of(mod, "_HAS_TIKTOKEN"):
            return len(text) // 4 + 1
        tk = global_of(mod, "tiktoken")
        try:
            encoding = tk.encoding_for_model(model)
        except KeyError:
            encoding = tk.get_encoding("cl100k_base")
        return len(encoding.encode(text))
    return outcome(count)


def answers(mod, models, texts=PROBES):
    return {(m, t): tiktoken_now(mod, t, m) for m in models for t in texts}


def counts(mod, models, texts=PROBES):
    return {(m, t): outcome(mod.count_tokens, t, m) for m in models for t in texts}


def module_entries(exc):
    names, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "norquill/utils/text":
            names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


#: Counts enough to finish an encoding's proof, which takes a slice of its
#: ranks per call (tiktoken counts meanwhile).
PROOF_CALLS = 64


@pytest.fixture
def warm(mod, tok):
    """The real tiktoken, after counts of every probe with every model, once
    every encoding's proof is done (so that the module's own way counts)."""
    for model in MODELS:
        for _ in range(PROOF_CALLS):
            mod.count_tokens("hello world", model)
        for text in PROBES:
            outcome(mod.count_tokens, text, model)
    return tok


# --------------------------------------------------------------------------
# one change at a time
# --------------------------------------------------------------------------


class Change:
    """monkeypatch, plus undo steps of its own for in-place mutations."""

    def __init__(self, monkeypatch):
        self.mp, self.steps = monkeypatch, []

    def on_undo(self, step):
        self.steps.append(step)

    def undo(self):
        while self.steps:
            self.steps.pop()()
        self.mp.undo()


def enc(name):
    return tiktoken.get_encoding(name)


def _mapping(real, table):
    """real(x), except for the names in table."""
    return lambda name: table[name]() if name in table else real(name)


def stand_in_module(ch, mod):
    """A module object of its own that maps gpt-4o to cl100k and falls back
    to o200k, bound as mod's tiktoken."""
    fake = types.ModuleType("tiktoken")
    fake.encoding_for_model = _mapping(tiktoken.encoding_for_model,
                                       {"gpt-4o": lambda: enc("cl100k_base")})
    fake.get_encoding = _mapping(tiktoken.get_encoding, {"cl100k_base": lambda: enc("o200k_base")})
    ch.mp.setattr(mod, "tiktoken", fake, raising=False)


def copied_module(ch, mod):
    """A module object of its own with tiktoken's very functions."""
    fake = types.ModuleType("tiktoken")
    vars(fake).update({k: v for k, v in vars(tiktoken).items() if not k.startswith("__")})
    ch.mp.setattr(mod, "tiktoken", fake)


def found_among_builtins(ch, mod):
    ch.mp.delattr(mod, "tiktoken")
    ch.mp.setattr(builtins, "tiktoken", tiktoken, raising=False)


def stand_in_among_builtins(ch, mod):
    ch.mp.delattr(mod, "tiktoken")
    stand_in_module(ch, builtins)


def sys_modules_entry_replaced(ch, mod):
    # the module reads its global, never sys.modules
    fake = types.ModuleType("tiktoken")
    fake.encoding_for_model = fake.get_encoding = lambda name: enc("o200k_base")
    ch.mp.setitem(sys.modules, "tiktoken", fake)


def package_encoding_for_model(ch, mod):
    ch.mp.setattr(tiktoken, "encoding_for_model", _mapping(
        tiktoken.encoding_for_model, {"gpt-4o": lambda: enc("cl100k_base")}))


def package_get_encoding(ch, mod):
    # only the fallback calls the package's get_encoding
    ch.mp.setattr(tiktoken, "get_encoding", _mapping(
        tiktoken.get_encoding, {"cl100k_base": lambda: enc("o200k_base")}))


def model_get_encoding(ch, mod):
    # what encoding_for_model calls, read from tiktoken.model's globals
    ch.mp.setattr(tiktoken.model, "get_encoding", _mapping(
        tiktoken.registry.get_encoding, {"cl100k_base": lambda: enc("o200k_base")}))


def model_encoding_name_for_model(ch, mod):
    ch.mp.setattr(tiktoken.model, "encoding_name_for_model", _mapping(
        tiktoken.model.encoding_name_for_model, {"gpt-4o": lambda: "cl100k_base"}))


def model_table_rebound(ch, mod):
    ch.mp.setattr(tiktoken.model, "MODEL_TO_ENCODING",
                  {**tiktoken.model.MODEL_TO_ENCODING, "gpt-4o": "cl100k_base"})


def model_gains(ch, mod):
    ch.mp.setitem(tiktoken.model.MODEL_TO_ENCODING, "no-such-model-xyz", "o200k_base")


def model_loses(ch, mod):
    ch.mp.delitem(tiktoken.model.MODEL_TO_ENCODING, "gpt-4o")


def model_changes(ch, mod):
    ch.mp.setitem(tiktoken.model.MODEL_TO_ENCODING, "gpt-4", "o200k_base")


def prefix_gains(ch, mod):
    ch.mp.setitem(tiktoken.model.MODEL_PREFIX_TO_ENCODING, "no-such-", "o200k_base")


def prefix_loses(ch, mod):
    ch.mp.delitem(tiktoken.model.MODEL_PREFIX_TO_ENCODING, "gpt-4o-")


def prefix_gains_in_front(ch, mod):
    # the first prefix that matches wins: rebuilt in place, a new first entry
    table = tiktoken.model.MODEL_PREFIX_TO_ENCODING
    saved = dict(table)
    table.clear()
    table.update({"gpt-4o-2": "cl100k_base", **saved})
    ch.on_undo(lambda: (table.clear(), table.update(saved)))


def registry_entry_replaced(ch, mod):
    ch.mp.setitem(tiktoken.registry.ENCODINGS, "o200k_base", enc("cl100k_base"))


def registry_rebound(ch, mod):
    ch.mp.setattr(tiktoken.registry, "ENCODINGS",
                  {**tiktoken.registry.ENCODINGS, "cl100k_base": enc("o200k_base")})


def class_encode(ch, mod):
    real = tiktoken.Encoding.encode

    def encode(self, text, **kwargs):
        return real(self, text, **kwargs) + [0]
    ch.mp.setattr(tiktoken.Encoding, "encode", encode)


def instance_encode(ch, mod):
    # by hand: monkeypatch would leave the bound method behind on the instance
    state = vars(enc("o200k_base"))
    state["encode"] = lambda text, **kwargs: [0, 1, 2]
    ch.on_undo(lambda: state.pop("encode"))


def default_allowed_mutated(ch, mod):
    allowed = tiktoken.Encoding.encode.__kwdefaults__["allowed_special"]
    allowed.add("<|endoftext|>")
    ch.on_undo(lambda: allowed.discard("<|endoftext|>"))


def default_disallowed_none(ch, mod):
    ch.mp.setitem(tiktoken.Encoding.encode.__kwdefaults__, "disallowed_special", ())


def defaults_all_allowed(ch, mod):
    ch.mp.setattr(tiktoken.Encoding.encode, "__kwdefaults__",
                  {"allowed_special": "all", "disallowed_special": "all"})


def _ordinary_plus_one(self, text, *, allowed_special=frozenset(), disallowed_special="all"):
    return self.encode_ordinary(text) + [0]


def encode_code_replaced(ch, mod):
    ch.mp.setattr(tiktoken.Encoding.encode, "__code__", _ordinary_plus_one.__code__)


def _as_subclass(encoding, **methods):
    """encoding's state in an instance of a subclass of Encoding with these
    methods (no new core is built)."""
    cls = type("EncodingSub", (tiktoken.Encoding,), methods)
    other = cls.__new__(cls)
    vars(other).update(vars(encoding))
    return other


def subclass_returned(ch, mod):
    ch.mp.setitem(tiktoken.registry.ENCODINGS, "o200k_base", _as_subclass(enc("o200k_base")))


def subclass_encode_returned(ch, mod):
    def encode(self, text, **kwargs):
        return tiktoken.Encoding.encode(self, text, **kwargs) + [0]
    ch.mp.setitem(tiktoken.registry.ENCODINGS, "cl100k_base",
                  _as_subclass(enc("cl100k_base"), encode=encode))


def special_regex_never_matches(ch, mod):
    import re
    ch.mp.setattr(tiktoken.core, "_special_token_regex", lambda tokens: re.compile(r"(?!x)x"))


def special_regex_matches_world(ch, mod):
    import re
    ch.mp.setattr(tiktoken.core, "_special_token_regex", lambda tokens: re.compile(r"(world)"))


def ranks_mutated(ch, mod):
    # tiktoken's core was built from the ranks already: its answer stays
    for name in ("o200k_base", "cl100k_base"):
        ranks = enc(name)._mergeable_ranks
        ch.mp.delitem(ranks, b" the")
        ch.mp.setitem(ranks, b"hello", 0)
        ch.mp.setitem(ranks, b" world", len(ranks) + 5)


def special_tokens_set_mutated(ch, mod):
    # the set that encode's default refuses, cached on the instance
    specials = enc("o200k_base").special_tokens_set
    specials.discard("<|endoftext|>")
    ch.on_undo(lambda: specials.add("<|endoftext|>"))


def special_tokens_set_item_replaced(ch, mod):
    # the same size, one item another: encode then refuses "world"
    specials = enc("o200k_base").special_tokens_set
    specials.discard("<|endoftext|>")
    specials.add("world")

    def undo():
        specials.discard("world")
        specials.add("<|endoftext|>")
    ch.on_undo(undo)


def _raises_boom(self):
    raise Boom("special_tokens_set")


def property_func_replaced_while_uncached(ch, mod):
    # Uncached, the set comes from the property: its func is what encode
    # runs. A count takes the module's own way with the set uncached, so
    # that the store to the property (an attribute store, which on some
    # interpreters leaves its dict's version alone) follows a warm call.
    for name in ("o200k_base", "cl100k_base"):
        state = vars(enc(name))
        cached = state.pop("special_tokens_set")
        ch.on_undo(lambda state=state, cached=cached:
                   state.__setitem__("special_tokens_set", cached))
    for model in MODELS:
        mod.count_tokens("hello world", model)
    for name in ("o200k_base", "cl100k_base"):   # cached again by tiktoken's own way
        vars(enc(name)).pop("special_tokens_set", None)
    ch.mp.setattr(vars(tiktoken.Encoding)["special_tokens_set"], "func", _raises_boom)


def encode_stored_in_place_of_another(ch, mod):
    # Attribute stores only, which on some interpreters leave the instance
    # dict's version alone; the dict keeps its size and every other entry
    # its place. A count takes the module's own way in between.
    o200k = enc("o200k_base")
    o200k.norquill_extra = None
    ch.on_undo(lambda: vars(o200k).pop("norquill_extra", None))
    for model in MODELS:
        mod.count_tokens("hello world", model)
    del o200k.norquill_extra
    o200k.encode = lambda text, **kwargs: [0, 1, 2]
    ch.on_undo(lambda: vars(o200k).pop("encode"))


def core_stored_in_a_loop(ch, mod):
    # One store run often enough for the interpreter to specialise it, a
    # count after each; the last one stores the other encoding's core.
    o200k, cl100k = enc("o200k_base"), enc("cl100k_base")
    own = o200k._core_bpe
    ch.on_undo(lambda: setattr(o200k, "_core_bpe", own))
    for core in [own] * 64 + [cl100k._core_bpe]:
        o200k._core_bpe = core
        if core is own:
            mod.count_tokens("hello world", "gpt-4o")


def name_changed(ch, mod):
    ch.mp.setattr(enc("o200k_base"), "name", "cl100k_base")


def pattern_changed(ch, mod):
    # the core was built from the pattern already: tiktoken's answer stays
    ch.mp.setattr(enc("o200k_base"), "_pat_str", enc("cl100k_base")._pat_str)


def cores_swapped(ch, mod):
    o200k, cl100k = enc("o200k_base"), enc("cl100k_base")
    core = o200k._core_bpe
    ch.mp.setattr(o200k, "_core_bpe", cl100k._core_bpe)
    ch.mp.setattr(cl100k, "_core_bpe", core)


class CoreWrapper:
    def __init__(self, core, extra):
        self.core, self.extra = core, extra

    def __getattr__(self, name):
        return getattr(self.core, name)

    def encode(self, text, allowed_special):
        return self.core.encode(text, allowed_special) + [0] * self.extra


def core_wrapped(ch, mod):
    o200k = enc("o200k_base")
    ch.mp.setattr(o200k, "_core_bpe", CoreWrapper(o200k._core_bpe, 1))


def core_wrapped_faithfully(ch, mod):
    cl100k = enc("cl100k_base")
    ch.mp.setattr(cl100k, "_core_bpe", CoreWrapper(cl100k._core_bpe, 0))


# ---- encodings registered like plugins ----------------------------------------

#: r50k_base's split, as tiktoken_ext.openai_public spells it
R50K_PATTERN = (r"""'(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++"""
                r"""|\s++$|\s+(?!\S)|\s""")
PLUGIN_MODEL = "norquill-plugin-model"


def _cl100k_like(name, pat_str):
    cl100k = enc("cl100k_base")
    return tiktoken.Encoding(name, pat_str=pat_str, mergeable_ranks=cl100k._mergeable_ranks,
                             special_tokens=cl100k._special_tokens)


@pytest.fixture(scope="module")
def plugin_encodings(real_tiktoken):
    pattern = enc("cl100k_base")._pat_str
    assert r"\p{N}{1,3}+" in pattern and "[sdmt]" in pattern
    return {
        # r50k's split on cl100k's ranks
        "r50k pattern": _cl100k_like("norquill_r50k_pattern", R50K_PATTERN),
        # cl100k's name and ranks, numbers split in twos
        "cl100k impostor": _cl100k_like("cl100k_base", pattern.replace(r"\p{N}{1,3}+",
                                                                       r"\p{N}{1,2}+")),
        # the same pattern, spelt differently
        "cl100k respelt": _cl100k_like("cl100k_base", pattern.replace("[sdmt]", "[tmds]")),
    }


def plugin(key, registered_as):
    def apply(ch, mod, plugins):
        encoding = plugins[key]
        ch.mp.setitem(tiktoken.registry.ENCODINGS, registered_as, encoding)
        ch.mp.setitem(tiktoken.model.MODEL_TO_ENCODING, PLUGIN_MODEL, registered_as)
    apply.needs_plugins = True
    return apply


def plugin_constructor(ch, mod, plugins):
    """Through the registry's own plugin path: a constructor, built on first use."""
    name = "norquill_r50k_constructed"
    cl100k = enc("cl100k_base")
    assert tiktoken.registry.ENCODING_CONSTRUCTORS is not None
    ch.mp.setitem(tiktoken.registry.ENCODING_CONSTRUCTORS, name, lambda: {
        "name": name, "pat_str": R50K_PATTERN, "mergeable_ranks": cl100k._mergeable_ranks,
        "special_tokens": cl100k._special_tokens})
    ch.on_undo(lambda: tiktoken.registry.ENCODINGS.pop(name, None))
    ch.mp.setitem(tiktoken.model.MODEL_TO_ENCODING, PLUGIN_MODEL, name)


plugin_constructor.needs_plugins = True

WITH_PLUGIN = MODELS + (PLUGIN_MODEL,)
DATED = "gpt-4o-2099-01-01"

#: (name, change, models counted, models whose answer it must alter)
CHANGES = [
    ("tiktoken rebound to a stand-in module",
     stand_in_module, MODELS, ("gpt-4o", "no-such-model-xyz")),
    ("tiktoken rebound to a copy of the package", copied_module, MODELS, ()),
    ("_HAS_TIKTOKEN False",
     lambda ch, mod: ch.mp.setattr(mod, "_HAS_TIKTOKEN", False), MODELS, MODELS),
    ("_HAS_TIKTOKEN 1", lambda ch, mod: ch.mp.setattr(mod, "_HAS_TIKTOKEN", 1), MODELS, ()),
    ("tiktoken found among the builtins", found_among_builtins, MODELS, ()),
    ("a stand-in found among the builtins",
     stand_in_among_builtins, MODELS, ("gpt-4o", "no-such-model-xyz")),
    ("sys.modules entry replaced", sys_modules_entry_replaced, MODELS, ()),
    ("package encoding_for_model", package_encoding_for_model, MODELS, ("gpt-4o",)),
    ("package get_encoding", package_get_encoding, MODELS, ("no-such-model-xyz",)),
    ("tiktoken.model get_encoding", model_get_encoding, MODELS, ("gpt-4",)),
    ("tiktoken.model encoding_name_for_model", model_encoding_name_for_model, MODELS, ("gpt-4o",)),
    ("MODEL_TO_ENCODING rebound", model_table_rebound, MODELS, ("gpt-4o",)),
    ("MODEL_TO_ENCODING gains", model_gains, MODELS, ("no-such-model-xyz",)),
    ("MODEL_TO_ENCODING loses", model_loses, MODELS, ("gpt-4o",)),
    ("MODEL_TO_ENCODING changes", model_changes, MODELS, ("gpt-4",)),
    ("MODEL_PREFIX_TO_ENCODING gains", prefix_gains, MODELS, ("no-such-model-xyz",)),
    ("MODEL_PREFIX_TO_ENCODING loses", prefix_loses, MODELS + (DATED,), (DATED,)),
    ("MODEL_PREFIX_TO_ENCODING gains in front",
     prefix_gains_in_front, MODELS + (DATED,), (DATED,)),
    ("ENCODINGS entry replaced", registry_entry_replaced, MODELS, ("gpt-4o",)),
    ("ENCODINGS rebound", registry_rebound, MODELS, ("gpt-4", "no-such-model-xyz")),
    ("property func replaced while the set is uncached",
     property_func_replaced_while_uncached, MODELS, MODELS),
    ("encode stored in place of another attribute",
     encode_stored_in_place_of_another, MODELS, ("gpt-4o",)),
    ("encode on the instance", instance_encode, MODELS, ("gpt-4o",)),
    ("default allowed_special mutated", default_allowed_mutated, MODELS, MODELS),
    ("default disallowed_special emptied", default_disallowed_none, MODELS, MODELS),
    ("__kwdefaults__ replaced", defaults_all_allowed, MODELS, MODELS),
    ("encode.__code__ replaced", encode_code_replaced, MODELS, MODELS),
    ("a subclass returned", subclass_returned, MODELS, ()),
    ("a subclass with its own encode returned",
     subclass_encode_returned, MODELS, ("gpt-4", "no-such-model-xyz")),
    ("_special_token_regex never matches", special_regex_never_matches, MODELS, MODELS),
    ("_special_token_regex matches 'world'", special_regex_matches_world, MODELS, MODELS),
    ("ranks mutated", ranks_mutated, MODELS, ()),
    ("special_tokens_set mutated", special_tokens_set_mutated, MODELS, ("gpt-4o",)),
    ("special_tokens_set item replaced", special_tokens_set_item_replaced, MODELS, ("gpt-4o",)),
    ("_core_bpe stored in a loop", core_stored_in_a_loop, MODELS, ("gpt-4o",)),
    ("name changed", name_changed, MODELS, ()),
    ("_pat_str changed", pattern_changed, MODELS, ()),
    ("cores swapped", cores_swapped, MODELS, MODELS),
    ("_core_bpe wrapped", core_wrapped, MODELS, ("gpt-4o",)),
    ("_core_bpe wrapped faithfully", core_wrapped_faithfully, MODELS, ()),
    ("plugin: r50k pattern",
     plugin("r50k pattern", "norquill_r50k_pattern"), WITH_PLUGIN, (PLUGIN_MODEL,)),
    ("plugin: cl100k impostor",
     plugin("cl100k impostor", "norquill_cl100k_impostor"), WITH_PLUGIN, (PLUGIN_MODEL,)),
    ("cl100k_base replaced by an impostor",
     plugin("cl100k impostor", "cl100k_base"), MODELS, ("gpt-4", "no-such-model-xyz")),
    ("cl100k_base replaced by a respelt pattern",
     plugin("cl100k respelt", "cl100k_base"), MODELS, ()),
    ("plugin constructor", plugin_constructor, WITH_PLUGIN, (PLUGIN_MODEL,)),
    # Last: a class changed once keeps the module's own way shut for the
    # rest of the process (its type version never comes back).
    ("Encoding.encode on the class", class_encode, MODELS, MODELS),
]


def test_an_allowed_marker_counts_as_one_token(mod, warm, monkeypatch):
    ch = Change(monkeypatch)
    try:
        default_allowed_mutated(ch, mod)
        assert [mod.count_tokens("<|endoftext|>", m) for m in MODELS] == [1, 1, 1]
        assert [mod.count_tokens("a<|endoftext|>", m) for m in MODELS] == [2, 2, 2]
    finally:
        ch.undo()
    for m in MODELS:
        assert outcome(mod.count_tokens, "<|endoftext|>", m)[:2] == ("raise", ValueError)


def test_counting_leaves_an_encodings_attributes_as_they_were(mod, warm, monkeypatch):
    """The module may change how an encoding keeps its attributes, never
    which it has, in what order, or what they hold."""
    fresh = tiktoken.Encoding("norquill_bytes", pat_str=enc("o200k_base")._pat_str,
                              mergeable_ranks={bytes([b]): b for b in range(256)},
                              special_tokens={"<|endoftext|>": 256})
    assert fresh.special_tokens_set == {"<|endoftext|>"}  # cached, as a first encode does
    monkeypatch.setitem(tiktoken.registry.ENCODINGS, "norquill_bytes", fresh)
    monkeypatch.setitem(tiktoken.model.MODEL_TO_ENCODING, "norquill-bytes", "norquill_bytes")
    before = [(key, id(value)) for key, value in vars(fresh).items()]
    for _ in range(3):
        assert mod.count_tokens("hello world", "norquill-bytes") == 11
    assert [(key, id(value)) for key, value in vars(fresh).items()] == before
    fresh.encode = lambda text, **kwargs: [0]
    assert mod.count_tokens("hello world", "norquill-bytes") == 1


# --------------------------------------------------------------------------
# trace, profile and monitoring hooks see tiktoken's encode run
# --------------------------------------------------------------------------

def encode_code():
    return tiktoken.Encoding.encode.__code__


@pytest.mark.parametrize("hook", ["settrace", "setprofile"])
def test_a_hook_sees_encode_called(mod, warm, hook):
    texts = [t for t in PROBES if "<|" not in t]
    want = [tiktoken_now(mod, t, m) for m in MODELS for t in texts]
    seen, code = [], encode_code()

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code is code:
            seen.append(frame.f_locals["text"])

    get = sys.gettrace if hook == "settrace" else sys.getprofile
    set_hook = getattr(sys, hook)
    saved = get()
    set_hook(tracer)
    try:
        got = [outcome(mod.count_tokens, t, m) for m in MODELS for t in texts]
    finally:
        set_hook(saved)
    assert got == want
    assert seen == [t for _ in MODELS for t in texts]
    assert counts(mod, MODELS) == answers(mod, MODELS)


MONITORED = {
    # what a tool watches: the code whose PY_START it counts, and whether
    # its events are set globally or on that code alone
    "global events, encode": ("encode", "global"),
    "local events, encode": ("encode", "local"),
    "local events, encoding_name_for_model": ("name_for_model", "local"),
}


def monitored_code(which):
    if which == "encode":
        return encode_code()
    return tiktoken.model.encoding_name_for_model.__code__


@pytest.mark.thread_unsafe
@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring arrived in 3.12")
@pytest.mark.parametrize("freed", [False, True], ids=["in use", "freed with its events"])
@pytest.mark.parametrize("case", MONITORED)
def test_a_monitoring_tool_sees_tiktokens_code_start(mod, warm, case, freed):
    """A tool sees every start of the code it watches, as it would with the
    plain calls. Its events count, not its name: free_tool_id leaves them
    set (3.12, 3.13), and they go on firing; 3.14 clears the freed tool's
    callbacks, and its local events, though still set, reach nobody."""
    mon = sys.monitoring
    which, scope = MONITORED[case]
    tool = next(i for i in range(6) if mon.get_tool(i) is None)
    texts = [t for t in PROBES if "<|" not in t]
    want = [tiktoken_now(mod, t, m) for m in MODELS for t in texts]
    seen, code = [], monitored_code(which)

    def start(started, offset):
        if started is code:
            seen.append(started)

    def set_events(events):
        if scope == "global":
            mon.set_events(tool, events)
        else:
            mon.set_local_events(tool, code, events)

    mon.use_tool_id(tool, "norquill tests")
    try:
        mon.register_callback(tool, mon.events.PY_START, start)
        set_events(mon.events.PY_START)
        if freed:
            mon.free_tool_id(tool)
        still_set = (mon.get_events(tool) if scope == "global"
                     else mon.get_local_events(tool, code))
        got = [outcome(mod.count_tokens, t, m) for m in MODELS for t in texts]
    finally:
        if mon.get_tool(tool) is None:
            mon.use_tool_id(tool, "norquill tests")
        set_events(0)
        mon.register_callback(tool, mon.events.PY_START, None)
        mon.free_tool_id(tool)
    assert got == want
    if still_set and (not freed or sys.version_info < (3, 14)):
        assert len(seen) == len(MODELS) * len(texts)
    assert counts(mod, MODELS) == answers(mod, MODELS)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring arrived in 3.12")
def test_a_tool_with_no_events_changes_nothing(mod, warm):
    mon = sys.monitoring
    tool = next(i for i in range(6) if mon.get_tool(i) is None)
    mon.use_tool_id(tool, "norquill tests")
    try:
        assert counts(mod, MODELS) == answers(mod, MODELS)
    finally:
        mon.free_tool_id(tool)


# --------------------------------------------------------------------------
# what tiktoken itself refuses or mends
# --------------------------------------------------------------------------


@pytest.mark.parametrize("marker", inputs.SPECIAL_MARKERS + inputs.NEAR_MISSES)
@pytest.mark.parametrize("model", MODELS)
def test_special_markers(mod, warm, marker, model):
    texts = [marker, f"a {marker} b", "x" * 5000 + marker, marker + "\n" + LONG[:3000],
             marker * 3, marker[:-1] + " " + marker[1:], LONG + marker]
    got, want = counts(mod, [model], texts), answers(mod, [model], texts)
    assert got == want
    special = marker in inputs.encoding_of(tiktoken, model).special_tokens_set
    raised = want[model, marker][:2] == ("raise", ValueError)
    assert raised == special


@pytest.mark.parametrize("text", [
    "\ud800", "\udfff", "a\udc00b", "\ud83d\ude00", "\ude00\ud83d", "it\ud800's",
    "\ud800" * 100, "x" * 3000 + "\udbff", "\ud83d\ude00\ud83d", " \ud800 \n\ud800\n",
    LONG[:5000] + "\udc80" + LONG[:5000],
], ids=lambda t: ascii(t[:12]))
def test_lone_surrogates(mod, warm, text):
    assert counts(mod, MODELS, [text]) == answers(mod, MODELS, [text])


@pytest.mark.parametrize("text", ["hello there", LONG])
def test_unknown_model_keeps_the_handled_exception(mod, warm, text):
    want = tiktoken_now(mod, text, "no-such-model-xyz")
    assert want[0] == "ok"
    assert sys.exc_info() == (None, None, None)
    assert outcome(mod.count_tokens, text, "no-such-model-xyz") == want
    assert sys.exc_info() == (None, None, None)
    try:
        raise Boom("outer")
    except Boom as outer:
        assert outcome(mod.count_tokens, text, "no-such-model-xyz") == want
        assert sys.exc_info()[1] is outer
        try:
            raise ValueError("next")
        except ValueError as nxt:
            assert nxt.__context__ is outer      # no KeyError left in between
    try:
        mod.count_tokens(text, "no-such-model-xyz")
        raise Boom("after")
    except Boom as after:
        assert after.__context__ is None


# --------------------------------------------------------------------------
# threads, signals, messages
# --------------------------------------------------------------------------


def test_threads_count_concurrently(mod, warm):
    texts = ["".join(inputs.random_texts(seed, 150)).replace("<|", "<") * (1 + seed * 6)
             for seed in range(8)]
    models = [MODELS[i % len(MODELS)] for i in range(8)]
    want = [tiktoken_now(mod, t, m) for t, m in zip(texts, models)]
    barrier, results = threading.Barrier(8), [None] * 8

    def work(i):
        barrier.wait()
        results[i] = [outcome(mod.count_tokens, texts[i], models[i]) for _ in range(4)]

    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
    finally:
        sys.setswitchinterval(saved)
    assert results == [[w] * 4 for w in want]


def test_long_counts_take_turns_with_other_threads(mod, warm):
    # Counts that let go of the lock and take it back by turns, beside a
    # thread whose counts keep it and one that, back from a long count,
    # holds it running Python (and then ends, never to count again): every
    # count right, and every thread done.
    long_texts = [re.sub("[\ud800-\udfff]", "", "".join(inputs.random_texts(seed, 40)))
                  .replace("<|", "<") * 4 for seed in range(6)]
    assert all(len(t.encode()) > 4096 for t in long_texts)
    short = "a short text, counted holding the lock"
    want = {t: tiktoken_now(mod, t, "gpt-4o") for t in long_texts + [short]}
    barrier = threading.Barrier(8)
    results = {}

    def count(name, text, times):
        barrier.wait()
        results[name] = [outcome(mod.count_tokens, text, "gpt-4o") for _ in range(times)]

    def python_loop():
        barrier.wait()
        results["loop"] = [outcome(mod.count_tokens, long_texts[0], "gpt-4o"),
                           sum(i * i for i in range(300_000))]

    jobs = [(count, (f"long {i}", text, 30)) for i, text in enumerate(long_texts)]
    jobs += [(count, ("short", short, 3000)), (python_loop, ())]
    threads = [threading.Thread(target=f, args=args) for f, args in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert results.pop("loop") == [want[long_texts[0]], sum(i * i for i in range(300_000))]
    assert results == {name: [want[text]] * times for _, (name, text, times) in jobs[:-1]}


def test_a_count_outlives_a_reservation_nobody_lets_go(mod, warm):
    # A count of a page comes back while a long one runs, and its thread
    # then sleeps, never to count again: the long count, coming back after
    # each of its stretches, must not wait for that thread to let go.
    long_text = "The quick brown fox jumps over the lazy dog. " * 300_000
    page = long_text[:5000]
    want = [tiktoken_now(mod, long_text, "gpt-4o"), tiktoken_now(mod, page, "gpt-4o")]
    results = {}

    def long_count():
        results["long"] = outcome(mod.count_tokens, long_text, "gpt-4o")

    def page_then_sleep():
        time.sleep(0.002)
        results["page"] = outcome(mod.count_tokens, page, "gpt-4o")
        time.sleep(1)

    threads = [threading.Thread(target=long_count), threading.Thread(target=page_then_sleep)]
    for t in threads:
        t.start()
    threads[0].join(60)
    assert not threads[0].is_alive()
    threads[1].join(60)
    assert [results["long"], results["page"]] == want


class Alarm(Exception):
    pass


def _interrupted(mod, text):
    """The Alarm that a timer's handler raised while text was being counted."""
    def handler(signum, frame):
        raise Alarm()

    saved = signal.signal(signal.SIGALRM, handler)
    try:
        with pytest.raises(Alarm) as info:
            signal.setitimer(signal.ITIMER_REAL, 0.005)
            for _ in range(50):
                mod.count_tokens(text, "gpt-4o")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, saved)
    return info.value


@pytest.mark.thread_unsafe
@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timers")
def test_a_signal_handler_interrupts_a_long_count(mod, warm):
    piece = "".join(inputs.random_texts(11, 400)).replace("<|", "<")
    big = piece * (8_000_000 // len(piece))
    # A count takes far longer than the timer; the rare alarm that lands
    # between two counts (no entry of count_tokens) is tried again.  A
    # counter that checks no signal lets every alarm out after it returns.
    entries = []
    while len(entries) < 3 and [CT_ENTRY] not in entries:
        entries.append(module_entries(_interrupted(mod, big)))
    assert [CT_ENTRY] in entries, entries
    assert counts(mod, MODELS) == answers(mod, MODELS)


@pytest.mark.thread_unsafe
@pytest.mark.parametrize("model", MODELS)
def test_messages_total_the_counts(mod, warm, model):
    contents = list(PROBES[:5]) + ["", LONG, "\ud800 lone"]
    messages = [{"role": "user", "content": c} for c in contents]
    want = sum(tiktoken_now(mod, c, model)[2] for c in contents)
    assert mod.count_messages_tokens(messages, model) == want
    mod.count_tokens = lambda text, model_name: 1000 + len(text)
    assert mod.count_messages_tokens(messages, model) == sum(1000 + len(c) for c in contents)


# The changes run last of the tests that need the module's own way: after the
# change to Encoding, counts take tiktoken's.
@pytest.mark.parametrize("change,models,altered", [c[1:] for c in CHANGES],
                         ids=[c[0] for c in CHANGES])
def test_count_follows_a_change(mod, warm, monkeypatch, request, change, models, altered):
    before = answers(mod, models)
    assert counts(mod, models) == before
    ch = Change(monkeypatch)
    try:
        if getattr(change, "needs_plugins", False):
            change(ch, mod, request.getfixturevalue("plugin_encodings"))
        else:
            change(ch, mod)
        now = answers(mod, models)
        for model in altered:        # the change matters to tiktoken's own answer
            assert any(now[model, t] != before[model, t] for t in PROBES), model
        assert counts(mod, models) == now
        assert counts(mod, models) == now     # and stays followed
    finally:
        ch.undo()
    assert answers(mod, models) == before
    assert counts(mod, models) == before
