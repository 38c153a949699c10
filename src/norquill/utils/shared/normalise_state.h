// The module state's part for the normaliser's bodies (normalise.h): what
// was last found to hold for their native steps. Types only.
#pragma once

#include "shared/object.h"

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

}  // namespace nq
