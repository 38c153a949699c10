// Traceback entries: every exception that leaves one of the functions (or
// the module body) gets one entry naming it, in the file "norquill/utils/text".
#pragma once

#include "shared/object.h"

namespace nq {

// The file name that entries and the functions' __code__ carry.
inline constexpr const char* module_file = "norquill/utils/text";

// Adds an entry named `name` at `line` to the traceback of the exception
// being raised. `name` must be a string with static storage. When the entry
// cannot be built (no memory), the exception goes on without it.
void add_traceback(const char* name, int line) noexcept;

}  // namespace nq
