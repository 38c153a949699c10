// os.path.realpath of a str, done natively where that cannot be told apart
// from the interpreter's own.
//
// The walk repeats posixpath.realpath of the running interpreter step for
// step on the encoded name: the same names looked up, the same getcwd, the
// same joins and normalisation, then the result decoded as os decodes
// names, loops included (each version has its own answer for them).
// Whatever that function would do unusually (meet a getcwd error or a link
// that readlink cannot read, follow links nested deeper than the
// interpreter could recurse, take a name that the filesystem encoding does
// not carry back unchanged, an embedded NUL, a name longer than PATH_MAX)
// is left to it: the walk gives up and the caller calls os.path.realpath
// itself.
#pragma once

#include "shared/object.h"
#include "shared/realpath_guard_state.h"

namespace nq {

struct Workspace;

// The resolutions of one validate_file_path call. What the system said
// about each name is kept until forget(), so that the base directory's walk,
// which mostly repeats the path's, does not ask again: no code of anybody's
// runs between the two.
class NativeRealpath {
public:
    NativeRealpath() noexcept = default;
    NativeRealpath(const NativeRealpath&) = delete;
    NativeRealpath& operator=(const NativeRealpath&) = delete;
    ~NativeRealpath();

    // The canonical form of `path` (an exact str), a new str; or an empty
    // Ref and no error set when the walk gave up. Never raises: anything
    // that fails (even an exhausted memory) gives up, so that the
    // interpreter's own function decides what is raised.
    // `walk` is the shape of the interpreter's realpath.
    Ref resolve(PyObject* path, RealpathWalk walk) noexcept;

    // Somebody's code may run from here on: ask the system afresh.
    void forget() noexcept;

private:
    Workspace* w_ = nullptr;
};

}  // namespace nq
