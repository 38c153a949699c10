// What the module keeps to ask sys.monitoring (3.12 and later) whether a
// tool has events set, for the guards of its native paths. Types only:
// the code is monitoring.cpp.
#pragma once

#include "shared/compat.h"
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
    // The interpreter's instrumentation version at which no tool had
    // global events (compat::has_monitoring_version), as version * 2 + 1;
    // 0: none known yet. One word, written by whichever call asked the
    // tools and read by every call: an atomic on free-threaded builds, so
    // that no call pairs one call's version with another's verdict.
    compat::Atomic<uintptr_t> quiet;
};

}  // namespace nq
