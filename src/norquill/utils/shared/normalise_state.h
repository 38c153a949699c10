// The module state's part for the normaliser's bodies (normalise.h): what
// was last found to hold for their native steps. Types only.
#pragma once

#include "shared/object.h"
#include "shared/thread_caches_state.h"

#include <cstdint>

namespace nq {

// What normalize_term's native steps rely on, found once per namespace
// version: _EDGE_PUNCTUATION is the pattern compiled at import, unicodedata
// the genuine module with its genuine functions, and reading any of the
// three globals runs nobody's code (silent_globals()).
struct TermGlobals {
    uint64_t version;              // namespace version of the finding; 0: none
    PyObject* unicodedata_dict;    // the genuine module's dict ...
    uint64_t unicodedata_version;  // ... and its version when its functions were checked
    PyObject* irregular_plurals;   // the global, borrowed from the namespace
    // compat::watched_epoch() when the above last held with IRREGULAR_PLURALS
    // the body's unchanged dict (taken before they were looked at); 0: not
    // known, or no such counter.
    uint64_t held_epoch;
};

// The versions at which concept_steps_hold() last held: the namespace's
// (what every global is bound to, normalize_term and the tables included),
// the genuine unicodedata's dict and IRREGULAR_PLURALS'. The same three
// again mean the same answer.
struct ConceptStepsHeld {
    uint64_t namespace_version;  // 0: not known to hold
    uint64_t unicodedata_version;
    uint64_t irregular_plurals_version;
    // compat::watched_epoch() when the three were last seen to hold (taken
    // before they were compared); 0 while they are not known to hold, and
    // where there is no such counter.
    uint64_t watched_epoch;
};

// extract_concepts' copy of the keys of STOP_WORDS, on free-threaded builds
// (normalise_concepts.cpp): every test of a word against the set itself
// takes the set's lock, and eight threads testing one set wait on one
// another at every word. A call confirms the copy once (under that lock for
// a set; a frozenset cannot change), then tests its words against it while
// nothing that could change the set runs on its own thread and no watched
// dict moves. The copy keeps each key's text, where in the set's table the
// key was, and the key itself (in `held`, a tuple): a key the copy holds
// cannot be freed and its address taken by another, so confirming is one
// comparison of addresses per key, the shortest the set's lock is held.
struct StopWordsCopy {
    PyObject* set = nullptr;  // identity only: the set last copied
    Py_ssize_t count = 0;     // its keys, every one an exact str
    Py_ssize_t capacity = 0;  // of the per-key arrays below
    Held held;                // a tuple of the keys, in the order below
    struct Key {
        PyObject* object;    // the key, held by `held`
        Py_ssize_t slot;     // of the set's table
        Py_hash_t hash;      // as the set keeps it
        Py_ssize_t length;   // code points
        Py_ssize_t text_at;  // in `text`: length * kind bytes
        int kind;
    };
    Key* keys = nullptr;
    char* text = nullptr;
    Py_ssize_t text_size = 0, text_capacity = 0;
    // An open-addressed index of the keys by hash (-1: empty), mask + 1
    // entries.
    Py_ssize_t* index = nullptr;
    Py_ssize_t mask = -1;

    StopWordsCopy() noexcept = default;
    StopWordsCopy(const StopWordsCopy&) = delete;
    StopWordsCopy& operator=(const StopWordsCopy&) = delete;
    // Raw memory, freed with no thread state needed (a thread that ends).
    ~StopWordsCopy()
    {
        PyMem_RawFree(keys);
        PyMem_RawFree(text);
        PyMem_RawFree(index);
    }
};

}  // namespace nq
