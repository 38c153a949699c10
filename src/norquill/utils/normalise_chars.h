// Character-level work shared by the normaliser's bodies: the character
// classes of its steps, and per-code-point tables that let steps 1 to 3 of
// normalize_term run character by character.
#pragma once

#include "object.h"

#include <cstdint>

namespace nq {

// \w of a str pattern: the underscore and whatever str.isalnum() accepts.
inline bool is_word(Py_UCS4 ch) noexcept { return ch == '_' || Py_UNICODE_ISALNUM(ch); }

struct Span {
    Py_ssize_t begin, end;
};

// What str.strip() keeps.
inline Span strip_span(int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) noexcept
{
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin)))
        ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1)))
        --end;
    return {begin, end};
}

// What _EDGE_PUNCTUATION.sub("", text) keeps: from the first word character
// to the last one, or nothing when there is none.
inline Span edge_span(int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) noexcept
{
    while (begin < end && !is_word(PyUnicode_READ(kind, data, begin)))
        ++begin;
    while (end > begin && !is_word(PyUnicode_READ(kind, data, end - 1)))
        --end;
    return {begin, end};
}

// Lower-cases the ASCII characters data[span] into a new str (or `text`
// itself when nothing changes).
Ref ascii_lower(PyObject* text, Span span) noexcept;

// str.lower() of an exact str.
Ref lower(PyObject* text) noexcept;

// Whether a code point is a nonspacing mark, as the genuine
// unicodedata.category says. 1 drop, 0 keep, -1 error.
int is_mark(Py_UCS4 ch) noexcept;

// Steps 1 to 3 of normalize_term on a non-ASCII exact str, character by
// character through the tables. An empty Ref with no exception set means
// "take the whole-string path"; with an exception set, the step failed.
// Only for use while the genuine unicodedata functions are trusted.
Ref fold_by_table(PyObject* term) noexcept;

// One code point's entry in a table: what str.lower() makes of it alone, or
// what NFD makes of it once its nonspacing marks are dropped.
struct CharEntry {
    uint8_t state;  // unknown, usable (1 + length), or unusable
    Py_UCS4 chars[7];
};

// Entries in blocks of 256, allocated on first use.
struct CharTable {
    CharEntry* blocks[0x110000 >> 8];

    // The entry of `ch`, or nullptr when no memory was to be had.
    CharEntry* entry(Py_UCS4 ch) noexcept;
};

// What the tables remember. Every answer comes from str.lower or from the
// genuine unicodedata functions, the interpreter's own tables, so nothing
// ever invalidates an entry.
struct CharTables {
    uint8_t* mark_blocks[0x110000 >> 8];  // per code point: 0 unknown, 1 keep, 2 drop
    CharTable lower;                      // str.lower() of the code point alone
    CharTable fold;                       // NFD of the code point, nonspacing marks dropped
};

// The tables' entries one code point at a time, for walkers that do steps 1
// to 3 themselves (the characters are entry->chars[0 .. entry->state - 1]).
// nullptr means the code point cannot be taken alone: U+03A3 for
// lower_entry, a decomposition keeping a combining character that is not a
// nonspacing mark for fold_entry, or no memory for the entry; no exception
// is left set. fold_entry only while the genuine unicodedata functions are
// trusted and state.trusted.combining is known.
const CharEntry* lower_entry(Py_UCS4 ch) noexcept;
const CharEntry* fold_entry(Py_UCS4 ch) noexcept;

}  // namespace nq
