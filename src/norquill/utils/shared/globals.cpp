// Module-global lookup and its cache; see globals.h.
#include "shared/globals.h"

#include "shared/compat.h"
#include "shared/errors.h"
#include "shared/interned.h"
#include "shared/state.h"
#include "shared/thread_caches.h"

#include <cstddef>

namespace nq {
namespace {

PyObject* InternedStrings::* const global_names[] = {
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
static_assert(sizeof global_names / sizeof global_names[0] == static_cast<size_t>(Global::count_));

// Forgets everything the cache found.
void clear(GlobalCache& cache) noexcept
{
    for (Held& value : cache.values)
        value.clear();
    cache.version = 0;
    cache.plain_keys = false;
}

// Starts the cache afresh at `version`: nothing read yet, and whether every
// key is an exact str (a walk over the keys that runs no code; the caller
// holds the namespace's lock, in which PyDict_Next is safe).
void start_version(GlobalCache& cache, uint64_t version) noexcept
{
    clear(cache);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool plain = true;
    while (plain && PyDict_Next(state.namespace_, &pos, &key, &value))
        plain = PyUnicode_CheckExact(key);
    cache.plain_keys = plain;
    cache.version = version;
}

}  // namespace

void reset_global_cache() noexcept
{
    ThreadCaches& caches = thread_caches();
    clear(caches.globals);
    caches.term_globals = {};
}

void forget_stale_globals() noexcept
{
    GlobalCache& cache = thread_caches().globals;
    if (cache.version != 0 && cache.version != namespace_version())
        clear(cache);
}

Ref load_global(Global which) noexcept
{
    PyObject* ns = state.namespace_;
    PyObject* name = interned.*global_names[static_cast<int>(which)];
    GlobalCache& cache = thread_caches().globals;
    // What the cache found stands while the namespace's version does: a
    // writer moves the version before its change, so an unchanged version,
    // read here without the lock, means no change began since the entry was
    // filled (under the lock, below). Taking the namespace's lock for every
    // read would make every thread's calls wait on one another.
    if (const Held* values = silent_globals()) {
        if (PyObject* value = values[static_cast<int>(which)].get())
            return borrow(value);
    }
    {
        // The version and the lookup are read under the namespace's lock:
        // a writer announces its change (the version moves) before making
        // it, inside that lock, so without it a new version could be paired
        // with the old value for good. (Nothing on builds with the
        // interpreter lock.)
        compat::CriticalSection section(ns);
        // Read the version before the lookup: should the lookup itself
        // change the namespace (a key with a hostile __eq__), what it
        // stores is stale from the start and never used.
        uint64_t version = compat::dict_version(ns, compat::Watched::namespace_);
        if (version != 0 && version != cache.version)
            start_version(cache, version);
        // A key of anybody's own class takes part in every lookup that
        // probes it, as in the interpreter's own lookup: nothing is
        // answered from memory while one is there.
        bool cacheable = version != 0 && cache.plain_keys;
        if (cacheable) {
            if (PyObject* value = cache.values[static_cast<int>(which)].get())
                return borrow(value);
        }

        compat::DictItem value(ns, name);
        if (value.found() > 0) {
            if (cacheable && version == cache.version)
                cache.values[static_cast<int>(which)].set(value.get());
            return borrow(value.get());
        }
        if (value.found() < 0)
            return {};
    }
    Ref found = getattr(state.builtins, name);
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise_format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return found;
}

}  // namespace nq
