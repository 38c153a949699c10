"""Every function of norquill.utils.text against the pure-Python model.

    make differential
    .venv/python3.10/bin/python tools/differential.py [--quick] [--examples N] [--json FILE]

Each input goes through the native function and through tests/model.py; the
two outcomes must be equal: the same value of the same exact type, or an
exception of the same type with the same message.  Inputs:

* every word of Debian's word lists (wamerican, wbrazilian) and every entry
  of every fortune file of the packages fortunes and fortunes-br, through
  all six functions;
* text drawn at random from all of Unicode, weighted towards the characters
  that make text handling go wrong (lone surrogates, combining marks, Greek
  sigma, Turkish dotted and dotless i, ligatures and other characters whose
  case mapping lengthens the text, Hangul, astral characters and every
  whitespace character that str.split and str.strip know);
* hypothesis-generated text, lists and messages for every function;
* generated directory trees with symbolic links (loops and dangling links
  included) for validate_file_path, queried with generated paths and bases.

A missing corpus is skipped with a note (`make corpora` installs them).  The
run ends with one line per function: inputs compared and mismatches; the exit
status is non-zero when any input disagrees.
"""

import argparse
import contextlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import corpora  # noqa: E402  (tests/corpora.py)
import model  # noqa: E402  (tests/model.py)
from norquill.utils import text as native  # noqa: E402

FUNCTIONS = ("normalize_term", "normalize_items", "extract_concepts",
             "count_tokens", "count_messages_tokens", "validate_file_path")

FORTUNE_PACKAGES = ("fortunes", "fortunes-br")

#: Models for the real tokenizer: o200k_base (the default), cl100k_base, and
#: a name tiktoken does not know (the cl100k_base fallback).
MODELS = ("gpt-4o", "gpt-4", "no-such-model")

WHITESPACE = "".join(chr(c) for c in range(0x110000)
                     if chr(c).isspace() or chr(c).strip() == "")
TRICKY = (
    WHITESPACE
    + "\u0301\u0300\u0303\u0327\u034f\u0345\u20dd\u1dc0"   # combining marks
    + "\u03a3\u03c3\u03c2\u0391\u0392"                     # Greek sigma
    + "\u0130\u0131iIJ"                                    # Turkish i
    + "\ufb00\ufb01\ufb03\u00df\u1e9e\u0149\u01f0\u1f80"   # lengthening cases
    + "\uac00\ud55c\uad6d\u1100\u1161\u11a8"               # Hangul
    + "\U0001f600\U0001d400\U00010400\U0001e900\U00020000"  # astral
    + "\ud800\udbff\udc00\udfff"                            # lone surrogates
    + "?!.,;:'\"()[]{}-_/\\|*&^%$#@~`+=<>\x00"
    + "\u00e1\u00e9\u00ed\u00f3\u00fa\u00e3\u00f5\u00e7\u00c1\u00c9"
)
ENDINGS = ("oes", "\u00f5es", "as", "os", "ns", "s", "carros", "ve\u00edculos")


class Tally:
    def __init__(self):
        self.inputs = dict.fromkeys(FUNCTIONS, 0)
        self.mismatches = dict.fromkeys(FUNCTIONS, 0)
        self.examples = []
        self.notes = []

    def record(self, name, args, got, expected):
        self.inputs[name] += 1
        if got != expected:
            self.mismatches[name] += 1
            if len(self.examples) < 20:
                self.examples.append((name, args, got, expected))


def outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as exc:  # noqa: BLE001 - compared, not swallowed
        return ("raise", type(exc), str(exc))
    return ("value", type(value), value)


def compare(tally, name, args, native_fn=None, model_fn=None):
    got = outcome(native_fn or getattr(native, name), *args)
    expected = outcome(model_fn or getattr(model, name), *args)
    tally.record(name, args, got, expected)


@contextlib.contextmanager
def estimate_mode():
    """The native module without its tokenizer, as after a failed import."""
    ns = vars(native)
    saved = ns["_HAS_TIKTOKEN"]
    ns["_HAS_TIKTOKEN"] = False
    try:
        yield
    finally:
        ns["_HAS_TIKTOKEN"] = saved


