// The sys.monitoring checks of monitoring.h.
#include "monitoring.h"

#include <cstring>

namespace nq {

bool record_monitoring_tools(MonitoringTools& tools) noexcept
{
    if constexpr (!compat::has_monitoring)
        return true;
    PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed
    if (monitoring == nullptr || !Py_IS_TYPE(monitoring, &PyModule_Type))
        return false;
    PyObject* get_events = PyDict_GetItemString(PyModule_GetDict(monitoring), "get_events");
    if (get_events == nullptr || !PyCFunction_CheckExact(get_events) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(get_events)->m_ml->ml_name,
                    "get_events") != 0 ||
        PyCFunction_GET_FLAGS(get_events) != METH_O)
        return false;
    tools.get_events = Py_NewRef(get_events);
    for (int i = 0; i < MonitoringTools::count; ++i) {
        tools.tool_ids[i] = PyLong_FromLong(i);
        if (tools.tool_ids[i] == nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool no_global_events(MonitoringTools& tools, PyThreadState* tstate) noexcept
{
    if constexpr (!compat::has_monitoring)
        return true;
    // The version is the interpreter's, and this thread's copy of it is
    // brought up to date whenever the thread takes the interpreter lock.
    uintptr_t version = compat::monitoring_version(tstate);
    if (compat::has_monitoring_version && tools.quiet_known && version == tools.quiet_version)
        return true;
    // get_events takes one argument (METH_O, checked when recorded): its C
    // function is called directly.
    PyCFunction get_events = PyCFunction_GET_FUNCTION(tools.get_events);
    PyObject* self = PyCFunction_GET_SELF(tools.get_events);
    for (PyObject* id : tools.tool_ids) {
        Ref events = steal(get_events(self, id));
        if (!events) {
            PyErr_Clear();
            return false;
        }
        if (!PyLong_CheckExact(events.get()) || PyLong_AsLong(events.get()) != 0) {
            PyErr_Clear();
            return false;
        }
    }
    tools.quiet_version = version;
    tools.quiet_known = true;
    return true;
}

}  // namespace nq
