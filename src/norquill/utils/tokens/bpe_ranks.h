// The ranks of one BPE encoding, as the native counter looks them up: a
// flat table from token bytes to rank, built once from the encoding's
// ranks dict and never changed afterwards, so that counts running without
// the interpreter lock may read it at any time.
#pragma once

#include "shared/object.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nq {

// The hash of a token's bytes, shared by the table and the lookups that
// the counter begins ahead of their use.
namespace rank_hash {

inline uint64_t mix(uint64_t x) noexcept
{
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
}

// The first eight bytes of a key (or of the rest of one), zero-padded,
// read without going past its end: from four bytes on, two loads of four that
// overlap (the bytes they share are the same, so or-ing them is exact).
inline uint64_t head_of(const uint8_t* bytes, size_t length) noexcept
{
    uint64_t head = 0;
    if (length >= 8) {
        std::memcpy(&head, bytes, 8);
    } else if (length >= 4) {
        uint32_t low, high;
        std::memcpy(&low, bytes, 4);
        std::memcpy(&high, bytes + length - 4, 4);
        head = low | uint64_t{high} << (8 * (length - 4));
    } else {
        for (size_t i = 0; i < length; ++i)
            head |= uint64_t{bytes[i]} << (8 * i);
    }
    return head;
}

// Up to eight bytes of a key as a word, zero-padded, in a buffer that ends
// at `limit`: where eight lie before it, one load masked to `length`
// without a branch on it (pieces of every length come in no order that a
// predictor could learn), else byte by byte.
inline uint64_t word_within(const uint8_t* bytes, size_t length, const uint8_t* limit) noexcept
{
    uint64_t word = 0;
    if (limit - bytes >= 8) {
        std::memcpy(&word, bytes, 8);
        size_t kept = length < 8 ? length : 8;
        return word & (~uint64_t{0} >> (64 - 8 * kept));
    }
    for (size_t i = 0; i < length && i < 8; ++i)
        word |= uint64_t{bytes[i]} << (8 * i);
    return word;
}

// The hash of a key whose first two words (its bytes 0 to 7 and 8 to 15,
// zero-padded) are `head` and `second`, in a buffer that ends at `limit`
// (at the key's end at the latest): one multiply for a key of up to eight
// bytes (most lookups), a round a word beyond.
inline uint64_t hash_key(uint64_t head, uint64_t second, const uint8_t* bytes, size_t length,
                         const uint8_t* limit) noexcept
{
    uint64_t h = (head ^ (length * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    if (length > 8) {
        h = mix(h ^ second) * 0x9E3779B97F4A7C15ull;
        for (size_t i = 16; i < length; i += 8)
            h = mix(h ^ word_within(bytes + i, length - i, limit)) * 0x9E3779B97F4A7C15ull;
    }
    return h ^ (h >> 31);
}

// The second word of a key (its bytes 8 to 15, zero-padded), 0 for a key
// of up to eight bytes.
inline uint64_t second_of(const uint8_t* bytes, size_t length) noexcept
{
    return length > 8 ? head_of(bytes + 8, length - 8) : 0;
}

// Equality of short byte strings without a call out.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, size_t length) noexcept
{
    for (; length >= 8; a += 8, b += 8, length -= 8) {
        uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y)
            return false;
    }
    for (; length != 0; --length)
        if (*a++ != *b++)
            return false;
    return true;
}

// The slots of an open-addressing table for `count` keys: a power of two,
// at a load of at most one half.
inline size_t slots_for(size_t count) noexcept
{
    size_t slots = 1024;
    while (slots < 2 * count)
        slots *= 2;
    return slots;
}

}  // namespace rank_hash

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

