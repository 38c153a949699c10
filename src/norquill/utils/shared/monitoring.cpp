// The sys.monitoring checks of monitoring.h.
#include "shared/monitoring.h"

namespace nq {

bool record_monitoring_tools(MonitoringTools& tools) noexcept
{
    if constexpr (!compat::has_monitoring)
        return true;
    PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed
    if (monitoring == nullptr || !Py_IS_TYPE(monitoring, &PyModule_Type))
        return false;
    PyObject* namespace_ = PyModule_GetDict(monitoring);
    PyObject* get_events = PyDict_GetItemString(namespace_, "get_events");
    if (!compat::is_builtin_named(get_events, "get_events") ||
        PyCFunction_GetFlags(get_events) != METH_O)
        return false;
    tools.get_events = Py_NewRef(get_events);
    if constexpr (!compat::reads_local_events) {
        PyObject* get_local_events = PyDict_GetItemString(namespace_, "get_local_events");
        if (!compat::is_builtin_named(get_local_events, "get_local_events"))
            return false;
        tools.get_local_events = Py_NewRef(get_local_events);
    }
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
    // The version has the eval breaker's flag bits shifted out: one more
    // bit to spare for the mark of a known version.
    uintptr_t quiet = version << 1 | 1;
    if (compat::has_monitoring_version && tools.quiet.load() == quiet)
        return true;
    // get_events takes one argument (METH_O, checked when recorded): its C
    // function is called directly.
    PyCFunction get_events = PyCFunction_GetFunction(tools.get_events);
    PyObject* self = PyCFunction_GetSelf(tools.get_events);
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
    // The tools were asked after the version was read: when they were
    // quiet, so was that version, or it has moved on for every thread
    // (a change of global events updates them all) and is never met again.
    tools.quiet.store(quiet);
    return true;
}

bool ask_no_local_events(const MonitoringTools& tools, PyObject* code) noexcept
{
    if (tools.get_local_events == nullptr)
        return false;
    for (PyObject* id : tools.tool_ids) {
        PyObject* args[] = {id, code};
        Ref events = steal(PyObject_Vectorcall(tools.get_local_events, args, 2, nullptr));
        if (!events || !PyLong_CheckExact(events.get()) || PyLong_AsLong(events.get()) != 0) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

}  // namespace nq
