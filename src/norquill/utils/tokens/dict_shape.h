// A dict's shape: its keys in their order, and the values that must stay
// under some of them.
//
// From 3.13 a store to an object's attribute can leave its __dict__'s
// version and watchers as they were (compat::dict_shares_object_values),
// so what a fast path relies on in an instance dict is looked at again at
// every call. One walk of the dict costs less than a lookup per name, and
// tells as much: the same number of entries with the same key objects in
// the same order is the same set of keys, so a name that was absent still
// is, and each value that matters is compared by identity. The shape holds
// its keys and values, so none of them can be freed and its address taken
// by another object while the shape stands for it.
#pragma once

#include "shared/dict_shape_state.h"

namespace nq {

// Records `dict` as it is now, with the values under `names` (exact str)
// as the ones that must stay; names the dict lacks must stay absent. False
// (and no shape) for a dict of more than DictShape::max_keys entries or a
// key that is not an exact str. Sets no exception.
bool take_shape(DictShape& shape, PyObject* dict, const PyObject* const* names,
                int name_count) noexcept;

// Whether `dict` still has the shape last taken (false if none was).
bool shape_holds(const DictShape& shape, PyObject* dict) noexcept;

void clear_shape(DictShape& shape) noexcept;

}  // namespace nq
