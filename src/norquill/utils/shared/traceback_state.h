// The module state's part for traceback entries (traceback.h): the code
// objects made for them. Types only.
#pragma once

#include "shared/compat.h"
#include "shared/object.h"

namespace nq {

// Code objects of entries, kept for reuse: one per (name, line). Entries
// are immutable, so the cache is never invalidated; past its capacity new
// code objects are made per entry and not kept.
//
// Any thread may add one: additions take `adding` (and make their code
// object under it), fill the next entry and then publish it by storing the
// new count (release), so a reader that loads the count (acquire) sees
// every entry below it whole. An entry, once published, never changes or
// goes away.
struct TracebackCodes {
    struct Entry {
        const char* name;  // compared by address: names have static storage
        int line;
        PyObject* code;  // strong, kept for the life of the process
    };
    Entry entries[128];
    compat::Atomic<int> used{0};
    compat::Mutex adding;
};

}  // namespace nq
