"""The tokens/ rows of the bench: count_tokens and count_messages_tokens with
tiktoken, on real text of chat, paragraph and document sizes in four
languages, on source code, with a model tiktoken does not know, and on runs
that strain a byte-pair encoder; and the same count from 8 threads at once.

Every row runs with _HAS_TIKTOKEN true in plain, mypyc and native alike. The
floor of a row is tiktoken's own `Encoding.encode` of the encoding that the
row's model names, looked up once beforehand (floor.c, count_tokens_encoded):
what a caller that keeps the encoder pays.  It is the reference to beat, not
a lower bound: a module that counts without calling tiktoken can go below it.

Texts of a length range are fortune entries picked whole when they fall in
the range, else consecutive entries joined and cut to a length drawn from the
range (at a space when one is near), from a seeded generator, so every run
times the same texts.
"""

import glob
import itertools
import os
import random
import re
import statistics
import sysconfig

from threads import Crew
from workloads import Missing, Workload, corpora, evenly

FORTUNE_FOLDER = "/usr/share/games/fortunes"
# Debian's English fortunes (packages fortunes-min and fortunes), the prose
# files: not the ASCII art, nor translate-me.
ENGLISH_FILES = ("fortunes", "literature", "riddles", "computers", "cookie", "debian",
                 "definitions", "disclaimer", "drugs", "education", "ethnic", "food",
                 "goedel", "humorists", "kids", "knghtbrd", "law", "linux", "linuxcookie",
                 "love", "magic", "medicine", "men-women", "miscellaneous", "news",
                 "paradoxum", "people", "perl", "pets", "platitudes", "politics",
                 "pratchett", "science", "songs-poems", "sports", "startrek", "tao",
                 "wisdom", "work", "zippy")
CHINESE_FILES = ("chinese", "song100", "tang300")
ART_FILE = "ascii-art"
# The colour escapes (ESC [ ... m) of the Chinese fortunes are for a terminal.
TERMINAL_ESCAPE = re.compile(r"\x1b\[[0-9;]*m")

MODEL = "gpt-4o"                 # o200k_base
CL100K_MODEL = "gpt-4"           # cl100k_base
UNKNOWN_MODEL = "norquill-bench-unknown-model"   # tiktoken falls back to cl100k_base
ENCODING_OF = {MODEL: "o200k_base", CL100K_MODEL: "cl100k_base",
               UNKNOWN_MODEL: "cl100k_base"}
CONVERSATION = 8                 # messages per count_messages_tokens call
RUN = 20_000                     # code points of each pathological run
SOURCE_CHUNK = 5_000             # code points of each stdlib chunk
# Inputs per pass: about 5 to 15 ms of tiktoken.
CHAT_TEXTS, PARAGRAPHS, DOCUMENTS, CHUNKS = 2000, 300, 40, 40
CONVERSATIONS = 250
MARKUP_TEXTS = 300               # messages of the markdown rows
SCALE_SIZES = (1_000, 10_000, 100_000, 1_000_000)   # bytes of the scale rows' runs


# --- the texts -----------------------------------------------------------------

def _entries(paths, package):
    """The non-blank fortune entries of the readable files among `paths`."""
    found = [p for p in paths if os.access(p, os.R_OK)]
    if not found:
        raise Missing(f"corpus {paths[0]} is not installed (Debian package {package}; "
                      "`make corpora` installs it)")
    return [e for p in found for e in corpora.entries_of(corpora.read_text(p)) if e.strip()]


def english_entries():
    return _entries([os.path.join(FORTUNE_FOLDER, n) for n in ENGLISH_FILES], "fortunes")


def portuguese_entries():
    return _entries([os.path.join(FORTUNE_FOLDER, "brasil")], "fortunes-br")


def russian_entries():
    paths = sorted(glob.glob(os.path.join(FORTUNE_FOLDER, "ru", "*.u8")))
    return _entries(paths or [os.path.join(FORTUNE_FOLDER, "ru")], "fortunes-ru")


def chinese_entries():
    entries = _entries([os.path.join(FORTUNE_FOLDER, n + ".u8") for n in CHINESE_FILES],
                       "fortunes-zh")
    return [TERMINAL_ESCAPE.sub("", e) for e in entries]


def one_line(text):
    """A chat message: the entry's words on one line."""
    return " ".join(text.split())


