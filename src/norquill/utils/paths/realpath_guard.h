// When os.path.realpath may be done natively (realpath.h): only while the
// call it replaces would run nothing but the interpreter's own code, and
// nobody could see that it did not run.
//
// At import the module records the genuine os, posixpath and stat modules,
// the Python functions that posixpath.realpath reaches (realpath itself,
// and before 3.13 _joinrealpath, abspath, join, split, isabs, normpath...)
// with their code and defaults, and, for every name those functions'
// code mentions, what the os, posixpath, stat and builtins dicts hold
// under it (or that they hold nothing). A call is native only while
//
// - the `os` global read is that os module, and the three modules are
//   still plain modules (no __class__ assigned);
// - each of the four dicts still holds the recorded value (or nothing)
//   under every recorded name, and has only exact str keys (so a lookup
//   runs nobody's __eq__); checked again only when the dict's version
//   moved, and the answer kept against the new version;
// - the functions still have their recorded code, defaults and keyword
//   defaults (contents included), and os.stat_result its type version;
// - no trace or profile function is set on the thread, no sys.monitoring
//   tool is registered (3.12+), and the thread is far from the recursion
//   limit (the Python function would need a few frames of its own).
#pragma once

#include "shared/object.h"
#include "shared/realpath_guard_state.h"

namespace nq {

// Records what os.path.realpath is made of; called by the module body
// right after `import os`. Never fails: without the records the calls are
// simply never native.
void trust_os() noexcept;

// `os` (the global as just read for resolving) is the genuine os module
// and os.path.realpath may be done natively now.
bool realpath_is_genuine(PyObject* os) noexcept;

// What os.sep was at import, borrowed (the guard holds it), while `os` (the
// global as just read) is the genuine os module and its dict still holds
// that under "sep"; else null. Reading os.sep would give it and run
// nobody's code.
PyObject* genuine_separator(PyObject* os) noexcept;

// The shape of the realpath that was recorded; none when it is not one
// the native walk repeats (then realpath_is_genuine() is always false).
RealpathWalk mirrored_realpath_walk() noexcept;

}  // namespace nq
