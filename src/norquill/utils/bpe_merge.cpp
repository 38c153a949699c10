// Byte-pair merging, counting only (bpe_merge.h).
//
// Short pieces keep their parts in a small array and scan it for the
// lowest rank after every merge, as tiktoken's core does: for the few
// parts of a word that is the fastest way. Longer pieces would make that
// quadratic, so they keep a linked list of parts and a heap of candidate
// pairs keyed by (rank, start), which gives the same order of merges: the
// lowest rank first, and among equal ranks the smallest start, which is
// the leftmost pair. A heap entry whose pair has changed since it was
// pushed is recognised and skipped when it comes up. That needs every rank
// to name one token (RankTable refuses tables where two share a rank): a
// part's pair only ever grows to the right, so its rank never repeats.
#include "bpe_merge.h"

#include <cstring>

namespace nq {
namespace {

constexpr size_t short_piece = 128;

size_t count_short(const RankTable& ranks, const uint8_t* bytes, size_t length) noexcept
{
    // starts[k] is where part k begins; starts[parts] == length.
    // pair_rank[k] is the rank of parts k and k + 1 joined.
    uint32_t starts[short_piece + 1];
    uint32_t pair_rank[short_piece];
    size_t parts = length;
    for (size_t k = 0; k <= length; ++k)
        starts[k] = static_cast<uint32_t>(k);
    for (size_t k = 0; k + 1 < length; ++k)
        pair_rank[k] = ranks.rank_of(bytes + k, 2);
    while (parts > 1) {
        uint32_t best = no_rank;
        size_t at = 0;
        for (size_t k = 0; k + 1 < parts; ++k) {
            if (pair_rank[k] < best) {
                best = pair_rank[k];
                at = k;
            }
        }
        if (best == no_rank)
            break;
        // Join parts `at` and `at + 1` (a few entries move: no call out).
        for (size_t k = at + 1; k < parts; ++k)
            starts[k] = starts[k + 1];
        for (size_t k = at + 1; k + 2 < parts; ++k)
            pair_rank[k] = pair_rank[k + 1];
        --parts;
        if (at + 1 < parts)
            pair_rank[at] = ranks.rank_of(bytes + starts[at], starts[at + 2] - starts[at]);
        if (at > 0)
            pair_rank[at - 1] =
                ranks.rank_of(bytes + starts[at - 1], starts[at + 1] - starts[at - 1]);
    }
    return parts;
}

// A part of a long piece: [start, next part's start), linked both ways.
struct Part {
    uint32_t start;
    uint32_t prev;  // index of the previous live part, or none
    uint32_t next;  // index of the next live part; `length` stands for the end
    uint32_t pair;  // rank of this part joined with the next, as last computed
};

constexpr uint32_t none = 0xFFFFFFFFu;

// Min-heap of (rank << 32 | part index) keys.
class PairHeap {
public:
    PairHeap(uint64_t* storage) noexcept : keys_(storage) {}
    bool empty() const noexcept { return size_ == 0; }
    void push(uint64_t key) noexcept
    {
        size_t i = size_++;
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (keys_[parent] <= key)
                break;
            keys_[i] = keys_[parent];
            i = parent;
        }
        keys_[i] = key;
    }
    // The hole at the top goes down to a leaf along the smaller children
    // (one comparison a level), then the last key rises from there: it
    // belongs near the bottom, so that is shorter than sifting it down.
    uint64_t pop() noexcept
    {
        uint64_t top = keys_[0];
        uint64_t last = keys_[--size_];
        if (size_ == 0)
            return top;
        size_t i = 0;
        for (size_t child = 1; child < size_; child = 2 * i + 1) {
            if (child + 1 < size_ && keys_[child + 1] < keys_[child])
                ++child;
            keys_[i] = keys_[child];
            i = child;
        }
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (keys_[parent] <= last)
                break;
            keys_[i] = keys_[parent];
            i = parent;
        }
        keys_[i] = last;
        return top;
    }

private:
    uint64_t* keys_;
    size_t size_ = 0;
};

