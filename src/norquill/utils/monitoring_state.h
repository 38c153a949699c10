// What the module keeps to ask sys.monitoring (3.12 and later) whether a
// tool is registered, for the guards of its native paths. Types only: the
// code is monitoring.cpp.
#pragma once

#include "object.h"

namespace nq {

struct MonitoringTools {
    static constexpr int count = 6;  // sys.monitoring's tool ids are 0 to 5
    PyObject* get_tool;              // sys.monitoring.get_tool, strong
    PyObject* tool_ids[count];       // strong
};

}  // namespace nq
