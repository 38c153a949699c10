// Raising the module's own errors, and the checks that hold a value to a
// `str` annotation.
#pragma once

#include "shared/object.h"

namespace nq {

// Raises `type` with a message formatted as by PyUnicode_FromFormat. Unlike
// PyErr_Format, a message that cannot be built leaves the MemoryError
// raised instead of an exception of `type` without a message.
void raise_format(PyObject* type, const char* format, ...) noexcept;

// A value held to a `str` annotation: exactly str or None passes; anything
// else raises TypeError "Expected str, got <type>". Returns false on error.
bool check_str_or_none(PyObject* value) noexcept;

}  // namespace nq
