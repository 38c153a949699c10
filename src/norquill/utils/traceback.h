// Traceback entries: every exception that leaves one of the functions (or
// the module body) gets one entry naming it, in the file "norquill/utils/text".
#pragma once

#include "object.h"

namespace nq {

// The file name that entries and the functions' __code__ carry.
inline constexpr const char* module_file = "norquill/utils/text";

// Code objects of entries, kept for reuse: one per (name, line). Entries
// are immutable, so the cache is never invalidated; past its capacity new
// code objects are made per entry and not kept.
struct TracebackCodes {
    struct Entry {
        const char* name;  // compared by address: names have static storage
        int line;
        PyObject* code;  // strong, kept for the life of the process
    };
    Entry entries[128];
    int used = 0;
};

// Adds an entry named `name` at `line` to the traceback of the exception
// being raised. `name` must be a string with static storage. When the entry
// cannot be built (no memory), the exception goes on without it.
void add_traceback(const char* name, int line) noexcept;

}  // namespace nq
