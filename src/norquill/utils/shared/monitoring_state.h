// What the module keeps to ask sys.monitoring (3.12 and later) whether a
// tool has events set, for the guards of its native paths. Types only:
// the code is monitoring.cpp.
#pragma once

#include "shared/object.h"

#include <cstdint>

namespace nq {

struct MonitoringTools {
    static constexpr int count = 6;  // sys.monitoring's tool ids are 0 to 5
    PyObject* get_events;            // sys.monitoring.get_events, strong
    // sys.monitoring.get_local_events, strong; recorded where the local
    // events of code cannot be read in place (!compat::reads_local_events)
    PyObject* get_local_events;
    PyObject* tool_ids[count];  // strong
    // The interpreter's instrumentation version when no tool had global
    // events (compat::has_monitoring_version); quiet_known false: none yet.
    uintptr_t quiet_version;
    bool quiet_known;
};

}  // namespace nq
