// What a dict held when it was last checked, kept so that one walk of it
// can tell that it still holds it (dict_shape.h). Types only.
#pragma once

#include "shared/object.h"

namespace nq {

struct DictShape {
    static constexpr int max_keys = 16;
    bool taken;                    // false (as zeroed): nothing to compare with
    Py_ssize_t size;               // entries held below
    PyObject* keys[max_keys];      // strong: the keys in the dict's order
    PyObject* expected[max_keys];  // strong: the value that must stay under
                                   // keys[i], or null where any value will do
};

}  // namespace nq
