// The module state's part for native realpath (realpath_guard.h): what
// os.path.realpath was found to be made of at import. Types only.
#pragma once

#include "shared/compat.h"
#include "shared/monitoring_state.h"
#include "shared/object.h"

#include <cstdint>

namespace nq {

// The shapes of posixpath.realpath that the native walk repeats
// (realpath.cpp); which one an interpreter has is told by its code
// (realpath_shapes.h), never by its version.
enum class RealpathWalk : int {
    none,      // a body the walk does not know: os.path.realpath answers
    in_parts,  // recursive _joinrealpath, then abspath (3.10 to 3.12)
    one_loop,  // one loop over a stack of components (3.13 and later)
};

struct RealpathGuard {
    static constexpr int max_entries = 320;
    static constexpr int max_functions = 16;
    static constexpr int max_kwdefaults = 4;

    enum Dict : int { os_dict, posixpath_dict, stat_dict, builtins_dict, dict_count };

    // The versions are written by whichever call rechecked the dict, and
    // read by every call: atomics on free-threaded builds. Each is a
    // verdict on one version, reached inside the dict's critical section
    // (the watcher moves the version inside it, before the change), and
    // versions never repeat, so a late store of an older verdict is only
    // a verdict nobody asks for again.
    struct Watch {
        PyObject* dict;  // borrowed from its module, which is kept
        compat::Watched slot;
        compat::Atomic<uint64_t> valid_version;    // last version found as recorded; 0 none
        compat::Atomic<uint64_t> refused_version;  // last version found changed; 0 none
    };
    struct Entry {
        int dict;
        PyObject* name;   // strong
        PyObject* value;  // strong; null: the dict held nothing under it
    };
    struct Function {
        PyObject* function;    // strong
        PyObject* code;        // strong
        PyObject* defaults;    // strong, may be null
        PyObject* kwdefaults;  // strong, may be null; its items below
        int kwdefault_count;
        PyObject* kw_names[max_kwdefaults];
        PyObject* kw_values[max_kwdefaults];
    };

    bool usable;          // everything was recorded and found genuine at import
    RealpathWalk walk;    // the shape of the recorded functions' code
    PyObject* os;         // strong
    PyObject* posixpath;  // strong
    PyObject* stat;       // strong
    PyObject* builtins;   // the functions' builtins dict, strong
    Watch watches[dict_count];
    Entry entries[max_entries];
    int entry_count;
    Function functions[max_functions];
    int function_count;
    PyObject* sep;              // the recorded value of os.sep, when an exact str; in entries
    PyTypeObject* stat_result;  // strong
    unsigned int stat_result_version;
    MonitoringTools monitoring;
};

}  // namespace nq
