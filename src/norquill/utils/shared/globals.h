// Module globals, read by name at the moment of use: the module namespace
// first, then the builtins module taken at import, else NameError.
//
// Lookups that hit the namespace are cached against the namespace's
// version, which is exactly as good as looking again: any write to the
// namespace gives it a new version and the next read looks afresh. Only
// while every key of the namespace is an exact str, though: a key of
// another class may run its own __eq__ at every lookup, and then every
// read looks again. All the cached reads share that one version, so a body
// that reads several globals pays one version comparison for all of them
// (silent_globals()).
#pragma once

#include "shared/compat.h"
#include "shared/globals_state.h"
#include "shared/object.h"
#include "shared/state.h"
#include "shared/thread_caches.h"

#include <cstdint>

namespace nq {

// The namespace's version now; 0 when it cannot be known (nothing cached).
inline uint64_t namespace_version() noexcept
{
    return compat::dict_version(state.namespace_, compat::Watched::namespace_);
}

Ref load_global(Global which) noexcept;

// Forgets cached lookups (a new namespace is being filled).
void reset_global_cache() noexcept;

// Forgets this thread's cached lookups if the namespace has changed since
// they were made, so that a thread holds nothing strongly that the namespace
// may no longer bind (free-threaded builds, at the end of a thread's
// outermost call).
void forget_stale_globals() noexcept;

// The cached reads, when reading any of them again now would give the
// cached object without running anybody's code: each was found in the
// namespace at its current version, and every key there is an exact str,
// so a lookup compares keys by identity or str equality only. nullptr
// otherwise. An entry is nullptr for a global not read at this version
// (read it with load_global, which fills the entry).
//
// A fast path may then skip reads that the plain steps make (a key with
// its own __eq__ could see the difference, a str key cannot), and a loop
// may read its globals once for as long as this gives the same array back
// at every element: one version comparison per element. Anything that can
// run Python code (a call out, an allocation of a tracked object, which may
// start the garbage collector and its finalisers, a signal check) may
// rebind a global, so the check is made again after it.
inline const Held* silent_globals() noexcept
{
    const GlobalCache& cache = thread_caches().globals;
    uint64_t version = namespace_version();
    return version != 0 && version == cache.version && cache.plain_keys ? cache.values : nullptr;
}

// One global out of silent_globals(), or nullptr.
inline PyObject* silent_global(Global which) noexcept
{
    const Held* values = silent_globals();
    return values == nullptr ? nullptr : values[static_cast<int>(which)].get();
}

// True when reading `which` again now would run nobody's code and give the
// same object: silent_global(which) is not null.
inline bool global_read_is_silent(Global which) noexcept { return silent_global(which) != nullptr; }

}  // namespace nq
