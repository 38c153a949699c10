// Traceback entries; see traceback.h.
#include "shared/traceback.h"

#include "shared/compat.h"
#include "shared/state.h"

#include <frameobject.h>

namespace nq {
namespace {

// The kept entry for (name, line) among the first `used`, or null.
PyObject* find_entry(const TracebackCodes& codes, int used, const char* name, int line) noexcept
{
    for (int i = 0; i < used; ++i)
        if (codes.entries[i].name == name && codes.entries[i].line == line)
            return codes.entries[i].code;
    return nullptr;
}

Ref entry_code(const char* name, int line) noexcept
{
    TracebackCodes& codes = state.traceback_codes;
    if (PyObject* kept = find_entry(codes, codes.used.load(), name, line))
        return borrow(kept);
    // Code objects are made under the lock, one at a time: making one
    // interns its names, and the free-threaded 3.13's interning of a new
    // str is not safe against itself on another thread. Nothing else is
    // done under it, and making the code runs no code of anybody's.
    compat::MutexLock lock(codes.adding);
    int used = codes.used.load();
    if (PyObject* kept = find_entry(codes, used, name, line))
        return borrow(kept);
    Ref code = steal((PyObject*)PyCode_NewEmpty(module_file, name, line));
    constexpr int capacity = sizeof codes.entries / sizeof codes.entries[0];
    if (code && used < capacity) {
        codes.entries[used] = {.name = name, .line = line, .code = Ref(code).release()};
        codes.used.store(used + 1);
    }
    return code;
}

}  // namespace

void add_traceback(const char* name, int line) noexcept
{
    PyFrameObject* frame;
    {
        // Building the entry must not disturb the exception it is for.
        compat::SavedError pending;
        Ref code = entry_code(name, line);
        if (!code)
            return;
        frame =
            PyFrame_New(PyThreadState_Get(), (PyCodeObject*)code.get(), state.namespace_, nullptr);
        if (frame == nullptr)
            return;
    }
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace nq
