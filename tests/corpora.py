"""Real text for the differential tests: Debian's word lists and fortunes
(English, Portuguese, Russian and Chinese).

    import corpora
    words = corpora.word_list("brazilian")          # list of str, one per word
    entries = corpora.fortune_entries("fortunes")   # list of str, one per entry

Every loader reads its file once per test session (the results are cached
and must not be mutated) and skips the calling test, with the package to
install, when the file is missing.  ``make corpora`` installs them.
"""

import functools
import os

#: name -> (path, Debian package)
WORD_LISTS = {
    "american-english": ("/usr/share/dict/american-english", "wamerican"),
    "brazilian": ("/usr/share/dict/brazilian", "wbrazilian"),
}
FORTUNES = {
    "fortunes": ("/usr/share/games/fortunes/fortunes", "fortunes"),
    "brasil": ("/usr/share/games/fortunes/brasil", "fortunes-br"),
    # the .u8 names are the UTF-8 files in every release of these packages;
    # Russian quotations, and Tang poems (Chinese, written without spaces)
    "citates": ("/usr/share/games/fortunes/ru/citates.u8", "fortunes-ru"),
    "tang300": ("/usr/share/games/fortunes/tang300.u8", "fortunes-zh"),
}


# --- plain readers, also used by bench/ and tools/ (no pytest needed) ---------

@functools.lru_cache(maxsize=None)
def read_text(path):
    """The file's text: UTF-8 when it decodes as such, else Latin-1."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def lines_of(text):
    """The lines of a word list, a final empty line left out."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def entries_of(text):
    """The entries of a fortune file: the text between lines holding only '%'."""
    entries, current = [], []
    for line in text.split("\n"):
        if line == "%":
            entries.append("\n".join(current))
            current = []
        else:
            current.append(line)
    if any(current):
        entries.append("\n".join(current))
    return entries


def missing_note(table, name):
    """None when the corpus can be read, else why not and how to get it."""
    path, package = table[name]
    if os.access(path, os.R_OK):
        return None
    return f"corpus {path} is not installed (Debian package {package}; " \
           f"`make corpora` installs it)"


# --- for tests: skip the calling test when a corpus is missing ----------------

def _text(table, name):
    note = missing_note(table, name)
    if note is not None:
        import pytest
        pytest.skip(note)
    return read_text(table[name][0])


@functools.lru_cache(maxsize=None)
def _word_list(name):
    return tuple(lines_of(_text(WORD_LISTS, name)))


@functools.lru_cache(maxsize=None)
def _fortune_entries(name):
    return tuple(entries_of(_text(FORTUNES, name)))


def word_list(name):
    """The words of a Debian word list (exactly the lines of the file)."""
    return list(_word_list(name))


def fortune_entries(name):
    """The entries of a fortune file (the text between lines holding only '%')."""
    return list(_fortune_entries(name))


def all_words():
    """The words of every word list, in table order (skips if one is missing)."""
    return [w for name in WORD_LISTS for w in _word_list(name)]


def all_fortune_entries():
    return [e for name in FORTUNES for e in _fortune_entries(name)]
