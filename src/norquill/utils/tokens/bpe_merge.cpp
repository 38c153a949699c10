// Byte-pair merging, counting only (bpe_merge.h).
//
// Short pieces keep their parts in a small array and scan it for the
// lowest rank after every merge, as tiktoken's core does: for the few
// parts of a word that is the fastest way. Longer pieces would make that
// quadratic, so they keep a linked list of parts and a tournament tree of
// their pairs keyed by (rank, start), which gives the same order of
// merges: the lowest rank first, and among equal ranks the smallest
// start, which is the leftmost pair.
#include "tokens/bpe_merge.h"

#include "tokens/bpe_linear.h"

#include <algorithm>
#include <cstring>

namespace nq {
namespace {

constexpr size_t short_piece = 128;

// The linear merge (bpe_linear.h) is the fastest on pieces that repeat a
// short stretch of bytes, as rules, banners, box drawing and runs of one
// letter do: their tokens are long, and it finds each with a few lookups
// instead of joining up to it. On pieces of short tokens that do not
// repeat (random punctuation, rare ideographs) every token costs it
// lookups that miss the caches, and the scan and the tree are faster.
constexpr size_t linear_from = 32;

// Whether the piece, or all of it but its first byte (a space or a sign
// before a run), begins with a stretch of up to 8 bytes repeated over its
// first 48 bytes.
bool begins_with_repeats(const uint8_t* bytes, size_t length) noexcept
{
    for (size_t skip = 0; skip < 2; ++skip) {
        size_t span = length - skip < 48 ? length - skip : 48;
        for (size_t unit = 1; unit <= 8 && 4 * unit <= span; ++unit)
            if (std::memcmp(bytes + skip, bytes + skip + unit, span - unit) == 0)
                return true;
    }
    return false;
}

}  // namespace

size_t merge_by_scan(const RankTable& ranks, const uint8_t* bytes, size_t length,
                     size_t* last_join) noexcept
{
    // starts[k] is where part k begins; starts[parts] == length.
    // pair_rank[k] is the rank of parts k and k + 1 joined.
    uint32_t starts[longest_scanned_piece + 1];
    uint32_t pair_rank[longest_scanned_piece];
    size_t parts = length;
    size_t joined_at = 0;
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
        joined_at = starts[at + 1];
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
    if (last_join != nullptr)
        *last_join = joined_at;
    return parts;
}

namespace {

// A part of a long piece. A part keeps the index of its first byte: a
// merge joins a part's right neighbour into it, so its start never moves,
// and a live part k spans [k, next).
struct Link {
    uint32_t prev;  // the previous live part, or none
    uint32_t next;  // the next live part, or the piece's length after the last
};

constexpr uint32_t none = 0xFFFFFFFFu;
constexpr uint64_t no_pair = UINT64_MAX;

// The pairs of a long piece in a tournament tree: leaf k holds the key
// (rank << 32 | k) of part k joined with the next part, or no_pair, and
// each node above holds the least key below it, so the root is always the
// next merge: the lowest rank, and of equal ranks the smallest start,
// the leftmost. A merge changes three leaves; each change goes up only as
// far as it changes the minimum.
class PairTree {
public:
    explicit PairTree(uint64_t* nodes, size_t leaves) noexcept : nodes_(nodes), leaves_(leaves) {}
    static size_t leaves_for(size_t length) noexcept
    {
        size_t leaves = 1;
        while (leaves < length)
            leaves *= 2;
        return leaves;
    }
    // Builds the nodes above the leaves, once the caller has filled these.
    void build() noexcept
    {
        for (size_t i = leaves_ - 1; i >= 1; --i)
            nodes_[i] = std::min(nodes_[2 * i], nodes_[2 * i + 1]);
    }
    uint64_t* leaves() noexcept { return nodes_ + leaves_; }
    uint64_t least() const noexcept { return nodes_[1]; }
    void set(size_t leaf, uint64_t key) noexcept
    {
        size_t i = leaves_ + leaf;
        nodes_[i] = key;
        for (i /= 2; i >= 1; i /= 2) {
            uint64_t least = std::min(nodes_[2 * i], nodes_[2 * i + 1]);
            if (nodes_[i] == least)
                break;
            nodes_[i] = least;
        }
    }

private:
    uint64_t* nodes_;  // nodes_[1] is the root; leaves from nodes_[leaves_]
    size_t leaves_;
};

inline uint64_t pair_key(uint32_t rank, uint32_t part) noexcept
{
    return rank == no_rank ? no_pair : uint64_t{rank} << 32 | part;
}

// Merges between two pauses of a long piece.
constexpr uint32_t merges_per_pause = 1u << 16;

size_t count_long(const RankTable& ranks, const uint8_t* bytes, size_t length,
                  const MergePause* pause) noexcept
{
    size_t leaves = PairTree::leaves_for(length);
    auto* links = static_cast<Link*>(PyMem_RawMalloc(length * sizeof(Link)));
    auto* nodes = static_cast<uint64_t*>(PyMem_RawMalloc(2 * leaves * sizeof(uint64_t)));
    if (links == nullptr || nodes == nullptr) {
        PyMem_RawFree(links);
        PyMem_RawFree(nodes);
        return merge_no_memory;
    }
    PairTree tree(nodes, leaves);
    uint64_t* leaf = tree.leaves();
    auto end = static_cast<uint32_t>(length);
    for (uint32_t k = 0; k < end; ++k) {
        links[k] = {.prev = k == 0 ? none : k - 1, .next = k + 1};
        leaf[k] = k + 1 < end ? pair_key(ranks.rank_of(bytes + k, 2), k) : no_pair;
    }
    for (size_t k = length; k < leaves; ++k)
        leaf[k] = no_pair;
    tree.build();
    size_t count = length;
    uint32_t until_pause = merges_per_pause;
    while (tree.least() != no_pair) {
        if (--until_pause == 0) {
            until_pause = merges_per_pause;
            if (pause != nullptr && !pause->resume(pause->context)) {
                count = merge_stopped;
                break;
            }
        }
        auto k = static_cast<uint32_t>(tree.least());
        // Join k and its right neighbour, which ends where `after` starts.
        uint32_t right = links[k].next;
        uint32_t after = links[right].next;
        links[k].next = after;
        if (after < end)
            links[after].prev = k;
        --count;
        tree.set(right, no_pair);
        tree.set(k, after < end ? pair_key(ranks.rank_of(bytes + k, links[after].next - k), k)
                                : no_pair);
        if (uint32_t left = links[k].prev; left != none)
            tree.set(left, pair_key(ranks.rank_of(bytes + left, after - left), left));
    }
    PyMem_RawFree(links);
    PyMem_RawFree(nodes);
    return count;
}

}  // namespace

bool merges_linearly(const uint8_t* bytes, size_t length) noexcept
{
    return length > linear_from && begins_with_repeats(bytes, length);
}

size_t count_merged_tokens(const RankTable& ranks, const uint8_t* bytes, size_t length,
                           const MergePause* pause) noexcept
{
    if (merges_linearly(bytes, length)) {
        size_t count = count_linear(ranks, bytes, length, pause);
        if (count != linear_unavailable)
            return count;
    }
    return length <= short_piece ? merge_by_scan(ranks, bytes, length, nullptr)
                                 : count_long(ranks, bytes, length, pause);
}

}  // namespace nq
