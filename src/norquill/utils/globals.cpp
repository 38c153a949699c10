// Module-global lookup and its cache; see globals.h.
#include "globals.h"

#include "compat.h"
#include "errors.h"
#include "interned.h"
#include "state.h"

#include <cstddef>

namespace nq {
namespace {

// Resolves the globals that function bodies use, trying the namespace dict first and then the
// builtins module. load_global() remembers each namespace hit with the dict version it was read
// at, and a later read at that version skips the lookup. global_read_is_silent() consults the same
// entries, so it can answer true only after load_global() has cached that global at the current
// version.
PyObject* InternedStrings::*const global_names[] = {
    &InternedStrings::os,
    &InternedStrings::re,
    &InternedStrings::unicodedata,
    &InternedStrings::edge_punctuation,
    &InternedStrings::tiktoken,
    &InternedStrings::has_tiktoken,
    &InternedStrings::stop_words,
    &InternedStrings::irregular_plurals,
    &InternedStrings::normalize_term,
    &InternedStrings::count_tokens,
};
// Checks the count only: the names must also stand in the order of Global, whose values index this
// table.
static_assert(sizeof global_names / sizeof global_names[0] == static_cast<size_t>(Global::count_));

}  // namespace

void reset_global_cache() noexcept { state.globals = {}; }

bool global_read_is_silent(Global which) noexcept
{
    GlobalCache& cache = state.globals;
    uint64_t version = compat::dict_version(state.namespace_, compat::Watched::namespace_);
    if (version == 0 || cache.entries[static_cast<int>(which)].version != version)
        return false;
    // The key scan runs once per namespace version; a single key that is not an exact str makes
    // the answer false for all globals.
    if (cache.plain_keys_version != version) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool plain = true;
        while (plain && PyDict_Next(state.namespace_, &pos, &key, &value))
            plain = PyUnicode_CheckExact(key);
        cache.plain_keys = plain;
        cache.plain_keys_version = version;
    }
    return cache.plain_keys;
}

Ref load_global(Global which) noexcept
{
    PyObject* ns = state.namespace_;
    PyObject* name = interned.*global_names[static_cast<int>(which)];
    GlobalCache::Entry& entry = state.globals.entries[static_cast<int>(which)];
    // Read the version before the lookup: should the lookup itself change
    // the namespace (a key with a hostile __eq__), the entry is stale from
    // the start and never used.
    uint64_t version = compat::dict_version(ns, compat::Watched::namespace_);
    if (version != 0 && entry.version == version)
        return borrow(entry.value);

    PyObject* value = PyDict_GetItemWithError(ns, name);
    if (value != nullptr) {
        // The entry holds no reference of its own. With version 0 it is stored but never matched,
        // so the next read looks again.
        entry = {.version = version, .value = value};
        return borrow(value);
    }
    if (PyErr_Occurred())
        return {};
    // Not cached: a change to builtins would leave the namespace version as it was.
    Ref found = getattr(state.builtins, name);
    // Only a missing attribute becomes NameError; other exceptions reach the caller unchanged.
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise_format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return found;
}

}  // namespace nq
