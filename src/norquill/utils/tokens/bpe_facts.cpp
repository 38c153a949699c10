// The facts of a rank table's tokens (bpe_facts.h).
#include "tokens/bpe_facts.h"

#include "tokens/bpe_merge.h"
#include "tokens/table_memory.h"

#include <atomic>
#include <cstring>
#include <new>

namespace nq {
namespace {

// The facts made so far, by table id (ids are never given twice, and
// finished tables are never freed, so an entry never goes stale). An entry
// is claimed by its id before its facts are made, so that one thread makes
// them; its facts stay null while they are made, and for good when they
// cannot be. Past the last entry, tables merge without facts.
struct Made {
    // 0 marks a free entry, so the claim below is an exchange from 0 to the table's id.
    std::atomic<uint64_t> table;
    std::atomic<const MergeFacts*> facts;
};
constexpr int made_entries = 32;
Made made[made_entries];

}  // namespace

// Entries are claimed in order and never given back, so the first free one met proves that the id
// is not held further on. The answer is also null while another thread is still making the facts,
// so a caller must take null as "merge without them" and not wait.
const MergeFacts* MergeFacts::of(const RankTable& ranks) noexcept
{
    if (!ranks.finished())
        return nullptr;
    uint64_t id = ranks.id();
    for (int k = 0; k < made_entries; ++k) {
        Made& entry = made[k];
        uint64_t held = entry.table.load(std::memory_order_acquire);
        // When another thread wins the entry, the failed exchange writes the winner's id into
        // held. The comparison below then sees whether that thread claimed it for this same table;
        // if not, the search goes on.
        if (held == 0 && entry.table.compare_exchange_strong(held, id)) {
            MergeFacts* facts = make(ranks, static_cast<uint32_t>(k + 1));
            // The release store pairs with the acquire load below: a thread that sees the pointer
            // also sees everything make() wrote behind it.
            entry.facts.store(facts, std::memory_order_release);
            return facts;
        }
        if (held == id)
            return entry.facts.load(std::memory_order_acquire);
    }
    return nullptr;
}

// Works in stages that each read what the earlier ones left: token bytes, reachability and last
// joins, lengths by first two bytes, shorter prefixes, then the join and reach indexes, and last
// the repeats flags. A failure at any stage skips the rest and gives up the whole object.
MergeFacts* MergeFacts::make(const RankTable& ranks, uint32_t number) noexcept
{
    uint32_t highest = 0;
    size_t total_bytes = 0;
    ranks.each_token([&](const uint8_t*, size_t length, uint32_t rank) {
        highest = rank > highest ? rank : highest;
        total_bytes += length;
    });
    // Ranks index arrays here and are packed side by side into 64-bit words by index_joins, so a
    // table that ranks too high gets no facts at all.
    if (highest >= rank_limit)
        return nullptr;
    void* place = PyMem_RawMalloc(sizeof(MergeFacts));
    if (place == nullptr)
        return nullptr;
    auto* facts = new (place) MergeFacts();
    facts->ranks_ = highest + 1;
    facts->number_ = number;
    facts->tokens_ = static_cast<TokenFacts*>(
        table_memory(facts->ranks_ * sizeof(TokenFacts), &facts->tokens_block_));
    // Each token's bytes, by rank, while the facts are worked out.
    auto* offsets = static_cast<uint32_t*>(PyMem_RawMalloc(facts->ranks_ * sizeof(uint32_t)));
    auto* arena = static_cast<uint8_t*>(PyMem_RawMalloc(total_bytes + 1));
    bool made_all = facts->tokens_ != nullptr && offsets != nullptr && arena != nullptr;
    if (made_all) {
        uint32_t used = 0;
        // Only single bytes start out reachable; find_parts settles the longer tokens.
        ranks.each_token([&](const uint8_t* bytes, size_t length, uint32_t rank) {
            std::memcpy(arena + used, bytes, length);
            offsets[rank] = used;
            facts->tokens_[rank] = {.left = no_rank,
                                    .right = no_rank,
                                    .shorter = no_rank,
                                    .length = static_cast<uint8_t>(length),
                                    .reachable = length == 1,
                                    .repeats = false};
            used += static_cast<uint32_t>(length);
        });
        made_all = facts->find_parts(ranks, arena, offsets);
    }
    if (made_all) {
        // One element for each possible pair of first bytes, 256 * 256. Zeroed memory matters: it
        // reads as "no longer token begins with this pair".
        facts->lengths_ = static_cast<uint64_t*>(PyMem_RawCalloc(65536, sizeof(uint64_t)));
        facts->longest_ = static_cast<uint8_t*>(PyMem_RawCalloc(65536, 1));
        made_all = facts->lengths_ != nullptr && facts->longest_ != nullptr;
    }
    if (made_all) {
        facts->index_lengths(arena, offsets);
        // Has to follow index_lengths, because its search through longest_at reads lengths_ and
        // longest_.
        facts->find_shorter(ranks, arena, offsets);
        made_all = facts->index_joins() && facts->index_reaches(arena, offsets);
    }
    if (made_all) {
        for (uint32_t rank = 0; rank < facts->ranks_; ++rank) {
            TokenFacts& token = facts->tokens_[rank];
            token.repeats = token.reachable && facts->compatible(rank, rank);
        }
    }
    // The bytes are scratch for the work above and go on success and failure alike; freeing null
    // does nothing.
    PyMem_RawFree(offsets);
    PyMem_RawFree(arena);
    if (!made_all) {
        destroy(facts);
        return nullptr;
    }
    return facts;
}

// Also takes half-made facts from make(), so a member whose stage was not reached must still be
// null.
void MergeFacts::destroy(MergeFacts* facts) noexcept
{
    release_table_memory(facts->tokens_block_);
    release_table_memory(facts->joins_block_);
    PyMem_RawFree(facts->lengths_);
    PyMem_RawFree(facts->longest_);
    PyMem_RawFree(facts->reaches_);
    facts->~MergeFacts();
    PyMem_RawFree(facts);
}

// Merges each token's bytes alone: the reachable ones and their last
// joins. False when a part ranks at or above what it joins into.
bool MergeFacts::find_parts(const RankTable& ranks, const uint8_t* arena,
                            const uint32_t* offsets) noexcept
{
    for (uint32_t rank = 0; rank < ranks_; ++rank) {
        TokenFacts& token = tokens_[rank];
        if (token.length < 2)
            continue;
        const uint8_t* bytes = arena + offsets[rank];
        size_t join;
        // A token whose own bytes merge into several pieces stays unreachable and keeps no_rank
        // for its parts. Otherwise join is where the last merge met: for 5 bytes with join 3, left
        // is the first 3 bytes and right the other 2.
        if (merge_by_scan(ranks, bytes, token.length, &join) != 1)
            continue;
        token.reachable = true;
        token.left = ranks.rank_of(bytes, join);
        token.right = ranks.rank_of(bytes + join, token.length - join);
        if (token.left >= rank || token.right >= rank)
            return false;
    }
    return true;
}

// The longest reachable proper prefix of each reachable token (a single
// byte at the shortest: every byte is a token), once the lengths are
// indexed: the longest reachable token that its bytes but the last begin
// with.
void MergeFacts::find_shorter(const RankTable& ranks, const uint8_t* arena,
                              const uint32_t* offsets) noexcept
{
    for (uint32_t rank = 0; rank < ranks_; ++rank) {
        TokenFacts& token = tokens_[rank];
        // Holding back the last byte is what makes the prefix proper: for "abcd" the search sees
        // "abc" and can answer with "abc", "ab" or "a".
        if (token.reachable && token.length >= 2)
            token.shorter = longest_at(ranks, arena + offsets[rank], token.length - 1u);
    }
}

// Builds an open-addressing table from a pair of parts to the token they join into. No check for
// duplicates is needed: the parts' bytes in sequence are the token's bytes, so two different
// tokens cannot share a pair.
bool MergeFacts::index_joins() noexcept
{
    size_t joins = 0;
    for (uint32_t rank = 0; rank < ranks_; ++rank)
        joins += tokens_[rank].left != no_rank;
    size_t slots = rank_hash::slots_for(joins);
    joins_ = static_cast<uint64_t*>(table_memory(slots * sizeof(uint64_t), &joins_block_));
    if (joins_ == nullptr)
        return false;
    // Serves as a mask only for a power of two, which slots_for must give, with room for every
    // join or the probe below would not end.
    join_mask_ = slots - 1;
    for (uint32_t rank = 0; rank < ranks_; ++rank) {
        const TokenFacts& token = tokens_[rank];
        if (token.left == no_rank)
            continue;
        // The added 1 keeps the pair (0, 0) from giving key 0, as a slot of 0 means free. Parts 5
        // and 7 give (5 << rank_bits) + 8.
        uint64_t key = (uint64_t{token.left} << rank_bits | token.right) + 1;
        size_t i = slot_of(key);
        while (joins_[i] != 0)
            i = (i + 1) & join_mask_;
        joins_[i] = key << rank_bits | rank;
    }
    return true;
}

// Bit n of a pair's word stands for length n + 2, so a token of 5 bytes sets bit 3. Lengths past
// the bits leave their trace only in longest_, from which longest_at starts its one-by-one search.
void MergeFacts::index_lengths(const uint8_t* arena, const uint32_t* offsets) noexcept
{
    for (uint32_t rank = 0; rank < ranks_; ++rank) {
        const TokenFacts& token = tokens_[rank];
        if (!token.reachable || token.length < 2)
            continue;
        const uint8_t* bytes = arena + offsets[rank];
        size_t first_two = size_t{bytes[0]} << 8 | bytes[1];
        if (token.length - 2u < masked_lengths)
            lengths_[first_two] |= uint64_t{1} << (token.length - 2);
        if (token.length > longest_[first_two])
            longest_[first_two] = token.length;
    }
}

// Maps the first three bytes of reachable tokens to the greatest length among them. Counting
// tokens rather than distinct keys can only make the table roomier.
bool MergeFacts::index_reaches(const uint8_t* arena, const uint32_t* offsets) noexcept
{
    size_t tokens = 0;
    for (uint32_t rank = 0; rank < ranks_; ++rank)
        tokens += tokens_[rank].reachable && tokens_[rank].length >= 3;
    size_t slots = rank_hash::slots_for(tokens);
    reaches_ = static_cast<uint32_t*>(PyMem_RawCalloc(slots, sizeof(uint32_t)));
    if (reaches_ == nullptr)
        return false;
    reach_mask_ = slots - 1;
    for (uint32_t rank = 0; rank < ranks_; ++rank) {
        const TokenFacts& token = tokens_[rank];
        if (!token.reachable || token.length < 3)
            continue;
        const uint8_t* bytes = arena + offsets[rank];
        auto key = static_cast<uint32_t>(bytes[0] << 16 | bytes[1] << 8 | bytes[2]);
        size_t i = reach_slot_of(key);
        // An entry is the 24-bit key above an 8-bit length. The length is at least 3, so even the
        // key of three zero bytes is never mistaken for a free slot.
        while (reaches_[i] != 0 && reaches_[i] >> 8 != key)
            i = (i + 1) & reach_mask_;
        uint32_t longest = reaches_[i] & 0xFF;
        // With "the" and "there", both under key 0x746865, the slot ends as 0x74686505 in
        // whichever order they come.
        reaches_[i] = key << 8 | (token.length > longest ? token.length : longest);
    }
    return true;
}

// The rank of the longest reachable token that starts at bytes and fits in remaining, which must
// be at least 1 since the first byte is read unconditionally.
uint32_t MergeFacts::longest_at(const RankTable& ranks, const uint8_t* bytes,
                                size_t remaining) const noexcept
{
    uint32_t byte = ranks.rank_of(bytes, 1);
    if (remaining < 2)
        return byte;
    size_t first_two = size_t{bytes[0]} << 8 | bytes[1];
    // Lengths beyond the bits, one by one (runs of spaces and the like).
    size_t longest = longest_[first_two] < remaining ? longest_[first_two] : remaining;
    for (size_t length = longest; length >= 2 + masked_lengths; --length) {
        uint32_t rank = ranks.rank_of(bytes, length);
        if (rank != no_rank && tokens_[rank].reachable)
            return rank;
    }
    uint64_t lengths = lengths_[first_two];
    // Drops lengths that would read past remaining. With 64 masked lengths and remaining 4, the
    // shift is 61 and bits 0 to 2 stay, for lengths 2 to 4. The condition also keeps the
    // subtraction from wrapping.
    if (remaining - 2 < masked_lengths)
        lengths &= ~uint64_t{0} >> (masked_lengths - 1 - (remaining - 2));
    while (lengths != 0) {
        // The highest bit is the greatest length, so the first hit is the longest token.
        int bit = 63 - __builtin_clzll(lengths);
        uint32_t rank = ranks.rank_of(bytes, static_cast<size_t>(bit) + 2);
        // A bit says only that some reachable token with these first two bytes has this length;
        // the remaining bytes may differ, so the lookup decides.
        if (rank != no_rank && tokens_[rank].reachable)
            return rank;
        lengths &= ~(uint64_t{1} << bit);
    }
    return byte;
}

}  // namespace nq
