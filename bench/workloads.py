"""The inputs of the bench: real text from Debian's corpora, and generated text
of a given size in six alphabets.

A workload is one function over one list of inputs, given to map() as columns
(lists, or itertools.repeat for a constant argument), plus the floor function
that stands for the unavoidable part of the work.  Generated text comes from a
seeded random generator, so every run times the same inputs.
"""

import itertools
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import corpora  # noqa: E402  (tests/corpora.py: the Debian corpora)
import plain  # noqa: E402  (bench/plain.py: decides the keys floor's plan)

SHORT_ASCII_QUERIES = ["What did we discuss about AI projects?",
                       "carros carro CARROS!", "does menos mas has",
                       "show me the gateway logs", "fix the build on main"]
CONVERSATION = 8            # messages per count_messages_tokens call
MAX_CORPUS_INPUTS = 20_000  # a corpus longer than this is sampled evenly
SIZES = (10**2, 10**3, 10**4, 10**5, 10**6)
QUICK_SIZES = (10**2, 10**3, 10**4)
WORD_FOLDER = "/usr/share/dict"


class Missing(Exception):
    """A data file that a workload needs is not installed."""


class Workload:
    """One function over one list of inputs.

    columns: the iterables handed to map() (lists, or repeat() for a constant).
    floor: the name of the function in the floor module that bounds it.
    tokenizer: when not None, the value of _HAS_TIKTOKEN in every module that
    has it while the workload runs.  size/alphabet: set on generated inputs.
    floor_columns: what the floor gets instead of `columns` (the tokens/ rows
    hand it the encoding's encode in place of the model name); floor_counts:
    the floor returns the same results as the others, and the check compares
    them too.  group: the rows' group in the tables and the chart ("tokens").
    extra: facts about the inputs, copied into the JSON row.
    """

    def __init__(self, name, function, columns, floor, tokenizer=None,
                 size=None, alphabet=None, unit=None, floor_columns=None,
                 floor_counts=False, group=None, extra=None):
        self.name = name
        self.floor_columns = floor_columns
        self.floor_counts = floor_counts
        self.group = group
        self.extra = extra or {}
        # normalize_items: per call, what the keys floor does with each item.
        self.key_plans = None
        if function == "normalize_items":
            plans = {}  # a generated pass repeats its few distinct lists
            for items in columns[0]:
                if id(items) not in plans:
                    plans[id(items)] = key_plan(items)
            self.key_plans = [plans[id(items)] for items in columns[0]]
        self.function = function
        self.columns = columns
        self.floor = floor
        self.tokenizer = tokenizer
        self.size = size
        self.alphabet = alphabet
        self.unit = unit
        self.calls = len(columns[0])

    def arguments(self):
        """The argument tuples of the calls, in order."""
        return list(zip(*[c if isinstance(c, list) else itertools.islice(c, self.calls)
                          for c in self.columns]))


def key_plan(items):
    """What floor.c's normalize_items_keys does with each item, as the plain
    model decides it: 0 the item is its own key, 1 its key is another str
    (to be made), 2 no key."""
    steps = []
    for item in items:
        if not isinstance(item, str) or not item.strip():
            steps.append(2)
            continue
        key = plain.normalize_term(item)
        steps.append(2 if not key else 0 if key == item else 1)
    return bytes(steps)


# --- corpora -------------------------------------------------------------------

def _read(table, name):
    note = corpora.missing_note(table, name)
    if note is not None:
        raise Missing(note)
    return corpora.read_text(table[name][0])


def words(name):
    return [w for w in corpora.lines_of(_read(corpora.WORD_LISTS, name)) if w]


def fortunes(name):
    return [e for e in corpora.entries_of(_read(corpora.FORTUNES, name)) if e.strip()]


def evenly(items, limit):
    """At most `limit` items spread evenly over the whole list, in order."""
    if len(items) <= limit:
        return list(items)
    step = len(items) / limit
    return [items[int(i * step)] for i in range(limit)]


