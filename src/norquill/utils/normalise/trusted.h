// Objects the module body created or imported, recognised later by
// identity. While a global read at call time finds exactly one of these,
// a body may do the step natively: the object's behaviour is the
// interpreter's own and nothing a caller supplied can run.
#pragma once

#include "shared/compat.h"
#include "shared/object.h"
#include "shared/state.h"
#include "shared/trusted_state.h"

#include <cstdint>

namespace nq {

// `pattern` is what the body bound as _EDGE_PUNCTUATION; if it is a genuine
// compiled form of the edge pattern, calls that find this very object can
// strip edges natively. Never fails.
void trust_pattern(PyObject* pattern) noexcept;

// Records the genuine unicodedata module and its functions, if the
// namespace's `unicodedata` is that module. Never fails.
void trust_unicodedata() noexcept;

// `table` is the IRREGULAR_PLURALS dict the body just built and bound.
// Never fails.
void trust_irregular_plurals(PyObject* table) noexcept;

// After a change of the body's dict: whether its keys are the body's five
// again (exact str keys, nothing else), for as long as it stays as it is
// now. Runs no code: no key is compared, only read.
bool retrust_irregular_plurals(PyObject* table) noexcept;

// `table` (the global as just read) is the dict the body built, and its keys
// are the five of the module body: a native step decides membership itself
// and reads every value from the dict. Inline: one version comparison while
// the dict is unchanged since it was last seen so; the key walks ask it for
// every word.
inline bool irregular_plurals_is_trusted(PyObject* table) noexcept
{
    const Trusted& trusted = state.trusted;
    if (table != trusted.irregular_plurals)
        return false;
    const uint64_t trusted_version = trusted.irregular_plurals_version.load();
    if (trusted_version == 0)
        return false;
    // A writer moves the version before it changes the dict: a version
    // still equal to the one the keys were checked at means they stand.
    return compat::dict_version(table, compat::Watched::irregular_plurals) == trusted_version ||
           retrust_irregular_plurals(table);
}

// `module` (the global as just read) is the genuine unicodedata module with
// its genuine normalize and category, and reading the global again would
// give it again without running anybody's code.
bool unicodedata_is_trusted(PyObject* module) noexcept;

}  // namespace nq
