// Module globals, read by name at the moment of use: the module namespace
// first, then the builtins module taken at import, else NameError.
//
// Lookups that hit the namespace are cached against the namespace's
// version, which is exactly as good as looking again: any write to the
// namespace gives it a new version and the next read looks afresh.
#pragma once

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
    struct Entry {
        uint64_t version;  // namespace version the value was read at; 0: none
        PyObject* value;   // borrowed: the namespace holds it while unchanged
    };
    Entry entries[static_cast<int>(Global::count_)];
    // Whether every key of the namespace is an exact str, as of a version.
    uint64_t plain_keys_version;
    bool plain_keys;
};

Ref load_global(Global name) noexcept;

// Forgets cached lookups (a new namespace is being filled).
void reset_global_cache() noexcept;

// True when reading `which` again now would run nobody's code and give the
// same object: it was just found in the namespace (not in builtins) and
// every key there is an exact str, so a lookup compares keys by identity or
// str equality only. A fast path may then read a global once where the
// plain steps read it many times (a key with its own __eq__ could see the
// difference).
bool global_read_is_silent(Global which) noexcept;

}  // namespace nq
