"""Inputs for exact token counts, and what each must count.

Shared by tests/test_token_counts.py (a sample) and tools/token_differential.py
(everything).  ``count_tokens`` must give exactly what tiktoken itself gives:
``len(tiktoken.encoding_for_model(model).encode(text))``, or the same with
``get_encoding("cl100k_base")`` for a model tiktoken does not know, and the
same exception (type and message) when tiktoken raises.  ``expected`` is that
answer, ``counted`` the module's, both as ``outcomes.outcome`` tuples.

Generators, each yielding ``str``:

* ``sweep``: code points in contexts (alone, after and before letters,
  digits, an apostrophe, spaces and newlines), batched into texts of a few
  hundred code points; ``surrogate_texts``: lone surrogates, alone, in pairs
  and in contexts;
* ``random_texts``: text mixed from many scripts and from the characters the
  tokenizers' split patterns treat specially, with a fixed seed;
* ``pathological``: long runs (one letter, "ab", CJK, spaces, whitespace
  mixes, digits, apostrophes, combining marks), scaled by ``scale``;
* ``periodic``: short pieces (CR LF, contractions, a letter and its mark,
  digits, astral characters) repeated, at every shift, so that one
  straddles any position where a count might cut a long text;
* ``model_names``: every model name tiktoken maps to the two encodings,
  its prefixes, and names it does not know;
* ``fortune_files``: every fortune file of the Debian packages.

``shrink`` cuts a mismatching text down to a short one that still mismatches.
"""

import os
import random
import subprocess
import time

from outcomes import outcome

#: (model, encoding its counts must use): gpt-4o's, gpt-4's, and the
#: fallback for a model name tiktoken does not know.
MODELS = (("gpt-4o", "o200k_base"), ("gpt-4", "cl100k_base"),
          ("no-such-model-xyz", "cl100k_base"))
MODEL_NAMES = tuple(name for name, _ in MODELS)


def encoding_of(tiktoken, model):
    try:
        return tiktoken.encoding_for_model(model)
    except KeyError:
        return tiktoken.get_encoding("cl100k_base")


def expected(tiktoken, text, model):
    """tiktoken's own answer, as an outcome."""
    if not text:
        return ("ok", int, 0)
    return outcome(lambda: len(encoding_of(tiktoken, model).encode(text)))


def counted(count_tokens, text, model):
    return outcome(count_tokens, text, model)


def mismatch(count_tokens, tiktoken, text, model):
    """None when the module agrees with tiktoken on text, else (got, wanted)."""
    got, want = counted(count_tokens, text, model), expected(tiktoken, text, model)
    return None if got == want else (got, want)


# --------------------------------------------------------------------------
# characters
# --------------------------------------------------------------------------

SURROGATES = range(0xD800, 0xE000)

#: Unicode's White_Space property: what the split patterns' \s means.
WHITE_SPACE = ("\t\n\x0b\x0c\r \x85\xa0\u1680"
               + "".join(map(chr, range(0x2000, 0x200B)))
               + "\u2028\u2029\u202f\u205f\u3000")
#: str.isspace() says yes to these four, White_Space does not.
ISSPACE_NOT_WHITE_SPACE = "\x1c\x1d\x1e\x1f"

APOSTROPHES = "'\u2019"
#: The endings both patterns split off as contractions (case-insensitively,
#: so U+017F LONG S matches "s" too).
CONTRACTIONS = ("s", "t", "re", "ve", "m", "ll", "d")
LONG_S = "\u017f"

#: The digits 0-9 in many scripts (Nd), and numbers that are not decimal
#: digits but still \p{N} (superscripts, fractions, Roman numerals, circled).
DIGIT_ZEROS = (0x30, 0x660, 0x6F0, 0x7C0, 0x966, 0x9E6, 0xA66, 0xBE6, 0xE50, 0xED0,
               0xF20, 0x1040, 0x17E0, 0x1810, 0xFF10, 0x104A0, 0x1D7CE, 0x1E950)
OTHER_NUMBERS = ("\u00b2\u00b3\u00b9\u00bc\u00bd\u2070\u2074\u2155\u2160\u216b\u2460\u2473"
                 "\u3007\u3021")