    // A lookup of a whole piece in two steps, so that the memory it reads
    // is on its way while other pieces are found: begin_lookup hashes the
    // bytes and asks for the cache line where the lookup starts, and
    // end_lookup, given the same bytes, gives their rank or no_rank. Such
    // lookups go straight to the large table, which holds every token: its
    // line has been asked for, the small tables' lines have not.
    // A piece of three bytes or more gets its head and hash even when it is
    // longer than every token, for the counter's memo, which keys on them.
    // The piece lies in a buffer that ends at `limit` (the text's end): its
    // words are read in single loads wherever eight bytes lie before that.
    struct Lookup {
        uint64_t head;    // the first eight bytes, zero-padded
        uint64_t second;  // the next eight, zero-padded
        uint64_t hash;
    };
    Lookup begin_lookup(const uint8_t* bytes, size_t length, const uint8_t* limit) const noexcept
    {
        if (length <= 2) {
            if (length == 2)
                __builtin_prefetch(&pairs_[bytes[0] << 8 | bytes[1]]);
            return {.head = 0, .second = 0, .hash = 0};
        }
        uint64_t head = rank_hash::word_within(bytes, length, limit);
        uint64_t second = length > 8 ? rank_hash::word_within(bytes + 8, length - 8, limit) : 0;
        uint64_t hash = rank_hash::hash_key(head, second, bytes, length, limit);
        if (length <= longest_)
            __builtin_prefetch(&slots_[hash & mask_]);
        return {.head = head, .second = second, .hash = hash};
    }
    uint32_t end_lookup(const Lookup& started, const uint8_t* bytes, size_t length) const noexcept
    {
        if (length <= 2 || length > longest_)
            return rank_of(bytes, length);
        return probe(slots_, mask_, arena_, started.head, started.second, started.hash, bytes,
                     length);
    }

    size_t size() const noexcept { return count_; }

    // Whether finish() has run: only then may lookups use the small tables,
    // and only a finished table is ever counted on without the lock.
    bool finished() const noexcept { return hot_ != nullptr; }

    // Calls visit(bytes, length, rank) once for every token, in no order.
    template <class Visit>
    void each_token(Visit visit) const noexcept
    {
        uint8_t key[max_token_bytes];
        for (size_t b = 0; b < 256; ++b) {
            key[0] = static_cast<uint8_t>(b);
            if (singles_[b] != no_rank)
                visit(key, size_t{1}, singles_[b]);
        }
        for (size_t pair = 0; pair < 65536; ++pair) {
            key[0] = static_cast<uint8_t>(pair >> 8);
            key[1] = static_cast<uint8_t>(pair);
            if (pairs_[pair] != no_rank)
                visit(key, size_t{2}, pairs_[pair]);
        }
        for (size_t i = 0; i <= mask_; ++i) {
            if (slots_[i].rank_size == 0)
                continue;
            size_t length = key_bytes(slots_[i], key);
            visit(key, length, slots_[i].rank_size >> 8);
        }
    }

    // A number no other table of the process has had: what a cache of
    // results on one table keys on (a table being filled may be freed and
    // its address given to the next one).
    uint64_t id() const noexcept { return id_; }

    static constexpr size_t max_token_bytes = 255;
    static constexpr uint32_t max_rank = 1u << 24;

private:
    // A token of three bytes or more. Its first eight bytes (zero-padded)
    // are kept in the slot, and so are the rest of a token of up to twelve,
    // so that nearly every lookup reads one cache line; the rest of a
    // longer token is in the arena.
    struct Slot {
        uint64_t head;
        // Bytes 8 to 11 of a token of 9 to 12 bytes, zero-padded; of a
        // longer one, the offset in arena_ of its bytes after the first 8.
        uint32_t rest;
        uint32_t rank_size;  // rank << 8 | length; 0: empty slot
    };
    static constexpr size_t inline_bytes = 12;

    uint32_t lookup(const uint8_t* bytes, size_t length) const noexcept;
    // Writes the bytes of a slot's token to `key` (room for max_token_bytes)
    // and returns their number.
    size_t key_bytes(const Slot& slot, uint8_t* key) const noexcept;
    // `second` is the key's bytes 8 to 15, zero-padded (0 for a key of up
    // to eight bytes).
    static uint32_t probe(const Slot* slots, size_t mask, const uint8_t* arena, uint64_t head,
                          uint64_t second, uint64_t hash, const uint8_t* bytes,
                          size_t length) noexcept
    {
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots[i];
            if (slot.rank_size == 0)
                return no_rank;
            if ((slot.rank_size & 0xFF) == length && slot.head == head &&
                (length <= 8 ||
                 (length <= inline_bytes
                      ? slot.rest == static_cast<uint32_t>(second)
                      : rank_hash::same_bytes(arena + slot.rest, bytes + 8, length - 8))))
                return slot.rank_size >> 8;
        }
    }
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
    void* slots_block_ = nullptr;  // what slots_ was allocated in
    size_t mask_ = 0;
    uint8_t* arena_ = nullptr;
    size_t arena_used_ = 0;
    size_t arena_size_ = 0;
    size_t capacity_ = 0;
    uint8_t* ranks_seen_ = nullptr;  // one bit per rank, while filling
    size_t count_ = 0;
    uint64_t id_ = 0;
    size_t longest_ = 0;
};

}  // namespace nq
