"""Inputs at scale: one term of a million code points, link chains hundreds
deep, a name of a million characters.

Memory is bounded with tracemalloc (the module allocates through the
interpreter's allocators), never timed; results are compared with the
pure-Python model in tests/model.py.
"""

import gc
import os
import random
import sys
import tracemalloc

import pytest

import model

pytestmark = pytest.mark.thread_unsafe(reason="inputs of up to 10^8 code points: one at a time is all the memory there is")

# Under the sanitizers (tools/sanitize.sh) ASan's realloc copies a block at
# every call, which makes the interpreter's own NFD of a long term, as the
# model and the generic steps call it, take quadratic time: a tenth there.
MILLION = 10**5 if os.environ.get("NORQUILL_SANITIZED_RUN") else 10**6

#: Characters of one script each, spaces and edge punctuation between
#: words: the tables' walk over text stored one, two or four bytes wide.
SCRIPTS = {
    "latin-1": "abcdeéàçõÀÉÇÑñ",
    "greek with capitals": "αβγδεάέήΑΒΓΣσς",      # a capital sigma: whole-string steps
    "cjk": "".join(map(chr, range(0x4E00, 0x4E40))),
    "astral": "".join(map(chr, range(0x1D400, 0x1D434))),
    "combining marks": "aBcDe\u0300\u0301\u0308\u0327",
    "lone surrogates": "ab\ud800\udbff\udc00\udfff",
    "hangul": "한국어",                                 # NFD makes it longer
}


def long_term(letters, size, seed):
    rng = random.Random(seed)
    chars = []
    while len(chars) < size:
        chars.extend(rng.choice(letters) for _ in range(rng.randint(1, 8)))
        chars.append(rng.choice("  ,.!?"))
    return "".join(chars[:size])


def peak_of(f, arg):
    """tracemalloc's peak during one call f(arg), above what was traced before."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = f(arg)
        peak = tracemalloc.get_traced_memory()[1] - before
        del result
    finally:
        tracemalloc.stop()
    return peak


@pytest.mark.parametrize("script", list(SCRIPTS))
def test_long_term_memory_is_bounded_by_its_input(mod, script):
    term = "¿" + long_term(SCRIPTS[script], MILLION, script) + "..."
    assert mod.normalize_term(term) == model.normalize_term(term)
    # Warm: the character tables are filled once per process, not per call.
    assert peak_of(mod.normalize_term, term) <= 8 * sys.getsizeof(term)


# Long terms whose ending, edges or characters decide a step: the key is
# found from the term's last code points and written once.
ENDINGS = ["oes", "as", "os", "ns", "ões", "ãos", "s", "", "OES", "Ns", "o\u0301es"]
FILLERS = ["é" * 40, "日本" * 30, "\U0001D400" * 50, "a\u0301" * 40, "İ" * 40, "x" * 60]
EDGES = [("", ""), ("  ¿", "?!  "), ("\u0301", "\u0308"), ("İ", ""), ("", "İ"), ("—", "\u00a0")]


@pytest.mark.parametrize("filler", FILLERS)
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("edges", EDGES)
@pytest.mark.parametrize("repeat", [1, 400])    # 400: beyond 2^14 code points
def test_long_terms_match_the_model(mod, filler, ending, edges, repeat):
    term = edges[0] + filler * repeat + ending + edges[1]
    got = mod.normalize_term(term)
    assert got == model.normalize_term(term)
    assert type(got) is str


@pytest.mark.parametrize("term", [
    "日本語" * 20,
    "日本語" * 6000,
    "\U0001D400\U0001D401" * 40,
    "\U0001D400\U0001D401" * 9000,
    "straße" * 20 + "x",             # stored one byte wide, beyond ASCII
    "x\ud800x" * 30,
    "x\ud800x" * 6000,
])
def test_an_unchanged_long_term_is_its_own_key(mod, term):
    assert mod.normalize_term(term) == term  # the first call may go the generic way
    assert mod.normalize_term(term) is term


@pytest.mark.parametrize("term", ["\u0300" * 100, "  \u0301?  " * 20, "?" * 100])
def test_a_long_term_without_word_characters_has_the_empty_key(mod, term):
    assert mod.normalize_term(term) == ""


def test_long_terms_after_unicodedata_is_patched_and_restored(mod, guard, monkeypatch):
    # The walk relies on the genuine unicodedata: a stand-in is called, and
    # the walk comes back once it is gone.
    import unicodedata
    term = "Ação" * 40 + "ões"
    assert mod.normalize_term(term) == model.normalize_term(term)
    calls = []

    def category(ch):
        calls.append(ch)
        return "Mn" if ch == "a" else unicodedata.category(ch)

    with guard():
        fake = type(sys)("unicodedata")
        fake.normalize = unicodedata.normalize
        fake.category = category
        mod.unicodedata = fake
        assert mod.normalize_term(term) == model.normalize_term(term, unicodedata_module=fake)
        assert calls
    assert mod.normalize_term(term) == model.normalize_term(term)


# --- validate_file_path ---------------------------------------------------------

@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    """Link chains c<n>_0 -> c<n>_1 -> ... -> t, a folder holding f."""
    root = tmp_path_factory.mktemp("chains")
    (root / "t").mkdir()
    (root / "t" / "f").write_text("")
    for n in (300, 900):
        for i in range(n):
            target = f"c{n}_{i + 1}" if i + 1 < n else "t"
            os.symlink(target, root / f"c{n}_{i}")
    return str(root)


@pytest.mark.parametrize("links", [300, 900])
@pytest.mark.parametrize("tail", ["f", "", "missing/x"])
def test_link_chains(mod, chains, links, tail):
    path = os.path.join(chains, f"c{links}_0", tail)
    assert mod.validate_file_path(path, chains) == os.path.realpath(path)
    assert mod.validate_file_path(path) == os.path.realpath(path)


def test_link_chain_leading_outside_the_base(mod, chains):
    path = os.path.join(chains, "c300_0", "f")
    base = os.path.join(chains, "c300_7")   # resolves to t as well: inside
    assert mod.validate_file_path(path, base) == os.path.realpath(path)
    with pytest.raises(ValueError, match="resolves outside"):
        mod.validate_file_path(path, os.path.join(chains, "elsewhere"))


@pytest.mark.parametrize("name", ["n" * MILLION, "é" * MILLION, "a/" * (MILLION // 2)])
def test_a_name_of_a_million_characters(mod, chains, name):
    path = os.path.join(chains, name)
    assert mod.validate_file_path(path, chains) == os.path.realpath(path)


@pytest.mark.parametrize("path,refused", [
    ("x" * MILLION + "/..", True),
    ("../" + "x" * MILLION, True),
    ("x" * MILLION + "/.../y", False),
    ("x/" * 1000 + "..", True),
    ("x/" * 1000 + "..x", False),
])
def test_parent_components_of_long_paths(mod, path, refused):
    if refused:
        with pytest.raises(ValueError, match="traversal"):
            mod.validate_file_path(path)
    else:
        assert mod.validate_file_path(path) == os.path.realpath(path)


def test_parent_components_with_another_separator(mod, guard):
    # os.sep is read afresh: with a stand-in separator the components are
    # those it cuts.
    with guard():
        fake = type(sys)("os")
        fake.sep = "\\"
        fake.path = os.path
        mod.os = fake
        with pytest.raises(ValueError, match="traversal"):
            mod.validate_file_path("a\\..\\b")
        assert mod.validate_file_path("a/../b".replace("..", "x")) == os.path.realpath("a/x/b")
        assert mod.validate_file_path("a/../b") == os.path.realpath("a/../b")