SPECIAL_MARKERS = ("<|endoftext|>", "<|endofprompt|>", "<|fim_prefix|>", "<|fim_middle|>",
                   "<|fim_suffix|>")
NEAR_MISSES = ("<|", "|>", "<||>", "<|endoftext", "endoftext|>", "<|endoftext|",
               "<| endoftext|>", "<|ENDOFTEXT|>", "<|endoftext |>", "<<|endoftext|", "<|fim",
               "<|endofprompt", "|endoftext|")

#: name -> code point ranges (inclusive) that random text draws letters from
SCRIPTS = {
    "latin": ((0x41, 0x5A), (0x61, 0x7A), (0x61, 0x7A), (0xC0, 0xFF), (0x100, 0x17F),
              (0x180, 0x24F), (0x1E00, 0x1EFF)),
    "cyrillic": ((0x400, 0x4FF),),
    "greek": ((0x370, 0x3FF), (0x1F00, 0x1FFF)),
    "cjk": ((0x4E00, 0x9FFF), (0x3040, 0x30FF), (0x3400, 0x4DBF), (0xF900, 0xFAFF)),
    "arabic": ((0x600, 0x6FF), (0xFB50, 0xFDFF)),
    "devanagari": ((0x900, 0x97F),),
    "thai": ((0xE00, 0xE7F),),
    "hangul": ((0xAC00, 0xD7A3), (0x1100, 0x11FF), (0x3130, 0x318F)),
    "emoji": ((0x1F300, 0x1F5FF), (0x1F600, 0x1F64F), (0x1F900, 0x1F9FF), (0x2600, 0x27BF)),
    "astral": ((0x10000, 0x1FFFF), (0x20000, 0x2FFFF), (0x1D400, 0x1D7FF), (0xE0000, 0xE01EF),
               (0xF0000, 0x10FFFF)),
    "combining": ((0x300, 0x36F), (0x1AB0, 0x1AFF), (0x1DC0, 0x1DFF), (0x20D0, 0x20FF),
                  (0xFE20, 0xFE2F)),
}
PUNCTUATION = ("!\"#$%&()*+,-./:;<=>?@[\\]^_`{|}~"
               "\u00a1\u00bf\u2014\u2026\u3001\u3002\uff01\u00ab\u00bb")


def any_code_point(rng):
    while True:
        c = rng.randrange(0x110000)
        if c not in SURROGATES:
            return chr(c)


# --------------------------------------------------------------------------
# the code-point sweep
# --------------------------------------------------------------------------

#: (name, before, after): each code point is counted between these.
CONTEXTS = (
    ("alone", "", ""),
    ("after a letter", "a", ""), ("after a capital", "A", ""),
    ("after a digit", "7", ""), ("after three digits", "123", ""),
    ("after an apostrophe", "'", ""),
    ("after a space", " ", ""), ("after two spaces", "  ", ""),
    ("after a newline", "\n", ""), ("after CR LF", "\r\n", ""),
    ("before a letter", "", "a"), ("before a digit", "", "7"),
    ("before an apostrophe", "", "'"), ("before a space", "", " "),
    ("before a newline", "", "\n"),
)

#: Code points per text of the sweep (a few hundred).
BATCH = 256


def code_points(step=1, offset=0):
    """Every step-th code point from offset on, surrogates left out."""
    return [c for c in range(offset, 0x110000, step) if c not in SURROGATES]


def batched(fragments, size=BATCH):
    """Join fragments into texts of about size code points each."""
    text, length = [], 0
    for fragment in fragments:
        text.append(fragment)
        length += len(fragment)
        if length >= size:
            yield "".join(text)
            text, length = [], 0
    if text:
        yield "".join(text)


def sweep(points, contexts=CONTEXTS, size=BATCH):
    """(context name, text) for each batch of points in each context."""
    for name, before, after in contexts:
        for text in batched((before + chr(c) + after for c in points), size):
            yield name, text


