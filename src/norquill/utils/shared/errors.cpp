// Raising the module's own errors; see errors.h.
#include "shared/errors.h"

#include <cstdarg>

namespace nq {

// Formats the message into an owned string before any exception of the given type is set; the str
// check raises through it.
void raise_format(PyObject* type, const char* format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    Ref message = steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (message)
        PyErr_SetObject(type, message.get());
}

bool check_str_or_none(PyObject* value) noexcept
{
    if (PyUnicode_CheckExact(value) || value == Py_None)
        return true;
    // An int gives "Expected str, got int"; the type name is cut at 200 bytes.
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
    return false;
}

}  // namespace nq
