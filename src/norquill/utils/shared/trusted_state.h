// The module state's part for the objects the module body created or
// imported (trusted.h), kept to recognise them later by identity. Types
// only.
#pragma once

#include "shared/compat.h"
#include "shared/object.h"

#include <cstdint>

namespace nq {

struct Trusted {
    // All strong, kept for the life of the process.
    PyObject* pattern;      // _EDGE_PUNCTUATION as compiled at import
    PyObject* unicodedata;  // the genuine unicodedata module
    PyObject* normalize;    // its built-in normalize
    PyObject* category;     // its built-in category
    PyObject* combining;    // its built-in combining (only the character tables need it)
    // Version of unicodedata's dict at which normalize and category were
    // last found to be the genuine ones; 0: not known. Any thread may find
    // it again: an atomic, stored only with a version that was read inside
    // the dict's critical section together with what it stands for.
    compat::Atomic<uint64_t> unicodedata_version;
    PyObject* irregular_plurals;  // the dict the module body built
    // Its version when its keys were last found to be the body's five
    // (first: at import); 0: never trusted. Kept like unicodedata_version.
    compat::Atomic<uint64_t> irregular_plurals_version;
};

}  // namespace nq