def cycle(items, n):
    return list(itertools.islice(itertools.cycle(items), n))


def ascii_words():
    return [w for w in words("american-english") if w.isascii()]


def accented_words():
    return [w for w in words("brazilian") if not w.isascii()]


def conversations(entries):
    roles = itertools.cycle(["user", "assistant"])
    messages = [{"role": next(roles), "content": e} for e in entries]
    return [messages[i:i + CONVERSATION]
            for i in range(0, len(messages) - CONVERSATION + 1, CONVERSATION)]


def word_folder_paths():
    """(files of the word-list folder that resolve inside its parent, the parent)."""
    if not os.path.isdir(WORD_FOLDER):
        raise Missing(f"{WORD_FOLDER} does not exist (Debian package wamerican)")
    base = os.path.dirname(WORD_FOLDER)
    inside = os.path.realpath(base) + os.sep
    paths = sorted(os.path.join(WORD_FOLDER, n) for n in os.listdir(WORD_FOLDER))
    # A link that leaves the parent (words -> /etc/...) is refused by the
    # function; the workload times the accepted path.
    paths = [p for p in paths if os.path.realpath(p).startswith(inside)]
    if not paths:
        raise Missing(f"no file of {WORD_FOLDER} resolves inside {base}")
    return paths, base


def corpus_workloads(tiktoken_reason):
    """[(name, factory, reason to skip or None)]; a factory may raise Missing."""
    repeat = itertools.repeat
    out = []

    def add(name, make, reason=None):
        out.append((name, make, reason))

    add("normalize_term: wamerican ASCII words",
        lambda: Workload("normalize_term: wamerican ASCII words", "normalize_term",
                         (evenly(ascii_words(), MAX_CORPUS_INPUTS),), "normalize_term"))
    add("normalize_term: wbrazilian accented words",
        lambda: Workload("normalize_term: wbrazilian accented words",
                         "normalize_term",
                         (evenly(accented_words(), MAX_CORPUS_INPUTS),), "normalize_term"))
    add("normalize_items: words of fortunes-br entries",
        lambda: Workload("normalize_items: words of fortunes-br entries", "normalize_items",
                         ([e.split() for e in fortunes("brasil")],), "normalize_items"))
    add("extract_concepts: fortunes-br entries",
        lambda: Workload("extract_concepts: fortunes-br entries", "extract_concepts",
                         (fortunes("brasil"),), "extract_concepts"))
    add("extract_concepts: fortunes entries",
        lambda: Workload("extract_concepts: fortunes entries", "extract_concepts",
                         (fortunes("fortunes"),), "extract_concepts"))
    add("extract_concepts: short ASCII queries",
        lambda: Workload("extract_concepts: short ASCII queries", "extract_concepts",
                         (cycle(SHORT_ASCII_QUERIES, 10_000),), "extract_concepts"))
    add("count_tokens estimate: fortune entries (both files)",
        lambda: Workload("count_tokens estimate: fortune entries (both files)",
                         "count_tokens",
                         (fortunes("fortunes") + fortunes("brasil"), repeat("gpt-4o")),
                         "count_tokens", tokenizer=False))
    add(f"count_messages_tokens estimate: {CONVERSATION} messages/call",
        lambda: Workload(f"count_messages_tokens estimate: {CONVERSATION} messages/call",
                         "count_messages_tokens",
                         (conversations(fortunes("fortunes") + fortunes("brasil")),
                          repeat("gpt-4o")),
                         "count_messages_tokens", tokenizer=False))
    add("count_tokens tiktoken: fortune entries (both files)",
        lambda: Workload("count_tokens tiktoken: fortune entries (both files)",
                         "count_tokens",
                         (evenly(fortunes("fortunes") + fortunes("brasil"), 3000),
                          repeat("gpt-4o")),
                         "count_tokens_tiktoken", tokenizer=True),
        reason=tiktoken_reason)

    def paths_workload():
        paths, base = word_folder_paths()
        return Workload(f"validate_file_path: {WORD_FOLDER}/*, base {base}",
                        "validate_file_path", (cycle(paths, 4000), repeat(base)),
                        "validate_file_path")
    add("validate_file_path: word-list folder files, with base", paths_workload)
    return out


