"""Exact token counts: count_tokens against tiktoken's own count.

A sample of what tools/token_differential.py runs in full, from the same
generators (tests/token_inputs.py): code points alone and in contexts, lone
surrogates, each corpus, random text from a few seeds, moderately long
pathological runs, short pieces repeated across every position and many
model names; mostly for "gpt-4o" (o200k_base), "gpt-4" (cl100k_base) and a
model tiktoken does not know (the cl100k_base fallback).  Outcomes are
compared: the same int, or an exception of the same type with the same
message.  A failure lists each mismatch shrunk to a short reproducer.
"""

import pytest

import corpora
import token_inputs as inputs

MODELS = inputs.MODEL_NAMES


def mismatches(count_tokens, tiktoken, texts, models=MODELS, limit=5):
    """[(model, shrunk text, module's outcome, tiktoken's)], at most limit."""
    bad = []
    for text in texts:
        for model in models:
            if inputs.mismatch(count_tokens, tiktoken, text, model) is None:
                continue
            small = inputs.shrink(text, lambda t, m=model: inputs.mismatch(
                count_tokens, tiktoken, t, m) is not None, seconds=10)
            bad.append((model, small) + inputs.mismatch(count_tokens, tiktoken, small, model))
            if len(bad) >= limit:
                return bad
    return bad


#: Code points at the edges of what the split patterns tell apart: the
#: isspace()-only separators, White_Space oddities, apostrophes, the long s
#: of case-insensitive contractions, format characters, the ends of the
#: planes and of the surrogate block, noncharacters, and characters assigned
#: only in recent Unicode versions (their classes differ between the
#: interpreter's tables and older ones).
EDGE_POINTS = (
    0x00, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x27, 0x2F, 0x30, 0x39,
    0x41, 0x5F, 0x7F, 0x85, 0xA0, 0xAD, 0xB2, 0xBD, 0x17F, 0x1C5, 0x2B0, 0x300, 0x345, 0x378,
    0x660, 0x870, 0x1680, 0x180E, 0x2000, 0x200A, 0x200B, 0x200D, 0x2019, 0x2028, 0x2029,
    0x202F, 0x205F, 0x2160, 0x212A, 0x3000, 0x3007, 0xD7FF, 0xE000, 0xF8FF, 0xFB00, 0xFEFF,
    0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1D7CE, 0x1F600, 0x1FAE8, 0x2A6DF, 0x2B739, 0x2EBF0,
    0x31350, 0xE0001, 0xE0100, 0xF0000, 0x10FFFD, 0x10FFFF,
)


#: A different sample of code points for each context.
CONTEXT_OFFSETS = {name: i * 4 for i, (name, _, _) in enumerate(inputs.CONTEXTS)}


class TestCodePoints:
    def test_each_alone(self, mod, tok):
        points = sorted(set(inputs.code_points(step=23)) | set(EDGE_POINTS))
        assert mismatches(mod.count_tokens, tok, map(chr, points), MODELS[:2]) == []

    @pytest.mark.parametrize("context", inputs.CONTEXTS, ids=[c[0] for c in inputs.CONTEXTS])
    def test_in_context(self, mod, tok, context):
        points = inputs.code_points(step=61, offset=CONTEXT_OFFSETS[context[0]])
        texts = [text for _, text in inputs.sweep(points + list(EDGE_POINTS), [context])]
        assert mismatches(mod.count_tokens, tok, texts) == []

    def test_lone_surrogates(self, mod, tok):
        texts = inputs.surrogate_texts(inputs.SURROGATES[::9])
        assert mismatches(mod.count_tokens, tok, texts) == []



