"""The character classes of the native tokenizer's pre-tokenizer, as a C++ header.

    make install-test                                   # a venv with tiktoken, so regex
    .venv/python3.10/bin/python tools/gen_token_classes.py            # writes the header
    .venv/python3.10/bin/python tools/gen_token_classes.py --verify   # checks it, exit 1 on a fault

Options: ``--header FILE`` writes or checks another file than
src/norquill/utils/tokens/token_classes.h; ``--scratch DIR`` is the folder of the
unicodedata2 venvs; ``--verify --no-regenerate`` makes only the checks
against the running interpreter.  Generating needs python3.12 and python3.13,
``regex`` in the interpreter that runs it, and, the first time, pip access to
PyPI for the unicodedata2 venvs (made with python3.13).

The pre-tokenizer of cl100k_base and o200k_base needs, for every code point,
the classes that tiktoken's patterns name: the letter categories Lu, Ll, Lt,
Lm and Lo, any mark (M*), any number (N*), and ``\\s``, which in tiktoken's
regex engine is Unicode's White_Space property (not ``str.isspace()``: that
also takes U+001C..U+001F).  The header holds one byte per code point
(``kind | white_space``, or ``unproven``) in a two-level table, and the code
points that match each ASCII letter case-insensitively under simple case
folding (the ``(?i:'s|'t|'re|'ve|'m|'ll|'d)`` of the patterns).

A code point is *proven* when every source below gives it the same kind and
none calls it a surrogate or unassigned; every other code point is marked
``unproven`` (with kind 0), and the counter must not decide it natively.
The sources:

* ``unicodedata`` of python3.12 and 3.13 (Unicode 15.0 and 15.1), each run
  as a subprocess; they are found as the Makefile finds an interpreter
  (pyenv by number, then PATH).  The oldest Unicode of a supported tiktoken
  build is 15.0 (``UNICODE_FLOOR``): tiktoken 0.7, the oldest the package
  accepts, compiles its core against ``regex`` 1.8.3 or later, and ``regex``
  has carried Unicode 15.0 since 1.7.0.  The interpreters' own Unicode
  plays no part in what tiktoken's core matches, so python3.10 and 3.11
  (Unicode 13.0 and 14.0) are not sources;
* ``unicodedata2`` from PyPI, one version per Unicode major release past
  the interpreters' (``UNICODEDATA2_VERSIONS``: 16, 17 and 18), for the
  newer tables of the regex engine in current tiktoken builds.  Each lives in a scratch venv
  of its own under ``--scratch`` (default ``$TMPDIR/norquill-unicodedata2``),
  which generating creates with ``pip`` when it is missing; ``--verify``
  never installs;
* the ``regex`` package (mrab-regex, a dependency of tiktoken) of the
  interpreter that runs this script, asked ``\\p{Lu}`` ... ``\\p{N}``,
  ``\\p{Cn}``, ``\\p{Cs}``, ``\\p{White_Space}``, ``\\s`` and ``(?i)x`` of
  every code point (by ``finditer`` over one string of all of them, which
  matches one code point at a time just as ``fullmatch`` of each would).

White_Space is ``WHITE_SPACE`` below: its code points have been stable since
Unicode 6.3.  ``unicodedata`` cannot tell it; ``regex``'s ``\\p{White_Space}``
can: where it differs from the table, the code point is unproven and listed
in the header.  Whether ``regex``'s ``\\s`` is its ``\\p{White_Space}`` is
noted in the header as well (it was, for every code point, when written).

Simple case folding is what Python can tell of it: the simple folding of a
code point is its ``str.casefold()`` when that is one character (full and
simple folding differ only where the full one lengthens the text), else its
``str.lower()`` when that is one character, else the code point itself.
Every interpreter's str methods must give the same classes, or generating
stops.  ``regex``'s ``(?i)`` (without FULLCASE) must match at least those; what
it matches beyond them is noted in the header and left out (it matches
U+0130 for ``i``, which simple case folding does not relate to it).

Generating with the same sources writes the same header byte for byte; it
records each source's version, never a path or a date.  ``--verify`` parses
the committed header and checks it against the running interpreter's
``unicodedata`` and, when importable, its ``regex``: every proven code point
has the kind of this interpreter's category and the table's White_Space bit,
and the fold classes are this interpreter's.  An interpreter whose Unicode
is older than ``UNICODE_FLOOR`` leaves unassigned some code points that the
header proves; those are skipped there, and every other one is checked.  When every source that the
header names is at hand (same Unicode versions; the same ``regex``, or
another release of it with the same Unicode version standing in), it also
generates the header again and compares the two; otherwise it says
which source is missing and skips that part.
"""

