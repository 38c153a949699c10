// The flat rank table of bpe_ranks.h.
#include "bpe_ranks.h"

#include <cstring>
#include <new>

namespace nq {
namespace {

// Each step can be undone (a shift-xor by half the width, a product with an odd constant), so two
// different inputs never mix to the same value.
inline uint64_t mix(uint64_t x) noexcept
{
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return x;
}

// Room for `count` keys at a load of at most one half.
size_t slots_for(size_t count) noexcept
{
    // The count stays a power of two, so that slots - 1 works as an index mask: 100000 keys need
    // 200000 slots and get 262144.
    size_t slots = 1024;
    while (slots < 2 * count)
        slots *= 2;
    return slots;
}

}  // namespace

uint64_t hash_bytes(const uint8_t* bytes, size_t length) noexcept
{
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (length * 0xC2B2AE3D27D4EB4Full);
    while (length >= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, 8);
        h = mix(h ^ word) + 0x165667B19E3779F9ull;
        bytes += 8;
        length -= 8;
    }
    if (length != 0) {
        uint64_t word = 0;
        // The one to seven bytes left over are zero-padded, so "a" and "a\0" read as the same
        // word; the length mixed in below tells them apart.
        std::memcpy(&word, bytes, length);
        h = mix(h ^ word ^ (uint64_t{length} << 59));
    }
    return mix(h);
}

uint32_t RankTable::lookup(const uint8_t* bytes, size_t length) const noexcept
{
    uint64_t h = hash_bytes(bytes, length);
    uint32_t tag = static_cast<uint32_t>(h >> 32);
    // Linear probing needs no bound: add() stops at capacity_ keys, at most half the slots, so an
    // empty one always ends the walk.
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.length == 0)
            return no_rank;
        // The low hash bits chose the slot, so the tag holds the high ones; it spares most
        // comparisons of bytes, but only memcmp settles a match.
        if (slot.hash == tag && slot.length == length &&
            std::memcmp(arena_ + slot.offset, bytes, length) == 0)
            return slot.rank;
    }
}

RankTable* RankTable::start(size_t capacity) noexcept
{
    void* place = PyMem_RawMalloc(sizeof(RankTable));
    if (place == nullptr)
        return nullptr;
    RankTable* table = new (place) RankTable();
    size_t slots = slots_for(capacity);
    table->mask_ = slots - 1;
    table->capacity_ = capacity;
    table->arena_size_ = 8 * capacity + 64;
    table->pairs_ = static_cast<uint32_t*>(PyMem_RawMalloc(65536 * sizeof(uint32_t)));
    // Zeroed memory matters here: length 0 is what marks a slot as empty.
    table->slots_ = static_cast<Slot*>(PyMem_RawCalloc(slots, sizeof(Slot)));
    table->arena_ = static_cast<uint8_t*>(PyMem_RawMalloc(table->arena_size_));
    // One bit per possible rank, 2 MiB in all.
    table->ranks_seen_ = static_cast<uint8_t*>(PyMem_RawCalloc(max_rank / 8, 1));
    if (table->pairs_ == nullptr || table->slots_ == nullptr || table->arena_ == nullptr ||
        table->ranks_seen_ == nullptr) {
        destroy(table);
        return nullptr;
    }
    for (uint32_t& rank : table->singles_)
        rank = no_rank;
    for (size_t i = 0; i < 65536; ++i)
        table->pairs_[i] = no_rank;
    return table;
}

RankTable::Added RankTable::add(const uint8_t* bytes, size_t length, uint32_t rank) noexcept
{
    // The order counts: length is checked before rank_of() reads the bytes, and rank before it
    // indexes the bitmap. Rank 10 is bit 2 of byte 1.
    if (length == 0 || length > max_token_bytes || rank >= max_rank || count_ == capacity_ ||
        rank_of(bytes, length) != no_rank || (ranks_seen_[rank >> 3] & (1u << (rank & 7))))
        return Added::refused;
    ranks_seen_[rank >> 3] |= static_cast<uint8_t>(1u << (rank & 7));
    ++count_;
    if (length == 1) {
        singles_[bytes[0]] = rank;
        return Added::yes;
    }
    if (length == 2) {
        pairs_[bytes[0] << 8 | bytes[1]] = rank;
        return Added::yes;
    }
    if (arena_used_ + length > arena_size_) {
        // Slots keep 32-bit offsets rather than pointers, so the arena may move when it grows but
        // must not outgrow them.
        size_t size = 2 * arena_size_ + length;
        if (size > 0xFFFFFFFFu)
            return Added::refused;
        auto* grown = static_cast<uint8_t*>(PyMem_RawRealloc(arena_, size));
        if (grown == nullptr)
            return Added::no_memory;
        arena_ = grown;
        arena_size_ = size;
    }
    uint64_t h = hash_bytes(bytes, length);
    size_t i = h & mask_;
    // Only a free slot is looked for, since rank_of() above has already ruled out equal bytes.
    while (slots_[i].length != 0)
        i = (i + 1) & mask_;
    std::memcpy(arena_ + arena_used_, bytes, length);
    slots_[i] = {.offset = static_cast<uint32_t>(arena_used_),
                 .rank = rank,
                 .hash = static_cast<uint32_t>(h >> 32),
                 .length = static_cast<uint16_t>(length)};
    arena_used_ += length;
    // Tokens of one or two bytes never get here; rank_of() answers those before it consults
    // longest_.
    if (length > longest_)
        longest_ = length;
    return Added::yes;
}

bool RankTable::has_every_byte() const noexcept
{
    for (uint32_t rank : singles_)
        if (rank == no_rank)
            return false;
    return true;
}

void RankTable::finish() noexcept
{
    PyMem_RawFree(ranks_seen_);
    ranks_seen_ = nullptr;
    memory_ = sizeof(RankTable) + 65536 * sizeof(uint32_t) + (mask_ + 1) * sizeof(Slot) +
              arena_size_;
}

void RankTable::destroy(RankTable* table) noexcept
{
    if (table == nullptr)
        return;
    PyMem_RawFree(table->pairs_);
    PyMem_RawFree(table->slots_);
    PyMem_RawFree(table->arena_);
    PyMem_RawFree(table->ranks_seen_);
    // The object was built by placement new in raw memory, so its destructor is called by hand
    // before that memory is freed.
    table->~RankTable();
    PyMem_RawFree(table);
}

}  // namespace nq
