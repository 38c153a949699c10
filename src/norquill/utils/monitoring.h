// Whether a sys.monitoring tool (3.12 and later) could see the calls that a
// native path leaves out: a registered tool may watch any call, whatever
// the thread's trace and profile functions are.
#pragma once

#include "monitoring_state.h"

namespace nq {

// Records sys.monitoring.get_tool and the tool ids; true with nothing to
// record before 3.12. False (no exception kept) when get_tool is not the
// interpreter's built-in of one argument.
bool record_monitoring_tools(MonitoringTools& tools) noexcept;

// True when no tool is registered now (always before 3.12).
bool no_monitoring_tool(const MonitoringTools& tools) noexcept;

}  // namespace nq