class TestCorpora:
    @pytest.mark.parametrize("name", list(corpora.FORTUNES))
    def test_fortunes(self, mod, tok, name):
        entries = corpora.fortune_entries(name)
        sample = entries[::max(1, len(entries) // 150)]
        whole = "\n%\n".join(entries)[:200_000]
        assert mismatches(mod.count_tokens, tok, sample + [whole]) == []

    @pytest.mark.parametrize("name", list(corpora.WORD_LISTS))
    def test_word_lists(self, mod, tok, name):
        words = corpora.word_list(name)[::97]
        lines = [" ".join(words[i:i + 64]) for i in range(0, len(words), 64)]
        assert mismatches(mod.count_tokens, tok, words + lines) == []


#: Texts at the edges of the shapes that the pre-tokenizer finds without
#: its full scanner, each beside what changes the split there: digits met
#: by a digit beyond ASCII, contractions (U+017F matches 's'), a space
#: before a digit, letter runs across eight-byte words and next to the
#: bytes that folding letters would confuse, two-byte letters before
#: letters of other kinds and marks, runs of Lo before letters, prefixes
#: beyond ASCII, runs of white space and of punctuation beyond ASCII,
#: and code points assigned in Unicode 14 and 15.
QUICK_SHAPES = {
    "digits": "1 12 123 1234 12\u0663 123\u0663 1\u0663\u0664\u0665 9 \u0663 12\uff11\uff12 "
              "12\u0967\u0968 123\uff11",
    "contractions": "don't DON'T we're WE'RE they've I'll it'd I'm it's don'\u017f it'l "
                    "x'r x'v x'le x' x'' '\u017f 's 'S 'll 'LL 'x",
    "spaces before digits": " 1 \t2  3\t\t4 \u00a05 \n6",
    "letter runs and eight-byte words": "abcdefg abcdefgh abcdefghi abcdefghabcdefgh ABCDEFGH "
                                        "ABCDEFGHabc Abcdefgh\u00e9 abcdefgh\u00e9 abcdefghijklmno\u00e9",
    "bytes beside the letters": "@abc[def`ghi{jkl a@b[c`d{e ABC@DEF[GHI` Zz@[`{ z{ Z[",
    "two-byte letters": "\u0416\u0436\u01c5 \u0416\u0436\u02b0 \u0436\u0416\u00aa "
                        "\u0436\u0436\u0301 \u0436\u0436's \u0416\u0416\u01c5 "
                        "\u00c9t\u00e9 \u00e9T\u00c9 \u03a3\u03c3\u03c2",
    "runs of Lo": "\u4e2d\u6587A \u4e2d\u6587a \u4e2d\u6587\u0301 \u4e2d\u6587'd "
                  "\u4e2d\u65871 \u4e2d\u6587\uff0c \u3042\u30a2\uac00 \u4e2d\u02b0",
    "prefixes beyond ASCII": "\u00ab\u0441\u043b\u043e\u0432\u043e\u00bb "
                             "\u2014\u0441\u043b\u043e\u0432\u043e\uff0c\u4e2d\u6587 "
                             "\u00a0word \u3000\u4e2d \u0301word \u2028word",
    "white space runs": "x  \n\n  x \t\tx \r\n\r\nx    1 \x0b\x0cx \x1c\x1dx \u00a0 \u3000x\n \n",
    "runs of punctuation": "\u3002\n \u300b\n/ \u300a\u66f8\u300b \u3002\u0301 \u3002\u3002a "
                           "\uff1a\u201c\u4e2d \u2014\u2014\n\n \u3002<|x \u00bf? \u2022\u00b7/ \u20ac5",
    "Unicode 14 and 15": "\u9ff0\u9ffa\u9fff \u0870\u0889 \u4e2d\u9ff5\u6587",
}


@pytest.mark.parametrize("text", list(QUICK_SHAPES.values()), ids=list(QUICK_SHAPES))
def test_quick_shapes(mod, tok, text):
    # Each piece alone, each with its neighbours, and the whole line.
    words = text.split(" ")
    texts = [text] + words + [" ".join(words[i:i + 2]) for i in range(len(words))]
    assert mismatches(mod.count_tokens, tok, texts) == []


def test_counts_kept_between_calls_stay_per_encoding(mod, tok):
    """Pieces that merge are kept from one count to the next, short ones and
    ones of up to 56 bytes alike; o200k_base and cl100k_base split the same
    pieces differently, so a count kept for one must not answer the other."""
    words = [" Knghtbrd", " Publilius", " stardate", " Overfiend", "QOTD",
             " \u043f\u0440\u0435\u0434\u043f\u043e\u043b\u0430\u0433\u0430\u0435\u0442\u0441\u044f",
             " \u0434\u043e\u0441\u0442\u043e\u043f\u0440\u0438\u043c\u0435\u0447\u0430\u0442\u0435\u043b\u044c\u043d\u043e\u0441\u0442\u0438",
             "\u7ea2\u697c\u68a6\u91cc\u7684\u8d3e\u5b9d\u7389\u548c\u6797\u9edb\u7389",
             " " + "xq" * 12, " " + "zv" * 27]
    rounds = [w for _ in range(3) for w in words]
    for models in (["gpt-4o", "gpt-4"], ["gpt-4", "gpt-4o"]):
        for model in models * 2:
            assert mismatches(mod.count_tokens, tok, rounds, [model]) == [], model


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_random_text(mod, tok, seed):
    assert mismatches(mod.count_tokens, tok, inputs.random_texts(seed, 400)) == []


PATHOLOGICAL = inputs.pathological(scale=0.1)


@pytest.mark.parametrize("text", [t for _, t in PATHOLOGICAL], ids=[n for n, _ in PATHOLOGICAL])
def test_pathological_runs(mod, tok, text):
    assert mismatches(mod.count_tokens, tok, [text]) == []


PERIODIC = list(inputs.periodic(70_000))


@pytest.mark.parametrize("text", [t for _, t in PERIODIC], ids=[n for n, _ in PERIODIC])
def test_short_pieces_at_every_position(mod, tok, text):
    assert mismatches(mod.count_tokens, tok, [text], MODELS[:2]) == []


class TestLongPieces:
    """Pieces beyond the memo's reach: runs of one symbol and of short
    sequences merge with the linear merge, other long pieces are cut where
    no merge joins across; both must give tiktoken's count exactly."""

    def test_every_shape(self, mod, tok):
        texts = [t for _, t in inputs.long_pieces(quick=True) if len(t) <= 20_000]
        assert mismatches(mod.count_tokens, tok, texts) == []

    #: Lengths on both sides of where the counter changes its way: the
    #: linear merge from 33 bytes, the memo up to 56, the scan up to 128,
    #: the search's buffers on the stack up to 2,048.
    EDGES = (31, 32, 33, 34, 55, 56, 57, 127, 128, 129, 2047, 2048, 2049)

    @pytest.mark.parametrize("unit", ["=", "#", "a", " ", "=-", "\u2500", "\U0001d400"])
    def test_runs_at_the_edges(self, mod, tok, unit):
        texts = []
        for n in self.EDGES:
            run = (unit * n)[:n]
            texts += [run, " " + run, run + "\n", "x " + run + " y", run[:-1] + "."]
        assert mismatches(mod.count_tokens, tok, texts) == []


#: Texts holding the special-token marker "<|": counted like any other
#: text unless they hold one of the encoding's special tokens, which
#: tiktoken refuses (cl100k_base has the fim tokens, o200k_base not).
MARKED = ["<|", "a <| b", "<||>", "<<||", "x<|endoftext", "<|endoftext", "endoftext|>",
          "<|fim_prefix|>", "x <|endofprompt|>", "<|endoftext|>", "a<|endoftext|>b",
          "|<|" * 40, "y" * 3000 + " <| " + "z" * 3000, "y" * 3000 + "<|endoftext|>",
          "\u4e2d<|\u6587 " * 500, "  <|  |>  " * 30]


def test_texts_with_markers(mod, tok):
    assert mismatches(mod.count_tokens, tok, MARKED) == []


def test_model_names(mod, tok):
    texts = ["hello world", "It's 12345 \r\n日本語", "a <|endoftext|> b"]
    for model in inputs.model_names(tok):
        assert mismatches(mod.count_tokens, tok, texts, [model]) == [], model


def test_shrink_finds_a_short_reproducer():
    """What the tool prints for a mismatch: a few code points, not the batch."""
    text = "".join(inputs.random_texts(7, 40)) + "\x1e'x" + "".join(inputs.random_texts(8, 40))
    assert inputs.shrink(text, lambda t: "\x1e" in t and "'x" in t) == "\x1e'x"
