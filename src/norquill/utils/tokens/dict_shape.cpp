// Taking and checking a dict's shape; see dict_shape.h.
#include "tokens/dict_shape.h"

namespace nq {

void clear_shape(DictShape& shape) noexcept
{
    for (Py_ssize_t i = 0; i < shape.size; ++i) {
        Py_CLEAR(shape.keys[i]);
        Py_CLEAR(shape.expected[i]);
    }
    shape.size = 0;
    shape.taken = false;
}

bool take_shape(DictShape& shape, PyObject* dict, const PyObject* const* names,
                int name_count) noexcept
{
    // The old shape's references go only once the new one is taken: a
    // destructor they run may change the dict, which the walk must see as
    // the lookups before it did.
    DictShape old = shape;
    shape.taken = false;
    shape.size = 0;
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (size <= DictShape::max_keys && i < size && PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key))
            break;
        PyObject* expected = nullptr;
        for (int n = 0; n < name_count && expected == nullptr; ++n) {
            // Dict keys compare equal when they are equal str: compared
            // so here too (no code runs for two exact str).
            PyObject* name = const_cast<PyObject*>(names[n]);
            if (key == name || PyUnicode_Compare(key, name) == 0)
                expected = value;
        }
        shape.keys[i] = Py_NewRef(key);
        shape.expected[i] = Py_XNewRef(expected);
        shape.size = ++i;  // what is held so far, for clear_shape
    }
    bool taken = size <= DictShape::max_keys && i == size;
    if (taken)
        shape.taken = true;
    else
        clear_shape(shape);
    clear_shape(old);
    return taken;
}

bool shape_holds(const DictShape& shape, PyObject* dict) noexcept
{
    if (!shape.taken || PyDict_GET_SIZE(dict) != shape.size)
        return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (Py_ssize_t i = 0; i < shape.size; ++i) {
        if (!PyDict_Next(dict, &pos, &key, &value) || key != shape.keys[i] ||
            (shape.expected[i] != nullptr && value != shape.expected[i]))
            return false;
    }
    return true;
}

}  // namespace nq
