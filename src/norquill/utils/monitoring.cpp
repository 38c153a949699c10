// The sys.monitoring check of monitoring.h.
#include "monitoring.h"

#include "compat.h"

#include <cstring>

namespace nq {

bool record_monitoring_tools(MonitoringTools& tools) noexcept
{
    if constexpr (!compat::has_monitoring)
        return true;
    PyObject* monitoring = PySys_GetObject("monitoring");  // borrowed
    if (monitoring == nullptr || !Py_IS_TYPE(monitoring, &PyModule_Type))
        return false;
    PyObject* get_tool = PyDict_GetItemString(PyModule_GetDict(monitoring), "get_tool");
    if (get_tool == nullptr || !PyCFunction_CheckExact(get_tool) ||
        std::strcmp(reinterpret_cast<PyCFunctionObject*>(get_tool)->m_ml->ml_name, "get_tool") !=
            0 ||
        PyCFunction_GET_FLAGS(get_tool) != METH_O)
        return false;
    tools.get_tool = Py_NewRef(get_tool);
    for (int i = 0; i < MonitoringTools::count; ++i) {
        tools.tool_ids[i] = PyLong_FromLong(i);
        if (tools.tool_ids[i] == nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool no_monitoring_tool(const MonitoringTools& tools) noexcept
{
    if constexpr (!compat::has_monitoring)
        return true;
    // get_tool takes one argument (METH_O, checked when recorded): its C
    // function is called directly.
    PyCFunction get_tool = PyCFunction_GET_FUNCTION(tools.get_tool);
    PyObject* self = PyCFunction_GET_SELF(tools.get_tool);
    for (PyObject* id : tools.tool_ids) {
        Ref name = steal(get_tool(self, id));
        if (!name) {
            PyErr_Clear();
            return false;
        }
        if (name.get() != Py_None)
            return false;
    }
    return true;
}

}  // namespace nq
