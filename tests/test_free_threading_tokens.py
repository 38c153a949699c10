"""count_tokens and count_messages_tokens while other threads change what
they read.

Callers count on threads of their own, each with texts of its own (short
ones, one with a special-token marker, and one long enough to be counted
with the interpreter lock let go of); meddlers change one thing the native
count relies on and put it back, over and over: the module's globals,
tiktoken's tables, an encoding's instance attributes, its cached set of
special tokens, its ranks; or the very list and dicts that
count_messages_tokens walks. Every answer must be one that tiktoken (or
the estimate) gives in one of the states the meddlers go through, and
nothing may crash. On the free-threaded build the threads run at once; on
the others they interleave wherever the interpreter switches.

Only instances, tables and globals are changed, never a class: a class
that changed keeps the native count shut for the rest of the process.
"""

import itertools
import types

import pytest

from outcomes import outcome
from threads import race

try:
    import tiktoken
    import tiktoken.model
    import tiktoken.registry
except ImportError:      # every test skips, through the tok fixture
    tiktoken = None

pytestmark = pytest.mark.thread_unsafe

SECONDS = 0.6
CALLERS = 4
MODELS = ("gpt-4o", "gpt-4")
LONG = ("Automóveis e carros? It's 12,345 o'clock, the word 'the'.\r\n"
        "  日本語のテキスト\t Ελληνικά, русский текст; hello 😀\n") * 60


def texts_of(caller):
    """A caller's own texts (new objects, not shared with other threads)."""
    tag = f" n{caller} "
    return ["hello world" + tag, "It's 12345 o'clock\r\n" + tag,
            "a <|not special|> hello" + tag, LONG + tag]


def enc(name):
    return tiktoken.get_encoding(name)


def tiktoken_now(mod, text, model):
    """What the steps of count_tokens give at this moment, through the
    module's own globals (or the estimate, with the flag false)."""
    def count():
        if not vars(mod)["_HAS_TIKTOKEN"]:
            return len(text) // 4 + 1
        tk = vars(mod)["tiktoken"]
        try:
            encoding = tk.encoding_for_model(model)
        except KeyError:
            encoding = tk.get_encoding("cl100k_base")
        return len(encoding.encode(text))
    return outcome(count)


