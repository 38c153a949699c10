// What the bodies of normalize_items and extract_concepts share with
// normalize_term.
#pragma once

#include "normalise_chars.h"
#include "object.h"

#include <cstdint>

namespace nq {

// normalize_term(word) through the module global of that name: straight into
// the body when it is the module's own function (its argument check passes
// exactly when `word` is an exact str), through the call protocol otherwise.
Ref call_normalize_term(PyObject* word) noexcept;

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

// normalize_term's steps done natively for `word`, an exact and ready str
// whose strip span (step 1's str.strip()) is `stripped`: false when they
// cannot be (the body must run them its own way); true otherwise, with
// `key` the result or empty with an exception set and `line` the line of
// the failed step (the caller adds normalize_term's traceback entry). Runs
// no Python code, so it needs no recursion guard.
bool native_term_key(PyObject* word, Span stripped, Ref& key, int& line) noexcept;

// Whether the extract_concepts walk may compute a word's key itself: the
// bound normalize_term is the module's own, its globals hold as for
// native_term_key, IRREGULAR_PLURALS is the body's unchanged dict, and the
// character tables can be filled (the genuine unicodedata.combining is
// known). Runs no Python code; in line when nothing has changed since it
// last held (state.h): one comparison on 3.12 and later while no watched
// dict has changed at all, else three version comparisons.
inline bool concept_steps_hold() noexcept;
// The same, looked at afresh; remembers the versions it held at.
bool check_concept_steps() noexcept;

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

}  // namespace nq
