// Memory for the counter's large tables (the rank table, each thread's
// memo), on huge pages where the system gives them on request (Linux's
// transparent huge pages). Counting looks a token up at a place no cache
// predicts, and with ordinary pages most such lookups in a table of
// megabytes also miss the address translation cache: a huge page is one
// entry there for two megabytes.
#pragma once

#include <cstddef>

namespace nq {

// Zeroed memory of `bytes` bytes, aligned to a huge page when it spans
// one or more, or nullptr when memory runs out. *block receives what
// release_table_memory frees (it may differ from the result).
void* table_memory(size_t bytes, void** block) noexcept;

// Frees a block from table_memory; nullptr is allowed.
void release_table_memory(void* block) noexcept;

}  // namespace nq
