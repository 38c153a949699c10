// The module state's part for the character tables (normalise_chars.h):
// what the steps make of each code point, filled as code points are met.
// Types only.
#pragma once

#include "shared/object.h"

#include <cstdint>

namespace nq {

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

// What the steps make of each code point below 256, for text stored one byte
// per character, when each of them gives exactly one code point below 256 at
// every step (and lower-casing it again changes nothing): a word's key is
// then one table lookup per character.
struct NarrowTables {
    bool space[256];       // its lower case is whitespace: split() cuts there
    bool word[256];        // its lower case is \w: the edges
    Py_UCS1 lowered[256];  // its lower case: the word as split() gives it
    Py_UCS1 key[256];      // lower-cased, decomposed, nonspacing marks dropped
};

// What the tables remember. Every answer comes from str.lower or from the
// genuine unicodedata functions, the interpreter's own tables, so nothing
// ever invalidates an entry.
struct CharTables {
    uint8_t* mark_blocks[0x110000 >> 8];   // per code point: 0 unknown, 1 keep, 2 drop
    uint8_t* trait_blocks[0x110000 >> 8];  // per code point: its traits (normalise_chars.h)
    CharTable lower;                       // str.lower() of the code point alone
    CharTable fold;                        // NFD of the code point, nonspacing marks dropped
    NarrowTables latin1;                   // made from the above; see latin1_tables()
    int8_t latin1_made;                    // 0 not yet, 1 made, -1 some code point does not fit
};

}  // namespace nq