import argparse
import concurrent.futures
import copy
import functools
import inspect
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join(ROOT, "src", "norquill", "utils", "tokens", "token_classes.h")

CODE_POINTS = 0x110000
BLOCK = 256

#: The interpreters whose unicodedata goes in, by version number: those of
#: Unicode UNICODE_FLOOR and later.
PYTHONS = ("3.12", "3.13")
#: The oldest Unicode version of the regex engine of a supported tiktoken build.
UNICODE_FLOOR = (15, 0)
#: unicodedata2 releases (one per Unicode major version after 15.1), and the
#: interpreter their scratch venvs are made with.
UNICODEDATA2_VERSIONS = ("16.0.0", "17.0.1", "18.0.0")
SCRATCH_PYTHON = "3.13"

#: Unicode's White_Space property, stable since Unicode 6.3 (when U+180E left it).
WHITE_SPACE = (
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
)

# The bytes of the table (the header's enum).
OTHER, LU, LL, LT, LM, LO, MARK, NUMBER = range(8)
KIND_MASK, WHITE_SPACE_BIT, UNPROVEN = 7, 8, 128
KIND_NAMES = ("other", "Lu", "Ll", "Lt", "Lm", "Lo", "M", "N")

#: General categories, in the order of the bytes that a dump sends.
CATEGORIES = ("Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No",
              "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So",
              "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Cn")

#: A code point's kind, or NOT_A_KIND where it is a surrogate or unassigned.
NOT_A_KIND = 0xFF

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def kind_of_category(category):
    letters = {"Lu": LU, "Ll": LL, "Lt": LT, "Lm": LM, "Lo": LO}
    if category in ("Cn", "Cs"):
        return NOT_A_KIND
    return letters.get(category) or {"M": MARK, "N": NUMBER}.get(category[0], OTHER)


#: bytes.translate tables: UNASSIGNED, kind -> 1 where NOT_A_KIND, else 0;
#: KIND_OF_INDEX, category index of a dump -> kind or NOT_A_KIND.
UNASSIGNED = bytes(i == NOT_A_KIND for i in range(256))
KIND_OF_INDEX = bytes(kind_of_category(CATEGORIES[i]) if i < len(CATEGORIES) else NOT_A_KIND
                      for i in range(256))

# Run in each source's interpreter: the Unicode version, the fold classes of
# the ASCII letters (str methods: only for the interpreter's own unicodedata),
# then one category byte per code point.
def simple_fold(ch):
    """Simple case folding of one character, as far as str can tell it."""
    for mapped in (ch.casefold(), ch.lower()):
        if len(mapped) == 1:
            return mapped
    return ch


def ascii_fold_classes():
    """{letter: code points whose simple_fold is that ASCII letter}, for the
    str methods of the running interpreter. Only a code point whose casefold()
    is a letter, or more than one character, can fold to one."""
    letters = set("abcdefghijklmnopqrstuvwxyz")
    folded = list(map(str.casefold, map(chr, range(0x110000))))
    candidates = [c for c, f in enumerate(folded) if f in letters or len(f) > 1]
    classes = {letter: [] for letter in sorted(letters)}
    for c in candidates:
        f = simple_fold(chr(c))
        if f in letters:
            classes[f].append(c)
    return classes


