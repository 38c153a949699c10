// os.path.realpath of a str, done natively where that cannot be told apart
// from the interpreter's own.
//
// The walk repeats posixpath.realpath of the running interpreter step for
// step on the encoded name: the same lstat and readlink calls on the same
// byte strings, the same getcwd, the same joins and normalisation, then the
// result decoded as os decodes names. Whatever that function would do
// unusually (follow a loop, meet a readlink or getcwd error, follow more
// than a few links, take a name that the filesystem encoding does not carry
// back unchanged, an embedded NUL, a very long path) is left to it: the
// walk gives up and the caller calls os.path.realpath itself.
#pragma once

#include "object.h"

namespace nq {

// The canonical form of `path` (an exact str), a new str; or an empty Ref
// and no error set when the walk gave up. Never raises: anything that fails
// (even an exhausted memory) gives up, so that the interpreter's own
// function decides what is raised.
Ref resolve_natively(PyObject* path) noexcept;

}  // namespace nq
