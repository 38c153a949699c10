// What the module keeps between calls, in one place.
//
// The state is process-wide: the module can be loaded into one interpreter
// per process only, and its body never runs twice, so there is exactly one
// of everything. Nothing here is ever visible from Python.
//
// Kept references (strong, for the life of the process unless the exec step
// fails): the module, its namespace dict, the builtins module taken at
// import, the function type, the default int of min_length.
//
// Caches, each giving exactly what looking again would give; each entry
// says what it is keyed on and what invalidates it:
//
// - globals.entries (globals.h): one per global name, keyed on the
//   namespace dict's version; any write to the namespace invalidates all.
// - globals.plain_keys: whether every namespace key is an exact str, keyed
//   on the namespace dict's version, as above.
// - trusted.pattern (trusted.h): the edge pattern compiled at import; a
//   read that finds another object simply does not use it. Never stale.
// - trusted.unicodedata and its functions: identity with the global read,
//   plus unicodedata's dict version (trusted.unicodedata_version); any
//   write to that dict makes the next call check the functions again.
// - chars (normalise_chars.h): per code point, the answers of str.lower and
//   of the genuine unicodedata functions; the interpreter's tables cannot
//   change, so nothing invalidates them.
// - realpath_guard (realpath_guard.h): the os, posixpath and stat modules,
//   the Python functions behind os.path.realpath with their code and
//   defaults, and what the os, posixpath, stat and builtins dicts held at
//   import under every name those functions mention; identity checks at
//   each call, and each dict's recheck kept against its version (any write
//   to it makes the next call look again).
// - realpath.cpp keeps one spare workspace for the native walk (buffers
//   only; what a walk learnt is forgotten before it is put back).
// - traceback_codes (traceback.h): code objects per (entry name, line);
//   they are immutable, so nothing invalidates them.
//
// The interned strings (interned.h) are constants, not a cache.
#pragma once

#include "globals.h"
#include "normalise_chars.h"
#include "object.h"
#include "realpath_guard.h"
#include "traceback.h"
#include "trusted.h"

#include <cstdint>

namespace nq {

struct ModuleState {
    PyObject* module;              // the kept module reference
    PyObject* namespace_;          // its __dict__
    PyObject* builtins;            // the fallback of every global read
    int64_t interpreter_id = -1;   // of the interpreter that first created the module
    PyTypeObject* function_type;   // the type of the six functions
    PyObject* default_min_length;  // the int 2 that binding supplies

    GlobalCache globals;
    Trusted trusted;
    CharTables chars;
    TracebackCodes traceback_codes;
    RealpathGuard realpath_guard;
};

// Defined in state.cpp.
extern ModuleState state;

}  // namespace nq