class Phases:
    """A meddler that flips between the state it found and a changed one,
    and tells callers when a state held for a whole call: `seq` is odd
    while a change is being made or undone, and counts the changes."""

    def __init__(self, change, undo):
        self.change, self.undo, self.seq = change, undo, 0

    def meddle(self):
        for step in (self.change, self.undo):
            self.seq += 1
            step()
            self.seq += 1

    def state_during(self, call):
        """call()'s result, and 0 or 1 (the state found, the changed one)
        if one state held throughout it, else None."""
        before = self.seq
        result = call()
        after = self.seq
        return result, (before // 2) % 2 if before == after and before % 2 == 0 else None


@pytest.fixture
def warm(mod, tok):
    """The real tiktoken, with both encodings proven and their special
    token sets cached (a first encode caches them)."""
    for name in ("o200k_base", "cl100k_base"):
        enc(name).encode("x")
    for model in MODELS:
        for _ in range(64):
            mod.count_tokens("hello world", model)
    return tok


# --------------------------------------------------------------------------
# what each meddler changes, and what the counts may then be
# --------------------------------------------------------------------------


def flag_case(mod):
    def change():
        mod._HAS_TIKTOKEN = False

    def undo():
        mod._HAS_TIKTOKEN = True
    return change, undo


def module_global_case(mod):
    stand_in = types.ModuleType("tiktoken")
    stand_in.encoding_for_model = lambda model: enc("cl100k_base")
    stand_in.get_encoding = tiktoken.get_encoding

    def change():
        mod.tiktoken = stand_in

    def undo():
        mod.tiktoken = tiktoken
    return change, undo


def model_table_case(mod):
    table = tiktoken.model.MODEL_TO_ENCODING

    def change():
        table["gpt-4o"] = "cl100k_base"

    def undo():
        table["gpt-4o"] = "o200k_base"
    return change, undo


def registry_case(mod):
    registry = tiktoken.registry.ENCODINGS
    own, other = registry["o200k_base"], enc("cl100k_base")

    def change():
        registry["o200k_base"] = other

    def undo():
        registry["o200k_base"] = own
    return change, undo


def instance_encode_case(mod):
    state = vars(enc("o200k_base"))

    def change():
        state["encode"] = lambda text, **kwargs: [0, 1, 2]

    def undo():
        state.pop("encode", None)
    return change, undo


def core_case(mod):
    o200k, cl100k = enc("o200k_base"), enc("cl100k_base")
    own = o200k._core_bpe

    def change():
        o200k._core_bpe = cl100k._core_bpe

    def undo():
        o200k._core_bpe = own
    return change, undo


def special_set_case(mod):
    specials = enc("o200k_base").special_tokens_set

    def change():
        specials.add("hello")

    def undo():
        specials.discard("hello")
    return change, undo


def ranks_case(mod):
    # the core, which encode asks, never changes: neither do the counts
    ranks = enc("o200k_base")._mergeable_ranks
    extra = b"\xff\xfe not a token"

    def change():
        ranks[extra] = 10 ** 6

    def undo():
        ranks.pop(extra, None)
    return change, undo


CASES = {
    "_HAS_TIKTOKEN rebound": flag_case,
    "tiktoken rebound": module_global_case,
    "MODEL_TO_ENCODING entry": model_table_case,
    "ENCODINGS entry": registry_case,
    "instance encode": instance_encode_case,
    "instance core": core_case,
    "cached special set": special_set_case,
    "ranks entry": ranks_case,
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_counts_while_tiktoken_changes(mod, warm, case):
    change, undo = CASES[case](mod)
    phases = Phases(change, undo)
    inputs = [(t, m) for caller in range(CALLERS) for t in texts_of(caller) for m in MODELS]
    found = {key: tiktoken_now(mod, *key) for key in inputs}
    change()
    try:
        changed = {key: tiktoken_now(mod, *key) for key in inputs}
    finally:
        undo()
    assert found != changed or case == "ranks entry"

    def caller_of(caller):
        mine = [(t, m) for t in texts_of(caller) for m in MODELS]

        def call():
            for key in mine:
                got, state = phases.state_during(lambda key=key: outcome(mod.count_tokens, *key))
                # a change made before the call began is seen by it
                allowed = {found[key], changed[key]} if state is None else \
                    {(found, changed)[state][key]}
                assert got in allowed, (key[0][:30], key[1], state, got, allowed)
        return call
    try:
        race([caller_of(c) for c in range(CALLERS)], [phases.meddle], SECONDS)
    finally:
        undo()
    assert phases.seq > 0
    for key in inputs[: len(texts_of(0)) * len(MODELS)]:
        assert outcome(mod.count_tokens, *key) == found[key]


# --------------------------------------------------------------------------
# count_messages_tokens on a list and dicts that change under it
# --------------------------------------------------------------------------

CONTENTS = ("hello world, how are you?", "Automóveis e carros? It's 12,345 o'clock")
EXTRA = "an extra message, appended and taken out again"


def possible_totals(count, others=()):
    """Every total of the six messages (each of the two contents, or any of
    `others`) with or without the extra one."""
    each = [count(c) for c in CONTENTS] + list(others)
    extras = [0, count(EXTRA)] + list(others)
    return {sum(combo) + extra
            for combo in itertools.combinations_with_replacement(each, 6)
            for extra in extras}


@pytest.mark.parametrize("counting", ["tiktoken", "estimate", "count_tokens rebound"])
def test_messages_while_the_list_and_its_dicts_change(mod, warm, counting):
    if counting == "estimate":
        mod._HAS_TIKTOKEN = False

    def count(text):
        if counting == "estimate":
            return len(text) // 4 + 1
        return len(tiktoken.encoding_for_model("gpt-4o").encode(text))

    own_count_tokens = mod.count_tokens
    messages = [{"role": "user", "content": CONTENTS[i % 2]} for i in range(6)]
    meddlers = []

    def contents():
        for i, message in enumerate(messages[:6]):
            message["content"] = CONTENTS[(i + 1) % 2]
            message["content"] = CONTENTS[i % 2]

    def items():
        for i in range(6):
            messages[i] = {"role": "user", "content": CONTENTS[(i + 1) % 2]}
            messages[i] = {"role": "user", "content": CONTENTS[i % 2]}

    def extra():
        messages.append({"content": EXTRA})
        messages.pop()

    meddlers = [contents, items, extra]
    others = ()
    if counting == "count_tokens rebound":
        def rebind():
            mod.count_tokens = lambda content, model: 1
            mod.count_tokens = own_count_tokens
        meddlers.append(rebind)
        others = (1,)
    expected = possible_totals(count, others)

    def call():
        total = mod.count_messages_tokens(messages)
        assert total in expected, total

    try:
        race([call] * CALLERS, meddlers, SECONDS)
    finally:
        mod.count_tokens = own_count_tokens
        del messages[6:]
    steady = sum(count(m["content"]) for m in messages)
    assert mod.count_messages_tokens(messages) == steady
