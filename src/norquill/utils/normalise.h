// Term normalisation: hooks through which the module body tells the
// normaliser which objects it created, so that calls can recognise them.
#pragma once

#include "object.h"

namespace nq {

// `pattern` is what the body bound as _EDGE_PUNCTUATION; if it is a genuine
// compiled form of the edge pattern, calls that find this very object can
// strip edges natively. Never fails.
void normalise_trust_pattern(PyObject* pattern) noexcept;

// Records the genuine unicodedata module and its normalize/category
// functions, if the namespace's `unicodedata` is that module. Never fails.
void normalise_trust_unicodedata() noexcept;

}  // namespace nq
