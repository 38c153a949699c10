// What the bodies of normalize_items and extract_concepts share with
// normalize_term.
#pragma once

#include "object.h"

namespace nq {

// normalize_term(word) through the module global of that name: straight into
// the body when it is the module's own function (its argument check passes
// exactly when `word` is an exact str), through the call protocol otherwise.
Ref call_normalize_term(PyObject* word) noexcept;

}  // namespace nq
