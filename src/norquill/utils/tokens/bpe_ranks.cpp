// The flat rank table of bpe_ranks.h.
#include "tokens/bpe_ranks.h"

#include "tokens/table_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace nq {
namespace {

using rank_hash::hash_key;
using rank_hash::head_of;
using rank_hash::second_of;
using rank_hash::slots_for;

}  // namespace

// The filter's two bits of a hash (bits the table's slot index leaves).
inline size_t filter_bit(uint64_t hash, int which) noexcept
{
    // Which 0 takes bits 40 to 60 and which 1 takes bits 20 to 40; 21 bits give 0 to 2^21 - 1, the
    // range of filter_bits.
    return static_cast<size_t>(hash >> (which == 0 ? 40 : 20)) & ((size_t{1} << 21) - 1);
}

// A clear bit proves that no stored token of three bytes or more has this hash. Two set bits prove
// nothing, as other tokens may have set them, so the caller must still probe.
bool RankTable::may_hold(uint64_t hash) const noexcept
{
    size_t a = filter_bit(hash, 0), b = filter_bit(hash, 1);
    return (filter_[a >> 6] >> (a & 63) & 1) && (filter_[b >> 6] >> (b & 63) & 1);
}

uint32_t RankTable::lookup(const uint8_t* bytes, size_t length) const noexcept
{
    uint64_t head = head_of(bytes, length);
    uint64_t second = second_of(bytes, length);
    // The limit is the key's own end, so hashing reads nothing past it; the hash equals
    // begin_lookup's for the same bytes whatever limit that was given.
    uint64_t h = hash_key(head, second, bytes, length, bytes + length);
    if (hot_ == nullptr)  // still being filled
        return probe(slots_, mask_, arena_, head, second, h, bytes, length);
    uint32_t rank = probe(hot_, hot_mask_, arena_, head, second, h, bytes, length);
    // A miss in the hot table only says that the token is not among the lowest ranks; the filter
    // then decides whether the large table need be read.
    if (rank != no_rank || !may_hold(h))
        return rank;
    return probe(slots_, mask_, arena_, head, second, h, bytes, length);
}

RankTable* RankTable::start(size_t capacity) noexcept
{
    void* place = PyMem_RawMalloc(sizeof(RankTable));
    if (place == nullptr)
        return nullptr;
    RankTable* table = new (place) RankTable();
    // Atomic, so tables started on different threads still get different ids; the first is 1.
    static std::atomic<uint64_t> tables_started{0};
    table->id_ = ++tables_started;
    // For a capacity of 1000, slots_for doubles 1024 to 2048 and the mask is 2047. At least half
    // the slots stay empty, which is what ends every probe.
    size_t slots = slots_for(capacity);
    table->mask_ = slots - 1;
    table->capacity_ = capacity;
    table->arena_size_ = 8 * capacity + 64;
    table->pairs_ = static_cast<uint32_t*>(PyMem_RawMalloc(65536 * sizeof(uint32_t)));
    table->slots_ = static_cast<Slot*>(table_memory(slots * sizeof(Slot), &table->slots_block_));
    table->arena_ = static_cast<uint8_t*>(PyMem_RawMalloc(table->arena_size_));
    table->ranks_seen_ = static_cast<uint8_t*>(PyMem_RawCalloc(max_rank / 8, 1));
    if (table->pairs_ == nullptr || table->slots_ == nullptr || table->arena_ == nullptr ||
        table->ranks_seen_ == nullptr) {
        // Members not yet allocated are still nullptr from their initializers, so a half-built
        // table can be destroyed.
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
    // The order matters: the length is checked before rank_of reads any byte, and the rank before
    // it indexes ranks_seen_.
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
        // The first byte is the high one, as in rank_of: 0x61 0x62 goes to entry 0x6162.
        pairs_[bytes[0] << 8 | bytes[1]] = rank;
        return Added::yes;
    }
    if (length > inline_bytes && arena_used_ + length > arena_size_) {
        size_t size = 2 * arena_size_ + length;
        // A slot keeps its arena offset in 32 bits, so the arena may not outgrow them.
        if (size > 0xFFFFFFFFu)
            return Added::refused;
        auto* grown = static_cast<uint8_t*>(PyMem_RawRealloc(arena_, size));
        if (grown == nullptr)
            return Added::no_memory;
        arena_ = grown;
        arena_size_ = size;
    }
    uint64_t head = head_of(bytes, length);
    uint64_t second = second_of(bytes, length);
    size_t i = hash_key(head, second, bytes, length, bytes + length) & mask_;
    // No keys are compared here: rank_of has already found the token absent, so the first empty
    // slot from its hash on is the right one.
    while (slots_[i].rank_size != 0)
        i = (i + 1) & mask_;
    uint32_t rest =
        length <= inline_bytes ? static_cast<uint32_t>(second) : static_cast<uint32_t>(arena_used_);
    // Rank 5 and length 3 pack to 5 * 256 + 3 = 1283. The length is at least 3 here, so even rank
    // 0 never looks like an empty slot.
    slots_[i] = {
        .head = head, .rest = rest, .rank_size = rank << 8 | static_cast<uint32_t>(length)};
    if (length > inline_bytes) {
        // The head already holds the first eight bytes, so a token of 13 bytes adds five to the
        // arena.
        std::memcpy(arena_ + arena_used_, bytes + 8, length - 8);
        arena_used_ += length - 8;
    }
    if (length > longest_)
        longest_ = length;
    return Added::yes;
}