def surrogate_texts(points=SURROGATES):
    """Lone surrogates: alone, spelt-out pairs (high then low, which tiktoken
    joins into one astral character) and the reverse, and in contexts."""
    for c in points:
        yield chr(c)
    highs = [c for c in points if c < 0xDC00]
    lows = [c for c in points if c >= 0xDC00]
    for h, lo in zip(highs, lows):
        yield chr(h) + chr(lo)
        yield chr(lo) + chr(h)
        yield "a" + chr(h) + chr(lo) + "b"
    for _, text in sweep(points, size=64):
        yield text


# --------------------------------------------------------------------------
# random text over many scripts
# --------------------------------------------------------------------------


def _letter(rng, script):
    low, high = rng.choice(SCRIPTS[script])
    return chr(rng.randint(low, high))


def _word(rng):
    script = rng.choice(list(SCRIPTS))
    word = "".join(_letter(rng, script) for _ in range(rng.randint(1, 9)))
    roll = rng.random()
    if roll < 0.15:                           # a combining mark or two on a letter
        word += "".join(_letter(rng, "combining") for _ in range(rng.randint(1, 3)))
    elif roll < 0.3:                          # a contraction, any case, long s too
        ending = rng.choice(CONTRACTIONS)
        ending = rng.choice((ending, ending.upper(), ending.capitalize(),
                             ending.replace("s", LONG_S)))
        word += rng.choice(APOSTROPHES) + ending
    return word


def _number(rng):
    zero = rng.choice(DIGIT_ZEROS)
    digits = "".join(chr(zero + rng.randrange(10)) for _ in range(rng.randint(1, 8)))
    if rng.random() < 0.2:
        digits += rng.choice(OTHER_NUMBERS)
    return digits


def _space(rng):
    roll = rng.random()
    if roll < 0.5:
        return " "
    if roll < 0.75:
        pool = WHITE_SPACE + ISSPACE_NOT_WHITE_SPACE
        return "".join(rng.choice(pool) for _ in range(rng.randint(1, 4)))
    pool = ("\r", "\n", "\r\n", " ", "/", "\t")
    return "".join(rng.choice(pool) for _ in range(rng.randint(1, 5)))


def _oddity(rng):
    roll = rng.random()
    if roll < 0.06:                           # rare: tiktoken refuses the whole text
        return rng.choice(SPECIAL_MARKERS)
    if roll < 0.45:
        return rng.choice(NEAR_MISSES)
    if roll < 0.6:
        return chr(rng.choice(SURROGATES))
    if roll < 0.7:                            # a pair spelt out
        return chr(rng.randint(0xD800, 0xDBFF)) + chr(rng.randint(0xDC00, 0xDFFF))
    if roll < 0.85:
        return "".join(rng.choice(PUNCTUATION + APOSTROPHES) for _ in range(rng.randint(1, 4)))
    return any_code_point(rng)


def random_text(rng, pieces=None):
    """Words, numbers, spaces and oddities, in random order."""
    out = []
    for _ in range(pieces if pieces is not None else rng.randint(1, 30)):
        roll = rng.random()
        if roll < 0.45:
            out.append(_word(rng))
        elif roll < 0.6:
            out.append(_number(rng))
        elif roll < 0.9:
            out.append(_space(rng))
        else:
            out.append(_oddity(rng))
    return "".join(out)