// Merges between two pauses of a long piece.
constexpr uint32_t merges_per_pause = 1u << 16;

size_t count_long(const RankTable& ranks, const uint8_t* bytes, size_t length,
                  const MergePause* pause) noexcept
{
    // Every merge pushes at most two keys; the heap never holds more than
    // the initial pairs plus two per merge.
    auto* parts = static_cast<Part*>(PyMem_RawMalloc(length * sizeof(Part)));
    auto* keys = static_cast<uint64_t*>(PyMem_RawMalloc(3 * length * sizeof(uint64_t)));
    if (parts == nullptr || keys == nullptr) {
        PyMem_RawFree(parts);
        PyMem_RawFree(keys);
        return merge_no_memory;
    }
    auto end_of = [&](uint32_t k) noexcept -> uint32_t {
        uint32_t next = parts[k].next;
        return next == none ? static_cast<uint32_t>(length) : parts[next].start;
    };
    // Part k's starting index in the list equals its byte offset, so the
    // index orders parts from left to right, as ties need.
    PairHeap heap(keys);
    for (size_t k = 0; k < length; ++k) {
        parts[k] = {.start = static_cast<uint32_t>(k),
                    .prev = k == 0 ? none : static_cast<uint32_t>(k - 1),
                    .next = k + 1 == length ? none : static_cast<uint32_t>(k + 1),
                    .pair = k + 1 < length ? ranks.rank_of(bytes + k, 2) : no_rank};
        if (parts[k].pair != no_rank)
            heap.push(uint64_t{parts[k].pair} << 32 | k);
    }
    size_t count = length;
    uint32_t until_pause = merges_per_pause;
    while (!heap.empty()) {
        if (--until_pause == 0) {
            until_pause = merges_per_pause;
            if (pause != nullptr && !pause->resume(pause->context)) {
                count = merge_stopped;
                break;
            }
        }
        uint64_t key = heap.pop();
        auto k = static_cast<uint32_t>(key);
        auto rank = static_cast<uint32_t>(key >> 32);
        // A part joined into its left neighbour is marked by start == none;
        // a pair whose rank has changed since the push is stale.
        if (parts[k].start == none || parts[k].pair != rank)
            continue;
        uint32_t right = parts[k].next;
        // Join k and its right neighbour.
        uint32_t after = parts[right].next;
        parts[k].next = after;
        if (after != none)
            parts[after].prev = k;
        parts[right].start = none;
        --count;
        uint32_t start = parts[k].start;
        if (after != none) {
            parts[k].pair = ranks.rank_of(bytes + start, end_of(after) - start);
            if (parts[k].pair != no_rank)
                heap.push(uint64_t{parts[k].pair} << 32 | k);
        } else {
            parts[k].pair = no_rank;
        }
        uint32_t left = parts[k].prev;
        if (left != none) {
            uint32_t left_start = parts[left].start;
            parts[left].pair = ranks.rank_of(bytes + left_start, end_of(k) - left_start);
            if (parts[left].pair != no_rank)
                heap.push(uint64_t{parts[left].pair} << 32 | left);
        }
    }
    PyMem_RawFree(parts);
    PyMem_RawFree(keys);
    return count;
}

}  // namespace

size_t count_piece_tokens(const RankTable& ranks, const uint8_t* bytes, size_t length,
                          const MergePause* pause) noexcept
{
    if (length == 1 || ranks.rank_of(bytes, length) != no_rank)
        return 1;
    return count_merged_tokens(ranks, bytes, length, pause);
}

size_t count_merged_tokens(const RankTable& ranks, const uint8_t* bytes, size_t length,
                           const MergePause* pause) noexcept
{
    return length <= short_piece ? count_short(ranks, bytes, length)
                                 : count_long(ranks, bytes, length, pause);
}

}  // namespace nq