# --- generated text of a given size --------------------------------------------

def _latin_words(rng):
    return ascii_words()


def _accented_words(rng):
    return accented_words()


def _made_words(rng, letters, lengths=(2, 10), capital=None):
    """4,000 words of letters drawn from `letters`; capital(word) may change one."""
    out = []
    for _ in range(4000):
        word = "".join(rng.choice(letters) for _ in range(rng.randint(*lengths)))
        out.append(capital(word) if capital and rng.random() < 0.2 else word)
    return out


GREEK = "αβγδεζηθικλμνξοπρστυφχψωάέήίόύώϊϋΐΰ"
GREEK_UPPER = "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩΆΈΉΊΌΎΏ"
COMBINING = [chr(c) for c in range(0x0300, 0x0370)]


def _greek_words(rng):
    # Some all-capital words, so that lower() meets the final-sigma rule.
    return _made_words(rng, GREEK + GREEK_UPPER, (2, 10),
                       capital=lambda w: w.upper())


def _cjk_words(rng):
    return _made_words(rng, [chr(c) for c in range(0x4E00, 0xA000)], (1, 4))


def _astral_words(rng):
    # Mathematical bold letters, U+1D400..U+1D433: outside the BMP, four
    # bytes in UTF-8, the widest str kind.
    return _made_words(rng, [chr(c) for c in range(0x1D400, 0x1D434)], (2, 10))


