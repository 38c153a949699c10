// Whether a sys.monitoring tool (3.12 and later) could see the calls that a
// native path leaves out: a tool with global events sees every call,
// whatever the thread's trace and profile functions are, and one with
// local events sees the calls of that code. Events count, not names: a
// tool freed with free_tool_id keeps the events it had set (3.12, 3.13),
// and a tool named but with no events sees nothing.
#pragma once

#include "shared/compat.h"
#include "shared/monitoring_state.h"

namespace nq {

// Records sys.monitoring.get_events and the tool ids; true with nothing to
// record before 3.12. False (no exception kept) when get_events is not
// the interpreter's built-in of one argument.
bool record_monitoring_tools(MonitoringTools& tools) noexcept;

// True when no tool has global events now (always before 3.12). Where the
// interpreter keeps a version of its instrumentation, which moves whenever
// any tool's global events change, the tools are asked only when it moved.
bool no_global_events(MonitoringTools& tools, PyThreadState* tstate) noexcept;

// True when no tool has local events set on `code` (always before 3.12):
// read in place where the layout is known, else asked of every tool.
bool ask_no_local_events(const MonitoringTools& tools, PyObject* code) noexcept;
inline bool no_local_events(const MonitoringTools& tools, PyObject* code) noexcept
{
    if constexpr (compat::reads_local_events || !compat::has_monitoring)
        return !compat::code_has_local_events(code);
    return ask_no_local_events(tools, code);
}

}  // namespace nq
