// How many tokens byte-pair merging makes of one piece of text, by the
// rule of tiktoken's core: while some neighbouring pair of parts joins into
// a token, join the pair of the lowest rank, the leftmost of equal ones,
// with ranks looked up on the joined bytes.
#pragma once

#include "tokens/bpe_ranks.h"

#include <cstddef>
#include <cstdint>

namespace nq {

// Called now and then while a long piece is merged (the caller may take
// the interpreter lock back there to run signal handlers); false stops the
// merge.
struct MergePause {
    bool (*resume)(void* context) noexcept;
    void* context;
};

// What count_merged_tokens returns when it could not finish: memory for a
// long piece's work ran out (no exception is set: the caller may hold no
// interpreter lock), or a pause said to stop.
inline constexpr size_t merge_no_memory = SIZE_MAX;
inline constexpr size_t merge_stopped = SIZE_MAX - 1;

// The number of tokens of the piece [bytes, bytes + length), 2 <= length
// < 2^31, that is not a token itself (the caller has looked it up).
size_t count_merged_tokens(const RankTable& ranks, const uint8_t* bytes, size_t length,
                           const MergePause* pause) noexcept;

// Whether count_merged_tokens merges the piece with the linear merge
// (bpe_linear.h), where that is the fastest: pieces that repeat a short
// stretch of bytes.
bool merges_linearly(const uint8_t* bytes, size_t length) noexcept;

// The longest piece that merge_by_scan takes.
inline constexpr size_t longest_scanned_piece = 256;

// Merges the piece [bytes, bytes + length), 1 <= length <=
// longest_scanned_piece, by rescanning its pairs after every join (the
// fastest way for the few parts of a word) and returns the number of
// parts left. *last_join, when asked for, is where the right-hand part of
// the last join began (0 when nothing joined): for a token that merges into
// itself, the join that made it.
size_t merge_by_scan(const RankTable& ranks, const uint8_t* bytes, size_t length,
                     size_t* last_join) noexcept;

}  // namespace nq
