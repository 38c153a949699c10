// The module state's part for global reads (globals.h): which globals the
// bodies read, and what was found for them. Types only.
#pragma once

#include "shared/object.h"
#include "shared/thread_caches_state.h"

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
    // The object found in the namespace for each global read at `version`;
    // nullptr for one not read yet (or found only among the builtins).
    // Borrowed where the interpreter lock keeps the namespace as it is (it
    // holds them while its version stays); strong on free-threaded builds,
    // where this cache is its thread's own (thread_caches.h).
    Held values[static_cast<int>(Global::count_)];
    // Whether every key of the namespace is an exact str, at `version`.
    bool plain_keys;
};

}  // namespace nq
