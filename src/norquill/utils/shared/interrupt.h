// Long loops stay interruptible: every `interrupt_stride` elements they run
// the interpreter's pending signal handlers, so that a Ctrl-C reaches the
// caller as KeyboardInterrupt within milliseconds, and a Python handler that
// rebinds a global mid-call is seen by the next element, as in the plain
// loop (where the eval loop runs handlers between bytecodes).
#pragma once

#include "shared/object.h"

namespace nq {

inline constexpr Py_ssize_t interrupt_stride = 4096;

// Called with the running index of a loop: false with the handler's
// exception set when a signal handler raised.
inline bool keep_going(Py_ssize_t index) noexcept
{
    if ((index & (interrupt_stride - 1)) != interrupt_stride - 1)
        return true;
    return PyErr_CheckSignals() == 0;
}

}  // namespace nq
