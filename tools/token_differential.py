"""count_tokens against tiktoken's own count, over every code point and much text.

    make differential         (after tools/differential.py)
    .venv/python3.10/bin/python tools/token_differential.py [--quick] [--seed N] [--json FILE]

For each input and model -- "gpt-4o" (o200k_base), "gpt-4" (cl100k_base) and
"no-such-model-xyz" (tiktoken does not know it: the cl100k_base fallback) --
count_tokens(text, model) must equal len(enc.encode(text)) of tiktoken's own
encoder, or raise an exception of the same type with the same message.
Inputs (tests/token_inputs.py makes them):

* every code point but the surrogates, each alone (one text per code point,
  for gpt-4o and gpt-4) and in contexts -- after and before letters, digits,
  an apostrophe, spaces and newlines -- batched into texts of 256 code points;
* every surrogate, alone, in spelt-out pairs and in contexts;
* every word of Debian's word lists (wamerican, wbrazilian), alone and in
  lines of 64; every entry of every fortune file of fortunes, fortunes-br,
  fortunes-ru and fortunes-zh, and each file whole;
* random text over many scripts with the characters that the split patterns
  treat specially (every whitespace character, apostrophes and
  contractions, digits of many scripts, CR/LF/slash mixes, special-token
  markers and near-misses, lone surrogates), from a fixed seed;
* long pathological runs (100,000 "a", "ab" runs, CJK without spaces,
  20,000 spaces, whitespace mixes, digits, apostrophes, combining marks);
* long pieces of every shape: runs of one character (ASCII, Latin-1, box
  drawing, CJK, astral) at every length up to 300 and up to 10^6, runs of
  short sequences, random punctuation strings of 10 to 10^6 bytes,
  box-drawing lines and boxes, and lines of signs mixed with spaces and
  newlines;
* texts of 1,100,000 code points made of one short piece (CR LF, a
  contraction, a letter and its mark, digits, an astral character...) at
  every shift, so that such a piece straddles any position where a count
  that cuts long texts into parts might cut;
* every model name that tiktoken maps to the two encodings, one per prefix,
  and names that it does not know, on a few texts.

A mismatching text is shrunk to a short reproducer, printed with both
outcomes.  The run ends with a line per group: inputs, mismatches, seconds;
the exit status is 1 when any input disagrees.  Without tiktoken or its
encodings (tests/tiktoken_cache.py says why) the run is skipped, status 0.
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import corpora  # noqa: E402  (tests/corpora.py)
import tiktoken_cache  # noqa: E402  (tests/tiktoken_cache.py)
import token_inputs as inputs  # noqa: E402  (tests/token_inputs.py)

tiktoken_cache.configure()

from norquill.utils import text as native  # noqa: E402

#: Reproducers shrunk and printed per group, at most.
SHOWN = 5


def short(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text):,} chars)"


class Group:
    def __init__(self, name):
        self.name, self.inputs, self.mismatches = name, 0, 0
        self.reproducers, self.started, self.seconds = [], time.perf_counter(), 0.0

    def done(self):
        self.seconds = time.perf_counter() - self.started
        print(f"  {self.name}: {self.inputs:,} inputs, {self.mismatches:,} mismatches, "
              f"{self.seconds:.1f} s", flush=True)


class Run:
    def __init__(self, tiktoken):
        self.tiktoken, self.count_tokens = tiktoken, native.count_tokens
        self.groups = []

    def group(self, name):
        self.groups.append(Group(name))
        return self.groups[-1]

    def check(self, group, text, models=inputs.MODEL_NAMES):
        for model in models:
            group.inputs += 1
            if inputs.mismatch(self.count_tokens, self.tiktoken, text, model) is None:
                continue
            group.mismatches += 1
            if len(group.reproducers) < SHOWN:
                def differs(candidate, model=model):
                    return inputs.mismatch(self.count_tokens, self.tiktoken,
                                           candidate, model) is not None
                small = inputs.shrink(text, differs)
                got, want = inputs.mismatch(self.count_tokens, self.tiktoken, small, model)
                group.reproducers.append((model, len(text), small, got, want))


def run_code_points(run, quick):
    points = inputs.code_points(step=37 if quick else 1)
    group = run.group("code points alone")
    for c in points:
        run.check(group, chr(c), inputs.MODEL_NAMES[:2])
    for _, text in inputs.sweep(points, inputs.CONTEXTS[:1]):
        run.check(group, text, inputs.MODEL_NAMES[2:])
    group.done()
    group = run.group("code points in contexts")
    for _, text in inputs.sweep(points, inputs.CONTEXTS):
        run.check(group, text, inputs.MODEL_NAMES[:2])
    group.done()
    group = run.group("surrogates")
    for text in inputs.surrogate_texts(inputs.SURROGATES[::7] if quick else inputs.SURROGATES):
        run.check(group, text)
    group.done()


def run_words(run, quick, notes):
    group = run.group("word lists")
    for name, (path, _) in corpora.WORD_LISTS.items():
        note = corpora.missing_note(corpora.WORD_LISTS, name)
        if note is not None:
            notes.append(f"skipped {name}: {note}")
            continue
        words = corpora.lines_of(corpora.read_text(path))
        if quick:
            words = words[::50]
        for word in words:
            run.check(group, word)
        for start in range(0, len(words), 64):
            line = words[start:start + 64]
            run.check(group, " ".join(line))
            run.check(group, "\n".join(line))
    group.done()


def run_fortunes(run, quick, notes):
    group = run.group("fortunes")
    for package in inputs.FORTUNE_PACKAGES:
        paths = inputs.fortune_files(package)
        if paths is None:
            notes.append(f"skipped the fortunes of {package}: the package is not installed "
                         "(`make corpora` installs it)")
            continue
        if quick:
            paths = paths[::8]
        for path in paths:
            text = corpora.read_text(path)
            entries = corpora.entries_of(text)
            for entry in entries[::10] if quick else entries:
                run.check(group, entry)
            run.check(group, text)
    group.done()


def run_random(run, count, seed):
    group = run.group(f"random text (seed {seed})")
    for text in inputs.random_texts(seed, count):
        run.check(group, text)
    group.done()


def run_pathological(run, quick):
    group = run.group("pathological runs")
    for _, text in inputs.pathological(scale=0.2 if quick else 1.0):
        run.check(group, text)
    group.done()


def run_periodic(run, quick):
    group = run.group("periodic long texts")
    for _, text in inputs.periodic(100_000 if quick else 1_100_000):
        run.check(group, text, inputs.MODEL_NAMES[:2])
    group.done()


def run_long_pieces(run, quick):
    group = run.group("long pieces")
    for _, text in inputs.long_pieces(quick):
        run.check(group, text)
    group.done()


def run_model_names(run):
    group = run.group("model names")
    texts = ["hello world", "Automóveis e carros? It's 12345", "日本語 \r\n  x",
             "a <|endoftext|> b", "\ud800"]
    for model in inputs.model_names(run.tiktoken):
        for text in texts:
            run.check(group, text, (model,))
    group.done()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a sample: every 37th code point, every 50th word, "
                             "a few fortune files, 5,000 random texts, shorter texts")
    parser.add_argument("--random", type=int, default=100_000,
                        help="random texts (default 100,000)")
    parser.add_argument("--seed", type=int, default=20261225)
    parser.add_argument("--json", default=None, help="write the figures to this file")
    args = parser.parse_args()
    if args.quick:
        args.random = min(args.random, 5_000)

    reason = tiktoken_cache.unavailable()
    if reason is None and not native.__dict__.get("_HAS_TIKTOKEN"):
        reason = "the module was imported without tiktoken"
    if reason is not None:
        print(f"token differential skipped: {reason}")
        return 0
    import tiktoken
    if native.tiktoken is not tiktoken:
        print("token differential skipped: the module's tiktoken is not the package")
        return 0

    started = time.perf_counter()
    run, notes = Run(tiktoken), []
    print(f"token differential (tiktoken {tiktoken.__version__}, models "
          f"{', '.join(inputs.MODEL_NAMES)}):", flush=True)
    run_code_points(run, args.quick)
    run_words(run, args.quick, notes)
    run_fortunes(run, args.quick, notes)
    run_random(run, args.random, args.seed)
    run_pathological(run, args.quick)
    run_periodic(run, args.quick)
    run_long_pieces(run, args.quick)
    run_model_names(run)
    elapsed = time.perf_counter() - started

    print()
    print(f"{'group':<34}{'inputs':>12}{'mismatches':>12}{'seconds':>10}")
    for g in run.groups:
        print(f"{g.name:<34}{g.inputs:>12,}{g.mismatches:>12,}{g.seconds:>10.1f}")
    total = sum(g.inputs for g in run.groups)
    wrong = sum(g.mismatches for g in run.groups)
    print(f"{'all':<34}{total:>12,}{wrong:>12,}{elapsed:>10.1f}")
    for note in notes:
        print("note: " + note)
    for g in run.groups:
        for model, length, small, got, want in g.reproducers:
            print(f"MISMATCH {g.name}, model {model!r}, a text of {length:,} code points, "
                  f"shrunk to:\n  count_tokens({short(small)}, {model!r})\n"
                  f"  module   {short(got)}\n  tiktoken {short(want)}")
    print(f"token differential: {total:,} inputs compared, {wrong:,} mismatches, "
          f"{elapsed:.0f} s (Python {sys.version.split()[0]})")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"groups": {g.name: {"inputs": g.inputs, "mismatches": g.mismatches,
                                           "seconds": round(g.seconds, 1)} for g in run.groups},
                       "notes": notes, "elapsed_s": round(elapsed, 1),
                       "python": sys.version.split()[0]}, f, indent=2)
            f.write("\n")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
