// The ranks of one BPE encoding, as the native counter looks them up: a
// flat table from token bytes to rank, built once from the encoding's
// ranks dict and never changed afterwards, so that counts running without
// the interpreter lock may read it at any time.
#pragma once

#include "object.h"

#include <cstddef>
#include <cstdint>

namespace nq {

// A pair of pieces that no rank joins (tiktoken's Rank::MAX).
inline constexpr uint32_t no_rank = 0xFFFFFFFFu;

class RankTable {
public:
    // An empty table with room for `capacity` tokens, filled with add()
    // and then published; nullptr when memory runs out.
    static RankTable* start(size_t capacity) noexcept;

    // What add() says of a token.
    enum class Added { yes, refused, no_memory };

    // Adds a token. It is refused when the counter does not support it:
    // no bytes, more than max_token_bytes, a rank of max_rank or more, a
    // rank or bytes that the table holds already, or more tokens than the
    // capacity.
    Added add(const uint8_t* bytes, size_t length, uint32_t rank) noexcept;

    // Whether every single byte is a token: merging starts from bytes, and
    // a piece that ended on a byte without a rank could not be counted.
    bool has_every_byte() const noexcept;

    // Frees a table that no count can be using (one never published).
    static void destroy(RankTable* table) noexcept;

    // Ends the filling: frees what only it needed and builds the small
    // tables that lookups try first. False when memory runs out (the table
    // may then only be destroyed).
    bool finish() noexcept;

    // The rank of the bytes [bytes, bytes + length), or no_rank.
    uint32_t rank_of(const uint8_t* bytes, size_t length) const noexcept
    {
        if (length == 2)
            return pairs_[bytes[0] << 8 | bytes[1]];
        if (length == 1)
            return singles_[bytes[0]];
        if (length > longest_)
            return no_rank;
        return lookup(bytes, length);
    }

    // Asks for the cache line where a lookup of these bytes starts.
    void prefetch(const uint8_t* bytes, size_t length) const noexcept;

    size_t size() const noexcept { return count_; }

    static constexpr size_t max_token_bytes = 255;
    static constexpr uint32_t max_rank = 1u << 24;

private:
    // A token of three bytes or more. Its first eight bytes (zero-padded)
    // are kept in the slot, so that most lookups read one cache line; the
    // rest of a longer token is in the arena.
    struct Slot {
        uint64_t head;
        uint32_t offset;     // of the bytes after the first eight, in arena_
        uint32_t rank_size;  // rank << 8 | length; 0: empty slot
    };

    uint32_t lookup(const uint8_t* bytes, size_t length) const noexcept;
    static uint32_t probe(const Slot* slots, size_t mask, const uint8_t* arena, uint64_t head,
                          uint64_t hash, const uint8_t* bytes, size_t length) noexcept;
    bool may_hold(uint64_t hash) const noexcept;

    // Most lookups are of common tokens, or of pairs that no token joins:
    // the tokens of the lowest ranks (the earliest merges, the commonest)
    // are copied into a small table of their own, and a bit filter over
    // every token answers most lookups of bytes that are none, so that
    // both stay in the cache while the large table mostly does not.
    static constexpr uint32_t hot_ranks = 8192;
    static constexpr size_t filter_bits = size_t{1} << 21;
    Slot* hot_ = nullptr;
    size_t hot_mask_ = 0;
    uint64_t* filter_ = nullptr;

    uint32_t singles_[256];
    uint32_t* pairs_ = nullptr;  // 65536 entries
    Slot* slots_ = nullptr;
    size_t mask_ = 0;
    uint8_t* arena_ = nullptr;
    size_t arena_used_ = 0;
    size_t arena_size_ = 0;
    size_t capacity_ = 0;
    uint8_t* ranks_seen_ = nullptr;  // one bit per rank, while filling
    size_t count_ = 0;
    size_t longest_ = 0;
};

}  // namespace nq
