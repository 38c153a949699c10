// Python functions that a guard recorded at import and checks at every
// call: a native path stands for such a function only while it still runs
// the code and defaults it had then, and no sys.monitoring tool watches
// that code (monitoring.h).
#pragma once

#include "shared/compat.h"
#include "shared/monitoring.h"

namespace nq {

// `function` still has the `code`, `defaults` and `kwdefaults` objects
// recorded for it (identity; what the two default objects hold is the
// guard's to check), and no tool has local events on that code. Another
// thread may replace any of the three fields meanwhile: each is read once
// and only compared with the recorded object, which the guard holds, and
// the local events are read on that recorded code.
inline bool function_is_as_kept(const MonitoringTools& tools, PyObject* function, PyObject* code,
                                PyObject* defaults, PyObject* kwdefaults) noexcept
{
    return compat::function_code(function) == code &&
           compat::function_defaults(function) == defaults &&
           compat::function_kwdefaults(function) == kwdefaults && no_local_events(tools, code);
}

}  // namespace nq