def estimate_count_tokens(*args):
    return model.count_tokens(*args, has_tiktoken=False)


def estimate_messages(*args):
    return model.count_messages_tokens(*args, has_tiktoken=False)


# --------------------------------------------------------------------------
# Inputs
# --------------------------------------------------------------------------


def words_of(name, tally):
    note = corpora.missing_note(corpora.WORD_LISTS, name)
    if note is not None:
        tally.notes.append(f"skipped {name}: {note}")
        return []
    return corpora.lines_of(corpora.read_text(corpora.WORD_LISTS[name][0]))


def fortune_files(tally):
    """Every fortune file of the Debian packages, as name -> path."""
    found = {}
    for package in FORTUNE_PACKAGES:
        try:
            listing = subprocess.run(["dpkg", "-L", package], capture_output=True,
                                     text=True, check=True).stdout.split("\n")
        except (OSError, subprocess.CalledProcessError):
            tally.notes.append(f"skipped the fortunes of {package}: the package is not "
                               "installed (`make corpora` installs it)")
            continue
        for path in listing:
            if ("/games/fortunes/" in path and os.path.isfile(path)
                    and not os.path.islink(path) and not path.endswith((".dat", ".u8"))):
                found[os.path.basename(path)] = path
    return found


def random_char(rng):
    roll = rng.random()
    if roll < 0.45:
        return rng.choice(TRICKY)
    if roll < 0.7:
        return chr(rng.randrange(0x20, 0x250))
    if roll < 0.9:
        return chr(rng.randrange(0x250, 0x10000))
    return chr(rng.randrange(0x10000, 0x110000))


def random_text(rng, max_len=24):
    text = "".join(random_char(rng) for _ in range(rng.randrange(max_len + 1)))
    if rng.random() < 0.3:
        text += rng.choice(ENDINGS)
    return text


def random_query(rng):
    glue = (" ", "  ", "\t", "\n", "\u3000", "\u2028", "\x1c", " ? ")
    return rng.choice(glue).join(random_text(rng, 10)
                                 for _ in range(rng.randrange(1, 8)))


# --------------------------------------------------------------------------
# Runs
# --------------------------------------------------------------------------


def run_words(tally, words, base, tokenizer):
    for word in words:
        compare(tally, "normalize_term", (word,))
        compare(tally, "extract_concepts", (word, 2))
        compare(tally, "validate_file_path", (word, base))
        if tokenizer:
            compare(tally, "count_tokens", (word, "gpt-4o"))
    with estimate_mode():
        for word in words:
            compare(tally, "count_tokens", (word,), model_fn=estimate_count_tokens)
    for start in range(0, len(words), 64):
        compare(tally, "normalize_items", (words[start:start + 64],))


def run_sentences(tally, entries, base, tokenizer, rng):
    for entry in entries:
        compare(tally, "normalize_term", (entry,))
        for min_length in (-1, 0, 2, 5):
            compare(tally, "extract_concepts", (entry, min_length))
        compare(tally, "normalize_items", (entry.split(),))
        compare(tally, "validate_file_path", (entry, base))
        if tokenizer:
            for model_name in MODELS:
                compare(tally, "count_tokens", (entry, model_name))
    conversations = []
    for start in range(0, len(entries), 4):
        chunk = entries[start:start + rng.randrange(1, 9)]
        conversations.append([{"role": "user", "content": c} if i % 3 else {"role": "system"}
                              for i, c in enumerate(chunk)])
    for messages in conversations:
        if tokenizer:
            for model_name in MODELS:
                compare(tally, "count_messages_tokens", (messages, model_name))
    with estimate_mode():
        for entry in entries:
            compare(tally, "count_tokens", (entry,), model_fn=estimate_count_tokens)
        for messages in conversations:
            compare(tally, "count_messages_tokens", (messages,), model_fn=estimate_messages)


