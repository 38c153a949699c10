// Byte-pair merging of a long piece in time linear in its length: the
// count that bpe_merge.h's rule gives, found by a search over the tokens
// that spell the piece instead of by replaying its merges.
#pragma once

#include "tokens/bpe_merge.h"
#include "tokens/bpe_ranks.h"

#include <cstddef>
#include <cstdint>

namespace nq {

// What count_linear returns when the table has no facts (bpe_facts.h) to
// search with; the caller merges the piece another way.
inline constexpr size_t linear_unavailable = SIZE_MAX - 2;

// The number of tokens of the piece [bytes, bytes + length), 2 <= length
// < 2^31, or linear_unavailable, merge_no_memory or merge_stopped (as
// count_merged_tokens).
size_t count_linear(const RankTable& ranks, const uint8_t* bytes, size_t length,
                    const MergePause* pause) noexcept;

}  // namespace nq
