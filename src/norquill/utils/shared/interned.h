// Interned strings used by the module, created once per process.
//
// Parameter names, global names and attribute names are interned so that
// keyword binding and dict lookups usually succeed on pointer identity.
#pragma once

#include "shared/object.h"

#define NQ_STRINGS(X)                           \
    /* module globals read by the bodies */     \
    X(os, "os")                                 \
    X(re, "re")                                 \
    X(unicodedata, "unicodedata")               \
    X(typing, "typing")                         \
    X(List, "List")                             \
    X(Set, "Set")                               \
    X(Optional, "Optional")                     \
    X(edge_punctuation, "_EDGE_PUNCTUATION")    \
    X(tiktoken, "tiktoken")                     \
    X(has_tiktoken, "_HAS_TIKTOKEN")            \
    X(stop_words, "STOP_WORDS")                 \
    X(irregular_plurals, "IRREGULAR_PLURALS")   \
    X(normalize_term, "normalize_term")         \
    X(count_tokens, "count_tokens")             \
    /* parameter names */                       \
    X(path, "path")                             \
    X(base_dir, "base_dir")                     \
    X(term, "term")                             \
    X(items, "items")                           \
    X(query, "query")                           \
    X(min_length, "min_length")                 \
    X(text, "text")                             \
    X(model, "model")                           \
    X(messages, "messages")                     \
    /* attribute and method names */            \
    X(strip, "strip")                           \
    X(lower, "lower")                           \
    X(split, "split")                           \
    X(sub, "sub")                               \
    X(normalize, "normalize")                   \
    X(category, "category")                     \
    X(compile, "compile")                       \
    X(pattern, "pattern")                       \
    X(flags, "flags")                           \
    X(encoding_for_model, "encoding_for_model") \
    X(get_encoding, "get_encoding")             \
    X(encode, "encode")                         \
    X(get, "get")                               \
    X(sep, "sep")                               \
    X(realpath, "realpath")                     \
    X(startswith, "startswith")                 \
    X(functools, "functools")                   \
    X(special_tokens_set, "special_tokens_set") \
    X(core_bpe, "_core_bpe")                    \
    X(mergeable_ranks, "_mergeable_ranks")      \
    X(special_tokens, "_special_tokens")        \
    X(pat_str, "_pat_str")                      \
    X(dunder_name, "__name__")                  \
    X(dunder_builtins, "__builtins__")          \
    X(builtins, "builtins")                     \
    /* constants */                             \
    X(empty, "")                                \
    X(content, "content")                       \
    X(nfd, "NFD")                               \
    X(mn, "Mn")                                 \
    X(cl100k_base, "cl100k_base")               \
    X(default_model, "gpt-4o")                  \
    X(dotdot, "..")                             \
    X(edge_pattern, "^[^\\w]+|[^\\w]+$")

namespace nq {

struct InternedStrings {
#define NQ_DECLARE_STRING(name, text) PyObject* name;
    NQ_STRINGS(NQ_DECLARE_STRING)
#undef NQ_DECLARE_STRING
};

// Process-wide; filled by interned_init() and never released (the module
// lives until the process ends). Defined in interned.cpp.
extern InternedStrings interned;

// Creates whatever is still missing; -1 with MemoryError on failure, in
// which case a later call carries on where this one stopped.
int interned_init() noexcept;

}  // namespace nq