def random_texts(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        yield random_text(rng)


# --------------------------------------------------------------------------
# long pathological runs
# --------------------------------------------------------------------------


def pathological(scale=1.0, seed=0):
    """(name, text): long runs of what the tokenizers find hard, about
    100,000 code points each at scale 1."""
    rng = random.Random(seed)
    n = max(1, int(100_000 * scale))
    spaces = max(1, int(20_000 * scale))
    cjk = "".join(_letter(rng, "cjk") for _ in range(n // 2))
    mixed_ws = "".join(rng.choice(WHITE_SPACE.replace("\n", "").replace("\r", ""))
                       for _ in range(spaces))
    return [
        ("a run", "a" * n),
        ("ab runs", "ab" * (n // 2)),
        ("a capital then a run", "A" + "b" * n),
        ("CJK without spaces", cjk),
        ("spaces", " " * spaces),
        ("spaces then a letter", " " * spaces + "a"),
        ("a letter, spaces, a letter", "a" + " " * spaces + "b"),
        ("newlines", "\n" * spaces),
        ("mixed whitespace ending in newlines", mixed_ws + "\n\n"),
        ("mixed whitespace, CR LF, then a word", mixed_ws + "\r\n" * 3 + "word"),
        ("digits", "1234567890" * (n // 10)),
        ("Arabic-Indic digits", "\u0661\u0662\u0663" * (n // 3)),
        ("apostrophes", "'" * n),
        ("apostrophe s runs", "'s" * (n // 2)),
        ("apostrophes then s", "'" * n + "s"),
        ("combining marks on a letter", "a" + "\u0301" * n),
        ("combining marks alone", "\u0301" * n),
        ("punctuation", "!?" * (n // 2)),
        ("slashes after punctuation", "." + "/" * n),
        ("emoji", "\U0001f600" * (n // 2)),
    ]


#: Short pieces that a long text made of them puts across every position:
#: a count that cuts the text into parts must not cut one of these.
PERIODS = ("\r\n", " \r\n", "it's ", "WE'LL ", "a\u0301", "\u00e9t\u00e9 ", "123 ",
           "日本", "\U0001f600", "x\x1c", "\u3000\n", "<|", " ab", "!?\n\n/")


def periodic(length):
    """(name, text): each of PERIODS repeated to about length code points,
    after an ASCII prefix of every length from 0 to one less than the
    piece's UTF-8 size, so that in some text a piece straddles any given
    position, counted in code points or in bytes."""
    for piece in PERIODS:
        repeats = length // len(piece) + 1
        for shift in range(len(piece.encode("utf-8", "surrogatepass"))):
            yield f"{piece!r} after {shift}", "x" * shift + piece * repeats


#: Characters whose runs merge into long tokens: ASCII signs and letters,
#: Latin-1, box drawing, CJK and astral characters.
RUN_CHARACTERS = ("=", "-", "_", "#", "*", ".", "~", "+", "/", "!", "a", "Z", " ", "\t", "\n",
                  "\u00e9", "\u00b1", "\u00d7", "\u00a0", "\u2500", "\u2550", "\u2502",
                  "\u2588", "\u4e00", "\U0001d400", "\U0001f600", "\U00010348")
#: Short sequences repeated into long pieces.
RUN_UNITS = ("=-", "-=", "ab", "*-", "<>", "-_", ". ", "\u2500\u253c", "=-=", "+-+-", "._.-",
             "\u2550\u2564\u2550", "\u00e9a", "/\\")
#: Signs that random punctuation strings draw from (no "|": after "<" it
#: would send the text to tiktoken).
LONG_SIGNS = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{}~\u00a7\u00b0\u2014\u2026\u2022\u2500\u2502"
#: What box-drawing and ASCII-art lines are made of.
BOX_PIECES = ("\u2500", "\u2502", "\u250c", "\u2510", "\u2514", "\u2518", "\u251c", "\u2524",
              "\u252c", "\u2534", "\u253c", "\u2550", "\u2551", "\u2554", "\u2557", "\u255a",
              "\u255d", "\u2588", "\u2591", "-", "|", "+", "=")


def long_pieces(quick=False, seed=0):
    """(name, text): long pieces of every shape: runs of one character at
    every length up to 300 and at 10^3 to 10^6 code points, runs of short
    sequences, random punctuation strings of 10 to 10^6 bytes, box-drawing
    lines and lines of signs mixed with spaces and newlines."""
    rng = random.Random(seed)
    longest = 10**5 if quick else 10**6
    lengths = list(range(1, 301, 7 if quick else 1))
    big = [n for n in (1_000, 4_099, 10_000, 65_537, 100_000, 1_000_000) if n <= longest]
    for c in RUN_CHARACTERS:
        for n in lengths + big[:4]:
            yield f"{c!r} x {n}", c * n
        yield f"{c!r} x {n} after a space and before a newline", " " + c * 500 + "\n"
    for c in ("=", "\u2500", "a", "."):  # (tiktoken itself fails on 10^6 spaces)
        for n in big[4:]:
            yield f"{c!r} x {n}", c * n
    for unit in RUN_UNITS:
        for n in lengths[::3] + big[:3]:
            yield f"{unit!r} x {n}", unit * n
            yield f"{unit!r} x {n}, cut", (unit * n)[:-1]
    sizes = [10, 30, 100, 300, 1_000, 3_000, 10_000, 100_000] + ([] if quick else [1_000_000])
    for size in sizes:
        for k in range(max(1, 300 // size) if size < 1_000 else 2):
            text, used = [], 0
            while used < size:
                text.append(rng.choice(LONG_SIGNS))
                used += len(text[-1].encode())
            yield f"random signs, {size} bytes ({k})", "".join(text)
    for width in (10, 40, 80, 120, 200):
        for piece in BOX_PIECES[:12]:
            yield f"box line {piece!r} x {width}", (piece * width + "\n") * 10
        yield f"a box {width} wide", ("\u250c" + "\u2500" * width + "\u2510\n"
                                      + ("\u2502" + " " * width + "\u2502\n") * 3
                                      + "\u2514" + "\u2500" * width + "\u2518\n")
        yield f"a double box {width} wide", ("\u2554" + "\u2550" * width + "\u2557\n\u2551"
                                             + " title ".center(width) + "\u2551\n\u255a"
                                             + "\u2550" * width + "\u255d")
    for k in range(40 if quick else 400):
        signs = rng.sample(LONG_SIGNS + "".join(BOX_PIECES), rng.randint(1, 6))
        weights = [rng.random() for _ in signs] + [rng.random() * 0.5, rng.random() * 0.2]
        length = rng.choice((20, 80, 300, 2_000, 20_000 if k % 10 == 0 else 500))
        yield (f"signs mixed with spaces and newlines ({k})",
               "".join(rng.choices(signs + [" ", "\n"], weights, k=length)))


def model_names(tiktoken):
    """Model names to count with: each that tiktoken maps straight to one of
    the two encodings, one per prefix that it maps to them, and names it
    does not know (a different case, spaces, empty) that fall back."""
    import tiktoken.model as models
    ours = ("o200k_base", "cl100k_base")
    names = [m for m, e in models.MODEL_TO_ENCODING.items() if e in ours]
    names += [p + "2099-01-01" for p, e in models.MODEL_PREFIX_TO_ENCODING.items() if e in ours]
    names += ["", "GPT-4O", "gpt-4o ", " gpt-4", "gpt-4o\x00", "gpt4o", "gpt-4\u2010o",
              "o200k_base", "cl100k_base", "gpt-4o-\u00e9", "ft:", "x" * 300]
    return names


# --------------------------------------------------------------------------
# real text
# --------------------------------------------------------------------------

#: Debian packages whose fortune files the tools read, in full.
FORTUNE_PACKAGES = ("fortunes", "fortunes-br", "fortunes-ru", "fortunes-zh")


def fortune_files(package):
    """The UTF-8 fortune files of an installed package, as paths (the .u8
    name where there is one); None when the package is not installed."""
    try:
        listing = subprocess.run(["dpkg", "-L", package], capture_output=True,
                                 text=True, check=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        return None
    names = set(listing)
    found = []
    for path in sorted(names):
        if "/games/fortunes/" not in path or path.endswith((".dat", ".u8")):
            continue
        if path + ".u8" in names:
            path += ".u8"
        if os.path.isfile(path):
            found.append(path)
    return found


# --------------------------------------------------------------------------
# reproducers
# --------------------------------------------------------------------------


def shrink(text, differs, budget=3000, seconds=60.0):
    """A short text for which differs(text) still holds: pieces of halving
    size are cut out while the difference stays (delta debugging), for at
    most budget tries and about that many seconds."""
    stop = time.monotonic() + seconds
    parts = 2
    while len(text) > 1 and budget > 0 and time.monotonic() < stop:
        size = max(1, len(text) // parts)
        for start in range(0, len(text), size):
            budget -= 1
            if budget <= 0 or time.monotonic() >= stop:
                return text
            candidate = text[:start] + text[start + size:]
            if candidate and differs(candidate):
                text, parts = candidate, max(parts - 1, 2)
                break
        else:
            if size == 1:
                break
            parts = min(parts * 2, len(text))
    return text
