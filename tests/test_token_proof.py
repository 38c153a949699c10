"""The native counter's proof of an encoding, attacked while it is made and
after.

The module counts natively only once it has checked, a slice per call over
its first counts, that its tables hold what tiktoken's core was built with.
Each case below starts a fresh interpreter (so that no proof has run yet),
changes the encoding before the first count, between two slices of the
proof or once it is done, by plain attribute stores and item assignments
(on 3.13 the former reach no watcher of the instance's __dict__), and then
counts sample texts many times: every count must be what tiktoken itself
now answers, whatever the change did to that answer.
"""

import textwrap

import pytest

from helpers_subprocess import run_json

SNIPPET = textwrap.dedent(
    r'''
    import tiktoken
    from norquill.utils import text

    MODEL = {model!r}
    enc = tiktoken.encoding_for_model(MODEL)
    other = tiktoken.get_encoding({other!r})
    TEXTS = ["The theatre, then the other one.", "hello world, how are you?",
             "It's   12345 tokens'  \n\n  and CamelCase words", "naïve façade — ok?",
             "the " * 50, "Привет, мир", "你好，世界",
             # words that are no token, merged through the pair 'he'
             "hehehehehehe zhehehe Hehehexyz thehehehe shhehezq"]

    def change():
        {change}

    def outcome(count, t):
        try:
            return count(t)
        except Exception as exc:
            return f"{{type(exc).__name__}}: {{exc}}"

    def mismatches(rounds):
        bad = []
        for _ in range(rounds):
            for t in TEXTS:
                want = outcome(lambda t: len(enc.encode(t)), t)
                got = outcome(lambda t: text.count_tokens(t, MODEL), t)
                if got != want:
                    bad.append([t, got, want])
        return bad[:5]

    for _ in range({before}):
        text.count_tokens("warm up", MODEL)
    change()
    emit(bad=mismatches(40))
    '''
)

# What each case changes, in the encoding tiktoken returns for the model.
CHANGES = {
    # Ranks that no longer say what the core was built with: tiktoken's
    # answers stay its core's, so the tables must not be built from them.
    "two ranks swapped": "r = enc._mergeable_ranks; a, b = b' the', b' and'; "
                         "r[a], r[b] = r[b], r[a]",
    "a pair's rank moved last": "r = enc._mergeable_ranks; r[b'he'] = max(r.values()) + 1",
    "a token deleted": "del enc._mergeable_ranks[b' the']",
    "a token added": "enc._mergeable_ranks[b'zzqqzzqq'] = 5",
    # The core of another encoding: tiktoken now counts with that one.
    "the core swapped": "enc._core_bpe = other._core_bpe",
    # The pattern string no longer says how the core splits: cl100k's
    # spelling on o200k's core (and back) must not pick the other scanner.
    "the pattern string swapped": "enc._pat_str = other._pat_str",
    # The set of special tokens that encode refuses, computed anew by a
    # replaced function of the property (an attribute store to it).
    "the special tokens' property replaced":
        "prop = type(enc).__dict__['special_tokens_set']; "
        "enc.__dict__.pop('special_tokens_set', None); prop.func = lambda self: {'hello'}",
}


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("before", [0, 3, 100],
                         ids=["before the proof", "during the proof", "after the proof"])
@pytest.mark.parametrize("model, other", [("gpt-4o", "cl100k_base"), ("gpt-4", "o200k_base")])
def test_counts_stay_tiktokens_when_the_encoding_changes(real_tiktoken, model, other, before,
                                                          change):
    result = run_json(SNIPPET.format(model=model, other=other, before=before,
                                     change=CHANGES[change]))
    assert result["bad"] == []


def test_the_swapped_core_changes_tiktokens_answer(real_tiktoken):
    """The core swap above is a real change: tiktoken's count moves with it."""
    enc = real_tiktoken.get_encoding("o200k_base")
    other = real_tiktoken.get_encoding("cl100k_base")
    text = "Привет, мир, and hello again"
    assert len(enc.encode(text)) != len(other.encode(text))


SMALL_VOCABULARY = textwrap.dedent(
    r'''
    import tiktoken, tiktoken.model, tiktoken.registry
    from norquill.utils import text

    # A plugin's encoding on a supported pattern whose longest token has
    # four bytes: most pieces are longer than every token, and two of them
    # that differ only in their first eight bytes merge differently.
    pattern = tiktoken.get_encoding({pattern_of!r})._pat_str
    ranks = {{bytes([b]): b for b in range(256)}}
    ranks.update({{b"ab": 256, b"abab": 257}})
    enc = tiktoken.Encoding("norquill_small", pat_str=pattern, mergeable_ranks=ranks,
                            special_tokens={{}})
    tiktoken.registry.ENCODINGS["norquill_small"] = enc
    tiktoken.model.MODEL_TO_ENCODING["norquill-small"] = "norquill_small"
    TEXTS = ["abababab" + "xyzw", "qqqqqqqq" + "xyzw", "ababab" + "qq", "zzzzzz" + "qq",
             "abababababababab" + "xyzwvuts" * 2, "q" * 16 + "xyzwvuts" * 2]
    for _ in range(20):
        text.count_tokens("warm up", "norquill-small")
    bad = []
    for _ in range(3):
        for t in TEXTS:
            got, want = text.count_tokens(t, "norquill-small"), len(enc.encode(t))
            if got != want:
                bad.append([t, got, want])
    emit(bad=bad[:5])
    '''
)


@pytest.mark.parametrize("pattern_of", ["cl100k_base", "o200k_base"])
def test_pieces_longer_than_every_token_count_apart(real_tiktoken, pattern_of):
    """Counts kept between calls tell apart pieces longer than the longest
    token of their encoding, which no rank lookup hashes."""
    result = run_json(SMALL_VOCABULARY.format(pattern_of=pattern_of))
    assert result["bad"] == []