def run_random(tally, count, base, tokenizer, rng):
    for _ in range(count):
        text = random_text(rng)
        query = random_query(rng)
        compare(tally, "normalize_term", (text,))
        compare(tally, "extract_concepts", (query, rng.randrange(-1, 5)))
        compare(tally, "normalize_items", ([text, query, None, 3, text.upper()],))
        compare(tally, "validate_file_path", (text, base))
        if tokenizer:
            compare(tally, "count_tokens", (text, rng.choice(MODELS)))
    with estimate_mode():
        for _ in range(count // 4):
            text = random_query(rng)
            compare(tally, "count_tokens", (text,), model_fn=estimate_count_tokens)
            messages = [{"content": random_text(rng)} for _ in range(rng.randrange(5))]
            compare(tally, "count_messages_tokens", (messages,), model_fn=estimate_messages)


def run_hypothesis(tally, examples, base, tokenizer):
    from hypothesis import HealthCheck, given, settings, strategies as st

    try:
        chars = st.characters(exclude_categories=())
    except TypeError:  # hypothesis before 6.85 spells it blacklist_categories
        chars = st.characters(blacklist_categories=())
    text = st.text(st.one_of(chars, st.sampled_from(TRICKY)), max_size=40)
    words = st.lists(text, max_size=6).map(" ".join)
    items = st.lists(st.one_of(text, st.none(), st.integers(), st.lists(text, max_size=2)),
                     max_size=8)
    messages = st.lists(st.dictionaries(st.sampled_from(["content", "role"]), text, max_size=2),
                        max_size=5)
    run = settings(max_examples=examples, deadline=None, database=None,
                   suppress_health_check=list(HealthCheck))

    @run
    @given(text, words, st.integers(-2, 6), items, messages)
    def check(term, query, min_length, elements, chat):
        compare(tally, "normalize_term", (term,))
        compare(tally, "extract_concepts", (query, min_length))
        compare(tally, "normalize_items", (elements,))
        compare(tally, "validate_file_path", (term, base))
        compare(tally, "validate_file_path", (term, None))
        if tokenizer:
            compare(tally, "count_tokens", (term, "gpt-4o"))
            compare(tally, "count_messages_tokens", (chat, "no-such-model"))
        with estimate_mode():
            compare(tally, "count_tokens", (query,), model_fn=estimate_count_tokens)
            compare(tally, "count_messages_tokens", (chat,), model_fn=estimate_messages)

    check()


NAMES = ("a", "b", "c.d", "...", ".x", "a b", "n\u00e3o", "\U0001f600", "'q'")
COMPONENTS = NAMES + (".", "..", "", "loop", "up", "abs", "dangling", "in")


def make_tree(root, out, rng):
    """Directories, files and links under root; links point inside, outside,
    at themselves (loops), at nothing, and by absolute and relative paths."""
    made = [root]
    for _ in range(rng.randrange(2, 7)):
        parent = rng.choice(made)
        path = os.path.join(parent, rng.choice(NAMES))
        os.makedirs(path, exist_ok=True)
        made.append(path)
    for _ in range(rng.randrange(0, 4)):
        path = os.path.join(rng.choice(made), "f-" + rng.choice(NAMES))
        if not os.path.lexists(path):
            open(path, "w").close()
    targets = [out, "/", "..", ".", "loop", "nowhere", "../..", root] + made
    for name in ("loop", "up", "abs", "dangling", "in"):
        where = os.path.join(rng.choice(made), name)
        if os.path.lexists(where):
            continue
        target = {"loop": "loop", "up": "..", "dangling": "nowhere"}.get(
            name, rng.choice(targets))
        os.symlink(target, where)
    return made


def run_trees(tally, trees, queries, rng):
    with tempfile.TemporaryDirectory() as tmp:
        tmp = os.path.realpath(tmp)
        out = os.path.join(tmp, "out")
        os.makedirs(os.path.join(out, "a"))
        for t in range(trees):
            root = os.path.join(tmp, f"tree{t}")
            os.makedirs(root)
            made = make_tree(root, out, rng)
            bases = [None, root, root + "/", "", ".", "/", out, root + "-sibling",
                     os.path.relpath(root)] + [rng.choice(made) for _ in range(3)]
            for _ in range(queries):
                parts = [rng.choice(COMPONENTS) for _ in range(rng.randrange(5))]
                start = rng.choice(("", root + "/", out + "/", "/", tmp + "/"))
                path = start + "/".join(parts) + rng.choice(("", "/"))
                compare(tally, "validate_file_path", (path, rng.choice(bases)))


def short(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text):,} chars)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a small run: the first 2,000 words of each list and "
                             "300 entries of each fortune file")
    parser.add_argument("--random", type=int, default=100_000,
                        help="random Unicode inputs (default 100,000)")
    parser.add_argument("--examples", type=int, default=3_000,
                        help="hypothesis examples (default 3,000)")
    parser.add_argument("--trees", type=int, default=40,
                        help="generated directory trees (default 40, 500 queries each)")
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--json", default=None, help="write the figures to this file")
    args = parser.parse_args()
    if args.quick:
        args.random, args.examples, args.trees = 5_000, 300, 5

    started = time.perf_counter()
    rng = random.Random(args.seed)
    tally = Tally()
    tokenizer = model.TIKTOKEN is not model.UNBOUND and native._HAS_TIKTOKEN
    if tokenizer:
        try:
            model.TIKTOKEN.get_encoding("o200k_base")
            model.TIKTOKEN.get_encoding("cl100k_base")
        except Exception as exc:  # noqa: BLE001 - reported, then left out
            tally.notes.append(f"real tokenizer left out: its encodings do not load ({exc}); "
                               "set TIKTOKEN_CACHE_DIR")
            tokenizer = False
    else:
        tally.notes.append("real tokenizer left out: tiktoken is not installed")

    with tempfile.TemporaryDirectory() as base:
        base = os.path.realpath(base)
        for name in ("a", "b", "The", "n\u00e3o"):
            open(os.path.join(base, name), "w").close()
        os.symlink("/", os.path.join(base, "up"))
        cwd = os.getcwd()
        os.chdir(base)  # relative words resolve inside the base
        try:
            for name in corpora.WORD_LISTS:
                words = words_of(name, tally)
                if args.quick:
                    words = words[:2000]
                print(f"{name}: {len(words):,} words", flush=True)
                run_words(tally, words, base, tokenizer)
            entries = []
            for name, path in sorted(fortune_files(tally).items()):
                entries += corpora.entries_of(corpora.read_text(path))[:300 if args.quick else None]
            print(f"fortunes: {len(entries):,} entries", flush=True)
            run_sentences(tally, entries, base, tokenizer, rng)
            print(f"random Unicode: {args.random:,} inputs", flush=True)
            run_random(tally, args.random, base, tokenizer, rng)
            print(f"hypothesis: {args.examples:,} examples", flush=True)
            run_hypothesis(tally, args.examples, base, tokenizer)
        finally:
            os.chdir(cwd)
    print(f"path trees: {args.trees} trees", flush=True)
    run_trees(tally, args.trees, 500, rng)

    elapsed = time.perf_counter() - started
    print()
    print(f"{'function':<24}{'inputs':>12}{'mismatches':>12}")
    for name in FUNCTIONS:
        print(f"{name:<24}{tally.inputs[name]:>12,}{tally.mismatches[name]:>12,}")
    total = sum(tally.inputs.values())
    wrong = sum(tally.mismatches.values())
    print(f"{'all':<24}{total:>12,}{wrong:>12,}")
    for note in tally.notes:
        print("note: " + note)
    for name, fargs, got, expected in tally.examples:
        print(f"MISMATCH {name}{short(fargs)}:\n  native {short(got)}\n  model  {short(expected)}")
    print(f"differential: {total:,} inputs compared, {wrong:,} mismatches, "
          f"{elapsed:.0f} s (Python {sys.version.split()[0]})")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"inputs": tally.inputs, "mismatches": tally.mismatches,
                       "notes": tally.notes, "elapsed_s": round(elapsed, 1),
                       "python": sys.version.split()[0]}, f, indent=2)
            f.write("\n")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