def _cut(text, length, low):
    """text cut to `length`, at the last space before it when that keeps `low`."""
    if len(text) <= length:
        return text
    space = text.rfind(" ", low, length + 1)
    return text[:space] if space >= low else text[:length]


def texts_of_length(entries, low, high, count, seed):
    """`count` texts of `low` to `high` code points, spread over the entries."""
    rng = random.Random(f"norquill tokens {seed}")
    out, joined, length = [], [], 0
    target = rng.randint(low, high)
    for entry in entries:
        if not joined and low <= len(entry) <= high:
            out.append(entry)
            continue
        joined.append(entry)
        length += len(entry) + 1
        if length >= target:
            out.append(_cut("\n".join(joined), target, low))
            joined, length, target = [], 0, rng.randint(low, high)
    out = [t for t in out if "<|" not in t]  # a special token's text makes encode raise
    if len(out) < count // 4:
        raise Missing(f"only {len(out)} texts of {low}-{high} code points in the corpus")
    return evenly(out, count)


def stdlib_chunks(count):
    """`count` chunks of SOURCE_CHUNK code points from the stdlib's top-level .py files."""
    folder = sysconfig.get_paths()["stdlib"]
    chunks = []
    for path in sorted(glob.glob(os.path.join(folder, "*.py"))):
        try:
            with open(path, encoding="utf-8") as f:
                source = f.read()
        except (OSError, UnicodeDecodeError):
            continue
        chunks += [source[i:i + SOURCE_CHUNK]
                   for i in range(0, len(source) - SOURCE_CHUNK + 1, SOURCE_CHUNK)]
    chunks = [c for c in chunks if "<|" not in c]
    if not chunks:
        raise Missing(f"no .py file of {SOURCE_CHUNK:,} code points or more in {folder}")
    return evenly(chunks, count)


def pathological_runs():
    """{label: text}: runs of RUN code points that strain a byte-pair encoder."""
    rng = random.Random("norquill tokens runs")
    return {
        f"{RUN:,} x 'a'": "a" * RUN,
        f"CJK run of {RUN:,} chars": "".join(chr(rng.randint(0x4E00, 0x9FFF))
                                             for _ in range(RUN)),
        f"{RUN:,} spaces": " " * RUN,
        f"{RUN:,} digits": "".join(rng.choice("0123456789") for _ in range(RUN)),
    }


def art_entries():
    """The ASCII art of Debian's fortunes (its file ascii-art)."""
    return _entries([os.path.join(FORTUNE_FOLDER, ART_FILE)], "fortunes")


def rule_messages():
    """Chat messages of two short English entries around a markdown rule."""
    entries = [one_line(e) for e in english_entries() if 60 <= len(e) <= 300]
    return evenly([f"{a}\n\n{'-' * 80}\n\n{b}" for a, b in zip(entries, entries[1:])],
                  MARKUP_TEXTS)


def markdown_tables():
    """Markdown tables of the words of English entries, with short rules."""
    rng = random.Random("norquill tokens tables")
    words = [w for e in english_entries() for w in one_line(e).split()]
    tables = []
    for _ in range(MARKUP_TEXTS):
        columns = rng.randint(2, 5)
        rule = rng.choice(("---", ":---", "---:", ":---:", "------"))
        rows = ["| " + " | ".join(rng.choice(words) for _ in range(columns)) + " |"
                for _ in range(rng.randint(3, 9))]
        tables.append("\n".join([rows[0], "|" + f"{rule}|" * columns] + rows[1:]))
    return tables


def banners():
    """A line of an English entry between two banners of 300 '#'."""
    lines = [one_line(e)[:70] for e in english_entries() if len(e) >= 20]
    return evenly([f"{'#' * 300}\n# {line}\n{'#' * 300}" for line in lines], MARKUP_TEXTS)


def single_symbol_texts():
    """{label: text}: rules, underlines and box drawing, one long piece or a few."""
    return {
        "'=' x 200": "=" * 200,
        "'_' x 1,000": "_" * 1000,
        "10 lines of 80 '\u2500'": ("\u2500" * 80 + "\n") * 10,
        "'=-' x 300": "=-" * 300,
        "'.' x 5,000": "." * 5000,
    }