DUMP = inspect.getsource(simple_fold) + inspect.getsource(ascii_fold_classes) + r'''
import json, sys
name = sys.argv[1]
ucd = __import__(name)
cats = %r
index = {c: i for i, c in enumerate(cats)}
# str methods follow the interpreter's own unicodedata only
folds = ascii_fold_classes() if name == "unicodedata" else {}
head = {"unicode": ucd.unidata_version, "folds": folds}
out = sys.stdout.buffer
out.write(json.dumps(head, sort_keys=True).encode() + b"\n")
category = ucd.category
out.write(bytes(map(index.__getitem__, map(category, map(chr, range(0x110000))))))
''' % (CATEGORIES,)


class Source:
    """One source's answer: kind per code point (NOT_A_KIND where it says
    surrogate or unassigned), and, where it can tell, White_Space and folds."""

    def __init__(self, label, unicode, kinds, white_space=None, folds=None, ignorecase=None,
                 notes=()):
        self.label = label
        self.unicode = unicode
        self.kinds = kinds
        self.white_space = white_space
        self.folds = folds              # str methods' simple case folding
        self.ignorecase = ignorecase    # what regex's (?i)x matches
        self.notes = list(notes)


# --- finding the sources -----------------------------------------------------

def find_python(number):
    """The interpreter of a version number, as the Makefile finds it, or None."""
    name = "python" + number
    env = dict(os.environ, PYENV_VERSION=number)
    if shutil.which("pyenv"):
        found = subprocess.run(["pyenv", "which", name], env=env, capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.strip():
            return found.stdout.strip()
    exe = shutil.which(name)
    if exe is None:
        return None
    found = subprocess.run([exe, "-c", "import sys; print(sys.executable)"], env=env,
                           capture_output=True, text=True)
    return found.stdout.strip() if found.returncode == 0 else None


def scratch_python(scratch, version):
    return os.path.join(scratch, "unicodedata2-" + version, "bin", "python")


def make_scratch_venv(scratch, version):
    """A venv with unicodedata2==version under scratch, made when missing."""
    exe = scratch_python(scratch, version)
    if os.path.exists(exe):
        return exe
    base = find_python(SCRATCH_PYTHON)
    if base is None:
        sys.exit(f"python{SCRATCH_PYTHON} not found: it makes the unicodedata2 venvs")
    venv = os.path.dirname(os.path.dirname(exe))
    subprocess.run([base, "-m", "venv", venv], check=True)
    subprocess.run([exe, "-m", "pip", "install", "--quiet", "unicodedata2==" + version], check=True)
    return exe


def dump(exe, module, label):
    """The Source of one interpreter's module (unicodedata or unicodedata2)."""
    run = subprocess.run([exe, "-c", DUMP, module], capture_output=True,
                         env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    if run.returncode != 0:
        raise RuntimeError(f"{label}: {run.stderr.decode(errors='replace').strip()}")
    newline = run.stdout.index(b"\n")
    head = json.loads(run.stdout[:newline])
    cats = run.stdout[newline + 1:]
    if len(cats) != CODE_POINTS:
        raise RuntimeError(f"{label}: {len(cats)} categories, not {CODE_POINTS}")
    folds = {k: tuple(v) for k, v in head["folds"].items()} or None
    return Source(label, head["unicode"], cats.translate(KIND_OF_INDEX), folds=folds)


@functools.lru_cache(maxsize=None)
def regex_source():
    """The Source of the regex package of this interpreter, or None."""
    try:
        import regex
    except ImportError:
        return None
    everything = "".join(map(chr, range(CODE_POINTS)))

    def members(pattern):
        return [m.start() for m in regex.finditer(pattern, everything)]

    kinds = bytearray(CODE_POINTS)
    seen = bytearray(CODE_POINTS)
    for kind, pattern in ((LU, r"\p{Lu}"), (LL, r"\p{Ll}"), (LT, r"\p{Lt}"), (LM, r"\p{Lm}"),
                          (LO, r"\p{Lo}"), (MARK, r"\p{M}"), (NUMBER, r"\p{N}"),
                          (NOT_A_KIND, r"\p{Cn}"), (NOT_A_KIND, r"\p{Cs}")):
        for c in members(pattern):
            if seen[c]:
                raise RuntimeError(f"regex puts U+{c:04X} in two classes")
            seen[c] = 1
            kinds[c] = kind
    white_space = tuple(members(r"\p{White_Space}"))
    notes = []
    backslash_s = tuple(members(r"\s"))
    if backslash_s != white_space:
        notes.append(r"regex's \s differs from its \p{White_Space} at "
                     + ", ".join(f"U+{c:04X}" for c in sorted(set(backslash_s) ^ set(white_space))))
    else:
        notes.append(r"regex's \s is its \p{White_Space}")
    ignorecase = {letter: tuple(members("(?i)" + letter)) for letter in LETTERS}
    label = f"regex {regex.__version__}"
    return Source(label, None, bytes(kinds), white_space=white_space, ignorecase=ignorecase,
                  notes=notes)


def gather(scratch, install, rx=False):
    """Every source, in a fixed order; missing ones as (label, why)."""
    jobs, missing = [], []
    for number in PYTHONS:
        exe = find_python(number)
        if exe is None:
            missing.append((f"unicodedata of python{number}", f"python{number} not found"))
        else:
            jobs.append((exe, "unicodedata", f"unicodedata of python{number}"))
    for version in UNICODEDATA2_VERSIONS:
        exe = make_scratch_venv(scratch, version) if install else scratch_python(scratch, version)
        if os.path.exists(exe):
            jobs.append((exe, "unicodedata2", f"unicodedata2 {version}"))
        else:
            missing.append((f"unicodedata2 {version}", f"no venv at {os.path.dirname(os.path.dirname(exe))}"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(dump, *job) for job in jobs]
        sources = [f.result() for f in futures]
    if rx is False:
        rx = regex_source()
    if rx is None:
        missing.append(("regex", f"not importable in {sys.executable}"))
    else:
        # regex names no Unicode version: say which source its assigned set matches.
        same = [s.unicode for s in sources
                if s.kinds.translate(UNASSIGNED) == rx.kinds.translate(UNASSIGNED)]
        rx.unicode = same[0] if same else "unknown"
        sources.append(rx)
    return sources, missing


# --- the table ---------------------------------------------------------------

def combine(sources):
    """The table's bytes, and what made code points unproven."""
    merged = bytearray(sources[0].kinds)
    changed = {}   # code point -> kinds of the sources, where two assigned ones differ
    for other in sources[1:]:
        for start in range(0, CODE_POINTS, BLOCK):
            if merged[start:start + BLOCK] == other.kinds[start:start + BLOCK]:
                continue
            for c in range(start, start + BLOCK):
                if merged[c] != other.kinds[c]:
                    merged[c] = NOT_A_KIND
    for start in range(0, CODE_POINTS, BLOCK):
        kinds_here = {s.kinds[start:start + BLOCK] for s in sources}
        if len(kinds_here) == 1:
            continue
        for c in range(start, start + BLOCK):
            assigned = {s.kinds[c] for s in sources if s.kinds[c] != NOT_A_KIND}
            if len(assigned) > 1:
                changed[c] = [s.kinds[c] for s in sources]
    white = set(WHITE_SPACE)
    ws_faults = []
    for s in sources:
        if s.white_space is not None and set(s.white_space) != white:
            for c in sorted(set(s.white_space) ^ white):
                ws_faults.append(f"{s.label}: White_Space of U+{c:04X} is {c in s.white_space}")
                merged[c] = NOT_A_KIND
    table = bytearray(merged.replace(bytes([NOT_A_KIND]), bytes([UNPROVEN])))
    for c in WHITE_SPACE:
        if table[c] != UNPROVEN:
            assert table[c] == OTHER, f"U+{c:04X} is white space of kind {table[c]}"
            table[c] |= WHITE_SPACE_BIT
    return bytes(table), changed, ws_faults


def fold_classes(sources):
    """{letter: code points} from the interpreters' str methods, which must
    agree; regex's (?i) beside them, its differences as notes."""
    answers = [(s.label, s.folds) for s in sources if s.folds is not None]
    first_label, first = answers[0]
    for label, folds in answers[1:]:
        for letter in LETTERS:
            if tuple(folds.get(letter, ())) != tuple(first.get(letter, ())):
                sys.exit(f"fold class of {letter!r}: {first_label} has {first.get(letter)}, "
                         f"{label} has {folds.get(letter)}")
    classes = {letter: tuple(first.get(letter, ())) for letter in LETTERS}
    notes = []
    for s in sources:
        if s.ignorecase is not None:
            notes += fold_differences(s, classes)
    return classes, [label.removeprefix("unicodedata of ") for label, _ in answers], notes


def fold_differences(rx, classes):
    """What regex's (?i) matches beyond simple case folding (a code point
    that it misses is a fault: sys.exit)."""
    notes = []
    for letter in LETTERS:
        extra = sorted(set(rx.ignorecase[letter]) - set(classes[letter]))
        lacking = sorted(set(classes[letter]) - set(rx.ignorecase[letter]))
        if lacking:
            sys.exit(f"{rx.label}: (?i){letter} misses " + ", ".join(f"U+{c:04X}" for c in lacking))
        if extra:
            notes.append(f"{rx.label}: (?i){letter} also matches "
                         + ", ".join(f"U+{c:04X}" for c in extra)
                         + " (not simple case folding: left out)")
    return notes


def split_blocks(table):
    blocks, index, stage1 = [], {}, []
    for start in range(0, CODE_POINTS, BLOCK):
        block = table[start:start + BLOCK]
        if block not in index:
            index[block] = len(blocks)
            blocks.append(block)
        stage1.append(index[block])
    return stage1, blocks


# --- the header --------------------------------------------------------------

def render(table, changed, ws_faults, sources, fold_labels, folds, fold_notes):
    stage1, blocks = split_blocks(table)
    stage1_type = "uint8_t" if len(blocks) <= 256 else "uint16_t"
    proven = sum(1 for b in table if b != UNPROVEN)
    surrogates = 0xE000 - 0xD800
    per_kind = [0] * 8
    for b in table:
        if b != UNPROVEN:
            per_kind[b & KIND_MASK] += 1
    non_ascii = sorted((c, letter) for letter, cps in folds.items() for c in cps if c >= 0x80)

    out = []
    w = out.append

    def paragraph(text, indent="// "):
        out.extend(textwrap.wrap(text, 79, initial_indent=indent, subsequent_indent=indent,
                                 break_on_hyphens=False))
    w("// Generated by tools/gen_token_classes.py from Unicode data; do not edit, run it again.")
    w("//")
    w("// The character classes of tiktoken's pre-tokenizer patterns (cl100k_base,")
    w("// o200k_base) for every code point, one byte each: the kind (general")
    w("// category group) | white_space (Unicode's White_Space, what \\s matches in")
    w("// tiktoken's regex engine), or unproven. A code point is proven where every")
    w("// source below gives it the same kind and none calls it a surrogate or")
    w("// unassigned: the native counter decides only those, for whichever of these")
    w("// Unicode versions the regex engine of the running tiktoken has.")
    w("//")
    w("// Sources (Unicode version):")
    for s in sources:
        w(f"//   {s.label} ({s.unicode})")
    if any(s.ignorecase is not None for s in sources):
        paragraph("regex names no Unicode version: its is that of the source whose assigned "
                  "code points it has.", indent="//   ")
    for s in sources:
        for note in s.notes:
            paragraph(note, indent="//   ")
    unassigned = CODE_POINTS - proven - surrogates - len(changed) - len(ws_faults)
    paragraph(f"Proven: {proven} of {CODE_POINTS} code points (" + ", ".join(
        f"{name} {n}" for name, n in zip(KIND_NAMES, per_kind)) + f"). Unproven: "
        f"{CODE_POINTS - proven}: {surrogates} surrogates, {unassigned} unassigned in some "
        f"source, {len(changed)} whose kind differs between sources and "
        f"{len(ws_faults)} whose White_Space does" + (":" if changed or ws_faults else "."))
    for c, kinds in sorted(changed.items()):
        w(f"//   U+{c:04X} " + " ".join(KIND_NAMES[k] if k != NOT_A_KIND else "-" for k in kinds))
    for fault in ws_faults:
        w(f"//   {fault}")
    w("//")
    paragraph("Fold classes: simple case folding by the str methods of "
              + ", ".join(fold_labels) + ".")
    for note in fold_notes:
        paragraph(note, indent="//   ")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace nq::token_classes {")
    w("")
    w("enum : uint8_t {")
    w("    other = 0, lu = 1, ll = 2, lt = 3, lm = 4, lo = 5, mark = 6, number = 7,")
    w("    kind_mask = 7, white_space = 8, unproven = 128")
    w("};")
    w("")
    w(f"inline constexpr uint32_t block_size = {BLOCK};")
    w("")
    w("// The block of each 256 code points (cp >> 8).")
    w(f"inline constexpr {stage1_type} stage1[{len(stage1)}] = {{")
    for i in range(0, len(stage1), 24):
        w("    " + ",".join(str(n) for n in stage1[i:i + 24]) + ",")
    w("};")
    w("")
    w(f"// {len(blocks)} distinct blocks of 256 bytes.")
    w(f"inline constexpr uint8_t stage2[{len(blocks)} * block_size] = {{")
    for n, block in enumerate(blocks):
        w(f"    // {n}")
        for i in range(0, BLOCK, 64):
            w("    " + ",".join(str(b) for b in block[i:i + 64]) + ",")
    w("};")
    w("")
    w("// The byte of a code point; cp <= 0x10FFFF.")
    w("constexpr uint8_t of(uint32_t cp) noexcept")
    w("{")
    w("    return stage2[stage1[cp >> 8] * block_size + (cp & (block_size - 1))];")
    w("}")
    w("")
    w("// The code points beyond ASCII that simple case folding makes equal to an")
    w("// ASCII letter (besides the letter's two ASCII cases).")
    w("struct NonAsciiFold {")
    w("    uint32_t cp;")
    w("    char ascii_lower;")
    w("};")
    w("")
    w("inline constexpr NonAsciiFold non_ascii_folds[] = {")
    for c, letter in non_ascii:
        w(f"    {{.cp = 0x{c:04X}, .ascii_lower = '{letter}'}},")
    w("};")
    w("")
    w("// Whether cp matches the letter ascii_lower ('a' to 'z') case-insensitively,")
    w("// as (?i) does under simple case folding.")
    w("constexpr bool folds_to(uint32_t cp, char ascii_lower) noexcept")
    w("{")
    w("    if (ascii_lower < 'a' || ascii_lower > 'z')")
    w("        return false;")
    w("    if (cp < 0x80)")
    w("        return (cp | 0x20) == static_cast<uint32_t>(ascii_lower);")
    w("    for (const NonAsciiFold& fold : non_ascii_folds)")
    w("        if (fold.cp == cp)")
    w("            return fold.ascii_lower == ascii_lower;")
    w("    return false;")
    w("}")
    w("")
    checks = [f"folds_to(0x{c:04X}, '{letter}')" for c, letter in non_ascii]
    checks += ["folds_to('S', 's')", "!folds_to(0x017F, 'k')", "!folds_to('[', '{')",
               "of('A') == lu", "of(' ') == (other | white_space)", "of(0x001C) == other",
               "of(0xD800) == unproven"]
    w("// What the pre-tokenizer relies on, as generated.")
    for check in checks:
        w(f"static_assert({check});")
    w("")
    w("}  // namespace nq::token_classes")
    return "\n".join(out) + "\n"


# --- reading a header back ---------------------------------------------------

def parse_header(text):
    """(table bytes, {letter: code points}, source labels with versions)."""
    def array(name):
        m = re.search(r"inline constexpr uint(?:8|16)_t %s\[[^\]]*\] = \{(.*?)\};" % name, text, re.S)
        body = re.sub(r"//[^\n]*", "", m.group(1))
        return [int(v) for v in body.replace("\n", "").split(",") if v.strip()]

    stage1, stage2 = array("stage1"), array("stage2")
    table = bytearray(CODE_POINTS)
    for block, n in enumerate(stage1):
        table[block * BLOCK:(block + 1) * BLOCK] = bytes(stage2[n * BLOCK:(n + 1) * BLOCK])
    folds = {letter: [c for c in range(0x80) if c | 0x20 == ord(letter)] for letter in LETTERS}
    for c, letter in re.findall(r"\{\.cp = 0x([0-9A-F]+), \.ascii_lower = '(.)'\}", text):
        folds[letter].append(int(c, 16))
    sources = []
    lines = text.split("\n")
    for line in lines[lines.index("// Sources (Unicode version):") + 1:]:
        m = re.fullmatch(r"//   (.+) \((\d+\.\d+\.\d+|unknown)\)", line)
        if m is None:
            break
        sources.append(m.groups())
    return bytes(table), {k: tuple(sorted(v)) for k, v in folds.items()}, sources


def direct_faults(table, folds, kinds_here, label, white_space=None):
    """Where a proven code point of the header disagrees with one source's
    kinds (bytes, NOT_A_KIND where unassigned) or White_Space."""
    faults = []
    white = set(WHITE_SPACE if white_space is None else white_space)
    expected = bytearray(kinds_here)
    for c in WHITE_SPACE:
        if expected[c] != NOT_A_KIND:
            expected[c] |= WHITE_SPACE_BIT
    expected = expected.replace(bytes([NOT_A_KIND]), bytes([UNPROVEN]))
    for start in range(0, CODE_POINTS, BLOCK):
        if table[start:start + BLOCK] == expected[start:start + BLOCK]:
            continue
        for c in range(start, start + BLOCK):
            b = table[c]
            if b == UNPROVEN or b == expected[c]:
                continue
            if b & ~(KIND_MASK | WHITE_SPACE_BIT):
                faults.append(f"U+{c:04X}: byte {b} in the header")
            elif kinds_here[c] != b & KIND_MASK:
                faults.append(f"U+{c:04X}: kind {KIND_NAMES[b & KIND_MASK]} in the header, "
                              f"{category_name(kinds_here[c])} in {label}")
            if bool(b & WHITE_SPACE_BIT) != (c in white):
                faults.append(f"U+{c:04X}: White_Space {bool(b & WHITE_SPACE_BIT)} in the header, "
                              f"{c in white} in {label}")
    return faults


def category_name(kind):
    return "unassigned" if kind == NOT_A_KIND else KIND_NAMES[kind]


@functools.lru_cache(maxsize=None)
def this_interpreter():
    """The kinds of this interpreter's unicodedata and its str methods' folds."""
    import unicodedata
    category = unicodedata.category
    index = {c: i for i, c in enumerate(CATEGORIES)}
    cats = bytes(map(index.__getitem__, map(category, map(chr, range(CODE_POINTS)))))
    return unicodedata.unidata_version, cats.translate(KIND_OF_INDEX), ascii_fold_classes()


def check(text, scratch, regenerate=True):
    """(faults, what was checked and what was skipped) of a header's text."""
    table, folds, recorded = parse_header(text)
    faults, log = [], []
    version, kinds, mine = this_interpreter()
    here = f"unicodedata {version} of this interpreter"
    if tuple(map(int, version.split(".")[:2])) < UNICODE_FLOOR:
        # What it leaves unassigned, the newer Unicode of the regex engines assigns.
        newer = bytes(table[c] if kinds[c] == NOT_A_KIND else UNPROVEN
                      for c in range(CODE_POINTS))
        table_here = bytes(UNPROVEN if n != UNPROVEN else b for b, n in zip(table, newer))
        skipped = sum(1 for b in newer if b != UNPROVEN)
        here += f" (older than Unicode {UNICODE_FLOOR[0]}.{UNICODE_FLOOR[1]}: {skipped} proven code points it leaves unassigned skipped)"
        faults += direct_faults(table_here, folds, kinds, here)
    else:
        faults += direct_faults(table, folds, kinds, here)
    for c in WHITE_SPACE:
        if not chr(c).isspace():
            faults.append(f"U+{c:04X} is White_Space but not str.isspace() here")
    for letter, cps in folds.items():
        if tuple(mine[letter]) != cps:
            faults.append(f"fold class of {letter!r}: header {cps}, str methods here {tuple(mine[letter])}")
    if 0x017F not in folds["s"] or 0x212A not in folds["k"]:
        faults.append("U+017F must fold to 's' and U+212A to 'k'")
    log.append(f"checked against {here}")

    rx = regex_source()
    if rx is None:
        log.append("regex not importable: its check skipped")
    else:
        faults += direct_faults(table, folds, rx.kinds, rx.label, rx.white_space)
        for letter, cps in folds.items():
            if not set(cps) <= set(rx.ignorecase[letter]):
                faults.append(f"fold class of {letter!r}: header {cps}, {rx.label}'s (?i) "
                              f"{rx.ignorecase[letter]}")
        log.append(f"checked against {rx.label}")

    if not regenerate:
        log.append("regeneration skipped: not asked for")
        return faults, log
    sources, missing = gather(scratch, install=False, rx=rx)
    # Another regex release with the Unicode version of the header's stands
    # in for it: its answers must then give the same header.
    for i, s in enumerate(sources):
        for label, version in recorded:
            if (s.ignorecase is not None and label.startswith("regex ") and label != s.label
                    and version == s.unicode):
                log.append(f"{s.label} ({s.unicode}) stands in for the header's {label}")
                sources[i] = copy.copy(s)
                sources[i].label = label
                sources[i].notes = [n.replace(s.label, label) for n in s.notes]
    have = [(s.label, s.unicode) for s in sources]

    def explained(label):
        return any(label == m or label.startswith(m + " ") for m, _ in missing)

    unmatched = [f"{label} ({version})" for label, version in recorded
                 if (label, version) not in have and not explained(label)]
    if missing or unmatched:
        log += [f"regeneration skipped: {label}: {why}" for label, why in missing]
        log += [f"regeneration skipped: the header's {source} is not at hand"
                for source in unmatched]
    elif have != recorded:
        log.append(f"regeneration skipped: the sources are {have}, the header's {recorded}")
    else:
        table2, changed, ws_faults = combine(sources)
        folds2, labels, fold_notes = fold_classes(sources)
        if render(table2, changed, ws_faults, sources, labels, folds2, fold_notes) != text:
            faults.append("the header differs from what its sources generate now")
        log.append(f"regenerated from {len(sources)} sources")
    return faults, log


def verify(header, scratch, regenerate):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    faults, log = check(text, scratch, regenerate)
    for line in log:
        print(line)
    for fault in faults[:50]:
        print("FAULT:", fault)
    if len(faults) > 50:
        print(f"... and {len(faults) - 50} more")
    proven = sum(1 for b in parse_header(text)[0] if b != UNPROVEN)
    print(f"{header}: {proven} proven code points; {len(faults)} faults")
    return 1 if faults else 0


def generate(header, scratch):
    sources, missing = gather(scratch, install=True)
    if missing:
        sys.exit("missing sources: " + "; ".join(f"{label}: {why}" for label, why in missing))
    table, changed, ws_faults = combine(sources)
    folds, labels, fold_notes = fold_classes(sources)
    text = render(table, changed, ws_faults, sources, labels, folds, fold_notes)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(header)))
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(tmp, 0o644)
    os.replace(tmp, header)
    proven = sum(1 for b in table if b != UNPROVEN)
    print(f"{header}: {len(text)} bytes, {proven} proven code points, "
          f"{len(changed)} kind changes, {len(ws_faults)} White_Space differences")
    for s in sources:
        print(f"  {s.label} ({s.unicode})", *s.notes)
    return 0


def default_scratch():
    return os.path.join(tempfile.gettempdir(), "norquill-unicodedata2")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--verify", action="store_true", help="check the committed header")
    parser.add_argument("--header", default=HEADER, help="the header to write or check")
    parser.add_argument("--no-regenerate", action="store_true",
                        help="with --verify: only the checks against this interpreter")
    parser.add_argument("--scratch", default=default_scratch(),
                        help="folder of the unicodedata2 venvs")
    args = parser.parse_args()
    if args.verify:
        return verify(args.header, args.scratch, not args.no_regenerate)
    return generate(args.header, args.scratch)


if __name__ == "__main__":
    sys.exit(main())
