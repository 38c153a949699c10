// Which bodies of posixpath.realpath the native walk repeats, recognised by
// their code rather than by the interpreter's version: a patch release that
// changes the function (a 3.13 patch release rewrote it around ALLOW_MISSING, and the
// change went back to older branches) must not go on meaning the walk it
// meant before, unseen.
//
// A body is known by a fingerprint of the Python functions that
// os.path.realpath reaches, as recorded by realpath_guard.cpp: for each,
// its name, defaults, keyword defaults and code (argument counts, flags,
// bytecode, names, variable names and constants, nested code included),
// read through the documented attributes, hashed with FNV-1a 64 and summed
// over the functions, so their order does not count.
// tools/realpath_fingerprint.py computes the same number in Python; a body
// whose fingerprint is not in the table of realpath_shapes.cpp is left to
// os.path.realpath.
#pragma once

#include "shared/object.h"
#include "shared/realpath_guard_state.h"

#include <cstdint>

namespace nq {

// The fingerprint of `count` Python functions; false (no exception kept)
// where one holds something it does not read (a constant of another type).
bool realpath_fingerprint(PyObject* const* functions, int count, uint64_t& fingerprint) noexcept;

// The walk that repeats the body with this fingerprint; none if unknown.
RealpathWalk known_realpath_walk(uint64_t fingerprint) noexcept;

}  // namespace nq
