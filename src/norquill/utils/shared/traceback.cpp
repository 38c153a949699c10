// Traceback entries; see traceback.h.
#include "shared/traceback.h"

#include "shared/compat.h"
#include "shared/state.h"

#include <frameobject.h>

namespace nq {
namespace {

Ref entry_code(const char* name, int line) noexcept
{
    TracebackCodes& codes = state.traceback_codes;
    for (int i = 0; i < codes.used; ++i)
        if (codes.entries[i].name == name && codes.entries[i].line == line)
            return borrow(codes.entries[i].code);
    Ref code = steal((PyObject*)PyCode_NewEmpty(module_file, name, line));
    constexpr int capacity = sizeof codes.entries / sizeof codes.entries[0];
    if (code && codes.used < capacity)
        codes.entries[codes.used++] = {.name = name, .line = line, .code = Ref(code).release()};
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