def documents_with_art():
    """The English documents of 4,000-6,000 chars, each with one ASCII-art
    entry put in at the line break nearest its middle."""
    art = art_entries()
    out = []
    for k, document in enumerate(english_documents()):
        middle = document.find("\n", len(document) // 2)
        middle = len(document) // 2 if middle < 0 else middle
        out.append(f"{document[:middle]}\n{art[k % len(art)]}\n{document[middle:]}")
    return out


def entries_with_art():
    """Single English entries with the ASCII art among them, as many as fit a pass."""
    return evenly(english_entries(), PARAGRAPHS - len(art_entries())) + art_entries()


def scale_run(size):
    return "=" * size


# --- the workloads -------------------------------------------------------------

def _encoding(model):
    import tiktoken
    return tiktoken.get_encoding(ENCODING_OF[model])


def _texts_workload(name, texts, model):
    encoding = _encoding(model)
    repeat = itertools.repeat
    tokens = [len(encoding.encode(t)) for t in texts]
    return Workload(name, "count_tokens", (texts, repeat(model)), "count_tokens_encoded",
                    tokenizer=True, floor_columns=(texts, repeat(encoding.encode)),
                    floor_counts=True, group="tokens",
                    extra={"model": model, "encoding": encoding.name, "inputs": len(texts),
                           "chars_per_call": round(statistics.mean(map(len, texts)), 1),
                           "tokens_per_call": round(statistics.mean(tokens), 1)})


def _messages_workload(name, messages, model):
    encoding = _encoding(model)
    repeat = itertools.repeat
    roles = itertools.cycle(["user", "assistant"])
    conversations = [[{"role": next(roles), "content": m} for m in messages[i:i + CONVERSATION]]
                     for i in range(0, len(messages) - CONVERSATION + 1, CONVERSATION)]
    return Workload(name, "count_messages_tokens", (conversations, repeat(model)),
                    "count_messages_tokens_encoded", tokenizer=True,
                    floor_columns=(conversations, repeat(encoding.encode)), floor_counts=True,
                    group="tokens",
                    extra={"model": model, "encoding": encoding.name,
                           "inputs": len(conversations), "messages_per_call": CONVERSATION})


def chat_texts():
    return texts_of_length([one_line(e) for e in english_entries()], 30, 80, CHAT_TEXTS, "chat")


def english_documents():
    return texts_of_length(english_entries(), 4_000, 6_000, DOCUMENTS, "documents")


def token_workloads(reasons):
    """[(name, factory, reason to skip or None)] of the tokens/ rows.

    reasons: {encoding name: why it cannot be loaded, or None}.
    """
    out = []

    def add(label, model, make):
        name = f"tokens/{label}"
        out.append((name, lambda: make(name), reasons[ENCODING_OF[model]]))

    def texts(entries, low, high, count, model, seed):
        return lambda name: _texts_workload(
            name, texts_of_length(entries(), low, high, count, seed), model)

    add("English chat 30-80 chars, gpt-4o", MODEL,
        lambda name: _texts_workload(name, chat_texts(), MODEL))
    add("English 400-600 chars, gpt-4o", MODEL,
        texts(english_entries, 400, 600, PARAGRAPHS, MODEL, "English"))
    add("English 4,000-6,000 chars, gpt-4o", MODEL,
        lambda name: _texts_workload(name, english_documents(), MODEL))
    add("English 400-600 chars, gpt-4 (cl100k_base)", CL100K_MODEL,
        texts(english_entries, 400, 600, PARAGRAPHS, CL100K_MODEL, "English"))
    add("Portuguese 400-600 chars, gpt-4o", MODEL,
        texts(portuguese_entries, 400, 600, PARAGRAPHS, MODEL, "Portuguese"))
    add("Russian 400-600 chars, gpt-4o", MODEL,
        texts(russian_entries, 400, 600, PARAGRAPHS, MODEL, "Russian"))
    add("Chinese 100-600 chars, gpt-4o", MODEL,
        texts(chinese_entries, 100, 600, PARAGRAPHS, MODEL, "Chinese"))
    add(f"stdlib .py, {SOURCE_CHUNK:,}-char chunks, gpt-4o", MODEL,
        lambda name: _texts_workload(name, stdlib_chunks(CHUNKS), MODEL))
    add("English chat, unknown model (cl100k_base)", UNKNOWN_MODEL,
        lambda name: _texts_workload(name, chat_texts(), UNKNOWN_MODEL))
    add(f"messages: {CONVERSATION} English chat messages/call, gpt-4o", MODEL,
        lambda name: _messages_workload(name, chat_texts(), MODEL))
    for label in pathological_runs():
        add(f"{label}, gpt-4o", MODEL,
            lambda name, label=label: _texts_workload(name, [pathological_runs()[label]],
                                                      MODEL))
    markup = {
        "chat message with a rule of 80 '-'": rule_messages,
        "markdown tables": markdown_tables,
        "a line between banners of 300 '#'": banners,
        **{label: lambda text=text: [text] for label, text in single_symbol_texts().items()},
        "ASCII art (Debian's ascii-art fortunes)": art_entries,
        "English entries and the ASCII art": entries_with_art,
        "English 4,000-6,000 chars and an ASCII-art entry": documents_with_art,
        **{f"scale: a run of '=' of {size:,} bytes": lambda size=size: [scale_run(size)]
           for size in SCALE_SIZES},
    }
    for label, make_texts in markup.items():
        add(f"{label}, gpt-4o", MODEL,
            lambda name, make_texts=make_texts: _texts_workload(name, make_texts(), MODEL))
    return out


# --- threads -------------------------------------------------------------------

THREADS = 8
THREAD_ROUNDS = 11
THREAD_WORK_S = 0.03      # one thread's share of a sample: about this long
THREADS_NAME = f"tokens/threads: {THREADS} against 1, English 4,000-6,000, gpt-4o"


def thread_scaling(native, rounds=THREAD_ROUNDS):
    """Aggregate throughput of THREADS threads over one, for native count_tokens
    and for tiktoken's encode, on the English documents; rounds interleaved."""
    texts = english_documents()
    encode = _encoding(MODEL).encode
    sides = {"native count_tokens": (native.count_tokens, (texts, itertools.repeat(MODEL))),
             "tiktoken encode": (encode, (texts,))}
    crew = Crew(THREADS)
    try:
        reps = {}
        for side, (f, columns) in sides.items():
            crew.wall_ns(f, columns, 2, THREADS)  # warms every thread of the crew
            one = crew.wall_ns(f, columns, 1, 1)
            reps[side] = max(1, round(THREAD_WORK_S * 1e9 / max(one, 1)))
        samples = {side: {"1": [], str(THREADS): []} for side in sides}
        names = list(sides)
        for r in range(rounds):
            for side in names[r % 2:] + names[:r % 2]:
                f, columns = sides[side]
                counts = (1, THREADS) if r % 2 == 0 else (THREADS, 1)
                for n in counts:
                    # an untimed pass of the same kind first: a sample right
                    # after one of the other kind runs slower for a while
                    crew.wall_ns(f, columns, 1, n)
                    calls = reps[side] * len(texts) * n
                    samples[side][str(n)].append(crew.wall_ns(f, columns, reps[side], n) / calls)
    finally:
        crew.close()
    out = {"workload": THREADS_NAME, "threads": THREADS, "rounds": rounds,
           "texts": len(texts), "chars_per_text": round(statistics.mean(map(len, texts)), 1),
           "sides": {}}
    for side, by_count in samples.items():
        one, many = by_count["1"], by_count[str(THREADS)]
        ratios = [a / b for a, b in zip(one, many)]
        out["sides"][side] = {
            "ns_per_text_1_thread": round(statistics.median(one), 1),
            f"ns_per_text_{THREADS}_threads": round(statistics.median(many), 1),
            "aggregate_ratio": round(statistics.median(ratios), 3),
            "aggregate_ratio_rounds": [round(x, 3) for x in ratios],
        }
    return out


def print_threads(result):
    print(f"\n{result['workload']} ({result['texts']} texts of "
          f"{result['chars_per_text']:,.0f} chars on average, {result['rounds']} rounds)")
    for side, s in result["sides"].items():
        many = s[f"ns_per_text_{result['threads']}_threads"]
        print(f"  {side:20} 1 thread {s['ns_per_text_1_thread'] / 1e3:8,.1f} µs/text, "
              f"{result['threads']} threads {many / 1e3:8,.1f} µs/text of wall time: "
              f"aggregate {s['aggregate_ratio']:.2f}x", flush=True)