def _combining_words(rng):
    # Latin letters carrying one or two combining marks about half the time.
    out = []
    for _ in range(4000):
        chars = []
        for _ in range(rng.randint(2, 10)):
            chars.append(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"))
            if rng.random() < 0.5:
                chars += rng.sample(COMBINING, rng.randint(1, 2))
        out.append("".join(chars))
    return out


ALPHABETS = {
    "ASCII": _latin_words,
    "accented Latin": _accented_words,
    "Greek": _greek_words,
    "CJK": _cjk_words,
    "astral": _astral_words,
    "combining marks": _combining_words,
}
PUNCTUATION = ["", "", "", "", ",", ".", "!", "?", ";", ":"]


def _pool(alphabet):
    rng = random.Random(f"norquill bench {alphabet}")
    return rng, ALPHABETS[alphabet](rng)


def item_list(alphabet, size, rng, pool):
    return [rng.choice(pool) for _ in range(size)]


def sentence_text(alphabet, size, rng, pool):
    """Exactly `size` code points of words of the pool, spaces and punctuation."""
    parts, length = [], 0
    while length < size:
        word = rng.choice(pool) + rng.choice(PUNCTUATION)
        parts.append(word)
        length += len(word) + 1
    return " ".join(parts)[:size]


# Elements per pass: about 10 ms of plain work, at least one call.
PASS_ELEMENTS = {"normalize_items": 2_000, "extract_concepts": 20_000}


def calls_for(function, size):
    return max(1, PASS_ELEMENTS[function] // size)


def sized_workloads(sizes, alphabets=None):
    """[(name, factory, None)] for normalize_items and extract_concepts by size."""
    out = []
    for alphabet in alphabets or ALPHABETS:
        for size in sizes:
            for function, unit, make in (("normalize_items", "items", item_list),
                                         ("extract_concepts", "code points", sentence_text)):
                name = f"{function}: {alphabet}, {size:,} {unit}"

                def factory(function=function, unit=unit, make=make, alphabet=alphabet,
                            size=size, name=name):
                    rng, pool = _pool(alphabet)
                    # Up to 10 distinct inputs per pass, each used in turn.
                    calls = calls_for(function, size)
                    distinct = [make(alphabet, size, rng, pool) for _ in range(min(calls, 10))]
                    return Workload(name, function, (cycle(distinct, calls),), function,
                                    size=size, alphabet=alphabet, unit=unit)
                out.append((name, factory, None))
    return out


# --- the scale rows: one long term, long lists of mixed scripts, deep links ------

TERM_SIZES = (10**3, 10**4, 10**5, 10**6, 10**7)  # 10^7: the peak memory at its largest
PASS_ELEMENTS["normalize_term"] = 20_000
CHAIN_LINKS = (300, 900)
LONG_NAME = 10**6


def one_term(alphabet, size, rng, pool):
    """One term of exactly `size` code points: words, spaces, punctuation,
    and punctuation at both edges."""
    return "¿" + sentence_text(alphabet, size - 2, rng, pool) + "?"


def _mixed_pool(rng):
    pools = [make(random.Random(f"norquill bench {name}")) for name, make in ALPHABETS.items()]
    return [word for pool in pools for word in pool]


def link_chains():
    """A folder with a chain of links per length in CHAIN_LINKS (c<n>_0 ->
    c<n>_1 -> ... -> t) and t/f; removed when the run ends."""
    import atexit
    import shutil
    import tempfile
    root = tempfile.mkdtemp(prefix="norquill-bench-links-")
    atexit.register(shutil.rmtree, root, True)
    os.mkdir(os.path.join(root, "t"))
    open(os.path.join(root, "t", "f"), "w").close()
    for n in CHAIN_LINKS:
        for i in range(n):
            os.symlink(f"c{n}_{i + 1}" if i + 1 < n else "t", os.path.join(root, f"c{n}_{i}"))
    return root


def scale_workloads(sizes):
    """[(name, factory, None)]: normalize_term on one term per alphabet and
    size (with 10^7 when the sizes reach 10^6), normalize_items on lists of
    mixed scripts, validate_file_path on link chains and a long name."""
    out = []
    term_sizes = [n for n in TERM_SIZES if n <= max(sizes)] + \
        ([TERM_SIZES[-1]] if max(sizes) >= 10**6 else [])
    for alphabet in ALPHABETS:
        for size in term_sizes:
            name = f"normalize_term: {alphabet}, one term of {size:,} code points"

            def factory(alphabet=alphabet, size=size, name=name):
                rng, pool = _pool(alphabet)
                calls = calls_for("normalize_term", size)
                distinct = [one_term(alphabet, size, rng, pool) for _ in range(min(calls, 10))]
                return Workload(name, "normalize_term", (cycle(distinct, calls),),
                                "normalize_term", size=size, alphabet=alphabet,
                                unit="code points")
            out.append((name, factory, None))
    for size in sizes:
        name = f"normalize_items: mixed scripts, {size:,} items"

        def factory(size=size, name=name):
            rng = random.Random("norquill bench mixed scripts")
            pool = _mixed_pool(rng)
            calls = calls_for("normalize_items", size)
            distinct = [item_list("mixed", size, rng, pool) for _ in range(min(calls, 10))]
            return Workload(name, "normalize_items", (cycle(distinct, calls),),
                            "normalize_items", size=size, alphabet="mixed scripts", unit="items")
        out.append((name, factory, None))

    # glibc's realpath(3) follows at most 40 links and no name beyond
    # PATH_MAX: these rows take the bare call (noop) as their floor.
    def chain_workload(links):
        root = link_chains()
        return Workload(f"validate_file_path: a chain of {links} links, with base",
                        "validate_file_path",
                        ([os.path.join(root, f"c{links}_0", "f")], itertools.repeat(root)),
                        "noop")

    def long_name_workload():
        root = link_chains()
        return Workload(f"validate_file_path: a name of {LONG_NAME:,} characters, with base",
                        "validate_file_path",
                        ([os.path.join(root, "n" * LONG_NAME)], itertools.repeat(root)), "noop")
    for links in CHAIN_LINKS:
        out.append((f"validate_file_path: a chain of {links} links, with base",
                    lambda links=links: chain_workload(links), None))
    out.append((f"validate_file_path: a name of {LONG_NAME:,} characters, with base",
                long_name_workload, None))
    return out
