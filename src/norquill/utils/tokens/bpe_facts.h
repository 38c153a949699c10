// What the linear merge of long pieces (bpe_linear.h) knows of the tokens
// of one rank table, worked out once per table from the table alone.
//
// Merging a token's bytes on their own either ends in the token itself
// (the token is reachable) or in several parts (merging never makes it,
// in any text). A reachable token of two bytes or more is made by one last
// join of two tokens, its parts, and merging makes it by that same join
// wherever it makes it: the merges inside a span that ends as one part
// come in the order they take in the span's bytes alone.
#pragma once

#include "tokens/bpe_ranks.h"

#include <cstddef>
#include <cstdint>

namespace nq {

struct TokenFacts {
    uint32_t left;     // the parts of its last join; no_rank for a byte
    uint32_t right;    // (and for a token that is not reachable)
    uint32_t shorter;  // the longest reachable token that is a proper prefix; no_rank for a byte
    uint8_t length;    // its bytes; 0: no token of this rank
    bool reachable;
    bool repeats;  // reachable and compatible with itself (below)
};

class MergeFacts {
public:
    // The facts of a finished table, made on the first call for it (a
    // thread that asks while another makes them gets null meanwhile). Null
    // also when memory runs out, when ranks reach past what the facts
    // number, or when some token is made of a part of a higher rank than
    // its own: the linear merge reads merge order from ranks, which only
    // holds where every part ranks below what it joins into.
    static const MergeFacts* of(const RankTable& ranks) noexcept;

    const TokenFacts& token(uint32_t rank) const noexcept { return tokens_[rank]; }

    // A number from 1 to 63 that no other facts of the process have.
    uint32_t number() const noexcept { return number_; }

    // The token whose last join is of `left` and `right`, or no_rank.
    uint32_t joined(uint32_t left, uint32_t right) const noexcept
    {
        uint64_t key = (uint64_t{left} << rank_bits | right) + 1;
        for (size_t i = slot_of(key);; i = (i + 1) & join_mask_) {
            uint64_t slot = joins_[i];
            if (slot == 0)
                return no_rank;
            if (slot >> rank_bits == key)
                return static_cast<uint32_t>(slot & (rank_limit - 1));
        }
    }

    // Whether two reachable tokens are compatible: merging the bytes of
    // `a` then `b` alone ends in a and b.
    //
    // Before any join across their boundary, the merges are those that
    // make a and b, in the order of their keys: rank << 2, | 2 on b's side,
    // since of equal ranks (the same token twice) the leftmost joins first;
    // ranks give that order because every part ranks below what it joins
    // into. The boundary lies between a's rightmost part x and b's leftmost
    // part y, which climb a's right edge and b's left edge as merging goes
    // on. A join of x and y (key rank << 2 | 1: after a's own joins of its
    // rank, before b's) comes first if it ranks below the key `limit` of the
    // join that next makes a larger x or y. The walk goes back from the end,
    // where nothing else comes, through each (x, y) in turn. A join of x and
    // y into a token whose own last join is another never comes first at
    // all (it would make that token by x and y), so only last joins count.
    bool compatible(uint32_t a, uint32_t b) const noexcept
    {
        uint64_t limit = UINT64_MAX;
        uint32_t x = a, y = b;
        for (;;) {
            uint32_t made = joined(x, y);
            if (made != no_rank && (uint64_t{made} << 2 | 1) < limit)
                return false;
            const TokenFacts& left = tokens_[x];
            const TokenFacts& right = tokens_[y];
            // When each was made; a byte was there from the start (a token
            // made by a join ranks above its parts, so above 0).
            uint64_t made_x = left.left == no_rank ? 0 : uint64_t{x} << 2;
            uint64_t made_y = right.left == no_rank ? 0 : (uint64_t{y} << 2 | 2);
            if (made_x == 0 && made_y == 0)
                return true;
            if (made_x > made_y) {
                limit = made_x;
                x = left.right;
            } else {
                limit = made_y;
                y = right.left;
            }
        }
    }

    // The longest reachable token that [bytes, bytes + remaining) begins
    // with, remaining >= 1.
    uint32_t longest_at(const RankTable& ranks, const uint8_t* bytes,
                        size_t remaining) const noexcept;

    // At most how long a reachable token that begins at `bytes` is, from
    // its first three bytes (of `remaining` >= 1): no merge ever joins
    // across a position that no such token starting before it reaches past.
    size_t reach_at(const uint8_t* bytes, size_t remaining) const noexcept
    {
        if (remaining < 2)
            return 1;
        size_t first_two = size_t{bytes[0]} << 8 | bytes[1];
        size_t pair = (lengths_[first_two] & 1) != 0 ? 2 : 1;
        if (remaining < 3 || longest_[first_two] < 3)
            return pair;
        uint32_t key = static_cast<uint32_t>(first_two << 8 | bytes[2]);
        for (size_t i = reach_slot_of(key);; i = (i + 1) & reach_mask_) {
            uint32_t slot = reaches_[i];
            if (slot == 0)
                return pair;
            if (slot >> 8 == key)
                return slot & 0xFF;
        }
    }

    // Ranks below this are what the facts number.
    static constexpr int rank_bits = 21;
    static constexpr uint32_t rank_limit = 1u << rank_bits;

private:
    MergeFacts() = default;
    static MergeFacts* make(const RankTable& ranks, uint32_t number) noexcept;
    static void destroy(MergeFacts* facts) noexcept;
    bool find_parts(const RankTable& ranks, const uint8_t* arena, const uint32_t* offsets) noexcept;
    void find_shorter(const RankTable& ranks, const uint8_t* arena,
                      const uint32_t* offsets) noexcept;
    bool index_joins() noexcept;
    void index_lengths(const uint8_t* arena, const uint32_t* offsets) noexcept;
    bool index_reaches(const uint8_t* arena, const uint32_t* offsets) noexcept;

    size_t reach_slot_of(uint32_t key) const noexcept
    {
        return static_cast<size_t>((key * 0x9E3779B1u) >> 8) & reach_mask_;
    }
    size_t slot_of(uint64_t key) const noexcept
    {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & join_mask_;
    }

    // Lengths of 2 to 65 bytes as bits 0 to 63, per first two bytes.
    static constexpr size_t masked_lengths = 64;

    TokenFacts* tokens_ = nullptr;  // indexed by rank, up to ranks_
    void* tokens_block_ = nullptr;
    uint32_t ranks_ = 0;  // the highest rank + 1
    uint32_t number_ = 0;
    // The joins, open addressing: (key + 1) << rank_bits | joined, where
    // key = left << rank_bits | right; 0 is an empty slot.
    uint64_t* joins_ = nullptr;
    void* joins_block_ = nullptr;
    size_t join_mask_ = 0;
    // Per first two bytes: the lengths of the reachable tokens that begin
    // with them, as bits, and the longest of those lengths.
    uint64_t* lengths_ = nullptr;
    uint8_t* longest_ = nullptr;
    // Per first three bytes, of the reachable tokens of three bytes or
    // more: the first three bytes << 8 | the longest length, open
    // addressing; 0 is an empty slot.
    uint32_t* reaches_ = nullptr;
    size_t reach_mask_ = 0;
};

}  // namespace nq
