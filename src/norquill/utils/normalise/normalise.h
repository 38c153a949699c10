// What the bodies of normalize_items and extract_concepts share with
// normalize_term.
#pragma once

#include "normalise/normalise_chars.h"
#include "shared/compat.h"
#include "shared/globals.h"
#include "shared/normalise_state.h"
#include "shared/object.h"
#include "shared/state.h"
#include "shared/thread_caches.h"

#include <cstdint>

namespace nq {

// normalize_term(word) through the module global of that name: straight into
// the body when it is the module's own function (its argument check passes
// exactly when `word` is an exact str), through the call protocol otherwise.
Ref call_normalize_term(PyObject* word) noexcept;

// normalize_term's steps done natively for `word`, an exact and ready str
// whose strip span (step 1's str.strip()) is `stripped`: false when they
// cannot be (the body must run them its own way); true otherwise, with
// `key` the result or empty with an exception set and `line` the line of
// the failed step (the caller adds normalize_term's traceback entry). Runs
// no Python code, so it needs no recursion guard.
bool native_term_key(PyObject* word, Span stripped, Ref& key, int& line) noexcept;

// concept_steps_hold() below, looked at afresh; remembers the versions it
// held at.
bool check_concept_steps() noexcept;

// Whether the extract_concepts walk may compute a word's key itself: the
// bound normalize_term is the module's own, its globals hold as for
// native_term_key, IRREGULAR_PLURALS is the body's unchanged dict, and the
// character tables can be filled (the genuine unicodedata.combining is
// known). Runs no Python code; in line when nothing has changed since it
// last held: one comparison on 3.12 and later while no watched dict has
// changed at all, else three version comparisons.
inline bool concept_steps_hold() noexcept
{
    ConceptStepsHeld& held = thread_caches().concept_steps_held;
    const uint64_t epoch = compat::watched_epoch();
    if (epoch != 0 && epoch == held.watched_epoch)
        return true;
    const TermGlobals& found = thread_caches().term_globals;
    uint64_t version = namespace_version();
    if (version != 0 && version == held.namespace_version &&
        compat::dict_version(found.unicodedata_dict, compat::Watched::unicodedata) ==
            held.unicodedata_version &&
        compat::dict_version(found.irregular_plurals, compat::Watched::irregular_plurals) ==
            held.irregular_plurals_version) {
        held.watched_epoch = epoch;
        return true;
    }
    return check_concept_steps();
}

}  // namespace nq
