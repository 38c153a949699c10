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

#include "compat.h"
#include "object.h"

#include <cstdint>

namespace nq {

// The globals that the bodies read.
enum class Global : int {
    os,
    re,
    unicodedata,
    edge_punctuation,
    tiktoken,
    has_tiktoken,
    stop_words,
    irregular_plurals,
    normalize_term,
    count_tokens,
    count_
};

struct GlobalCache {
    uint64_t version;  // namespace version of everything below; 0: nothing known
    // Borrowed (the namespace holds them while its version stays): the
    // object found in the namespace for each global read at `version`;
    // nullptr for one not read yet (or found only among the builtins).
    PyObject* values[static_cast<int>(Global::count_)];
    // Whether every key of the namespace is an exact str, at `version`.
    bool plain_keys;
};

// The namespace's version now; 0 when it cannot be known (nothing cached).
inline uint64_t namespace_version() noexcept;

Ref load_global(Global name) noexcept;

// Forgets cached lookups (a new namespace is being filled).
void reset_global_cache() noexcept;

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
inline PyObject* const* silent_globals() noexcept;

// One global out of silent_globals(), or nullptr.
inline PyObject* silent_global(Global which) noexcept;

// True when reading `which` again now would run nobody's code and give the
// same object: silent_global(which) is not null.
inline bool global_read_is_silent(Global which) noexcept;

}  // namespace nq

// The cache lives in the module state, which defines the inline reads above.
#include "state.h"