size_t RankTable::key_bytes(const Slot& slot, uint8_t* key) const noexcept
{
    // Its head, then the slot's rest or the arena.
    size_t length = slot.rank_size & 0xFF;
    std::memcpy(key, &slot.head, length < 8 ? length : 8);
    if (length > inline_bytes)
        std::memcpy(key + 8, arena_ + slot.rest, length - 8);
    else if (length > 8)
        std::memcpy(key + 8, &slot.rest, length - 8);
    return length;
}

bool RankTable::has_every_byte() const noexcept
{
    return std::ranges::none_of(singles_, [](uint32_t rank) { return rank == no_rank; });
}

// Call this once, after the last add(), which needs the ranks_seen_ freed here.
bool RankTable::finish() noexcept
{
    PyMem_RawFree(ranks_seen_);
    ranks_seen_ = nullptr;
    size_t hot_count = 0;
    for (size_t i = 0; i <= mask_; ++i)
        if (slots_[i].rank_size != 0 && (slots_[i].rank_size >> 8) < hot_ranks)
            ++hot_count;
    // Ranks are unique, so at most 8192 tokens are hot and this table has at most 16384 slots.
    size_t hot_slots = slots_for(hot_count);
    auto* hot = static_cast<Slot*>(PyMem_RawCalloc(hot_slots, sizeof(Slot)));
    auto* filter = static_cast<uint64_t*>(PyMem_RawCalloc(filter_bits / 64, sizeof(uint64_t)));
    if (hot == nullptr || filter == nullptr) {
        PyMem_RawFree(hot);
        PyMem_RawFree(filter);
        return false;
    }
    for (size_t i = 0; i <= mask_; ++i) {
        const Slot& slot = slots_[i];
        if (slot.rank_size == 0)
            continue;
        // The key's bytes again, to hash them.
        uint8_t key[max_token_bytes];
        size_t length = key_bytes(slot, key);
        // Slots do not store their hash, and for a long token rest is an arena offset, so the
        // second word has to come from the rebuilt key.
        uint64_t h = hash_key(slot.head, second_of(key, length), key, length, key + length);
        for (int which = 0; which < 2; ++which) {
            size_t bit = filter_bit(h, which);
            filter[bit >> 6] |= uint64_t{1} << (bit & 63);
        }
        if ((slot.rank_size >> 8) < hot_ranks) {
            size_t j = h & (hot_slots - 1);
            while (hot[j].rank_size != 0)
                j = (j + 1) & (hot_slots - 1);
            // The copy keeps its arena offset, so both tables read the same arena.
            hot[j] = slot;
        }
    }
    // Set only when both tables are complete, since lookup() takes a non-null hot_ to mean that
    // the filter exists too.
    hot_ = hot;
    hot_mask_ = hot_slots - 1;
    filter_ = filter;
    return true;
}

void RankTable::destroy(RankTable* table) noexcept
{
    if (table == nullptr)
        return;
    PyMem_RawFree(table->pairs_);
    release_table_memory(table->slots_block_);
    PyMem_RawFree(table->arena_);
    PyMem_RawFree(table->ranks_seen_);
    PyMem_RawFree(table->hot_);
    PyMem_RawFree(table->filter_);
    // The table was built by placement new in raw memory, so its destructor is run by hand before
    // that memory is freed.
    table->~RankTable();
    PyMem_RawFree(table);
}

}  // namespace nq
