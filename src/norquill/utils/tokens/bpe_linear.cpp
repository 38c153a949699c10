// The linear merge (bpe_linear.h).
//
// Call two neighbouring tokens compatible when merging their bytes alone
// ends in those two tokens. The merges inside a span that ends as one part
// come in the order they take in that span's bytes alone; so neighbours in
// the result of merging a piece are compatible, and conversely, in a
// spelling of the piece whose neighbours all are compatible, the first
// join across a boundary would happen in that boundary's pair alone as
// well: there is none. Merging a piece therefore ends in the one spelling
// of it by tokens whose neighbours all are compatible, and the count is
// found by searching for that spelling.
//
// The search goes left to right, trying at each position the longest
// reachable token first and then ever shorter ones. A prefix of the piece
// also has exactly one such spelling, so when nothing goes on from a
// position the search backs up and never comes there again: each position
// is entered at most once, and each entry tries at most the few tokens
// that begin there.
#include "tokens/bpe_linear.h"

#include "tokens/bpe_facts.h"

#include <cstring>

namespace nq {
namespace {

// The answers of compatible() that this thread met last: the same pairs
// meet again and again in a run, a rule or a drawing, and each answer walks
// the edges of two tokens through tables that the caches mostly do not
// hold. An entry is a | b << 21 | answer << 42 | the facts' number << 43,
// at a place given by its hash; 0 is empty (facts are numbered from 1).
class PairMemo {
public:
    bool compatible(const MergeFacts& facts, uint32_t a, uint32_t b) noexcept
    {
        static_assert(MergeFacts::rank_bits == 21);
        uint64_t key = uint64_t{a} | uint64_t{b} << 21 | uint64_t{facts.number()} << 43;
        uint64_t& entry = entries_[(key * 0x9E3779B97F4A7C15ull) >> (64 - place_bits)];
        if ((entry & ~answer_bit) == key)
            return (entry & answer_bit) != 0;
        bool answer = facts.compatible(a, b);
        entry = key | (answer ? answer_bit : 0);
        return answer;
    }

private:
    static constexpr int place_bits = 12;
    static constexpr uint64_t answer_bit = uint64_t{1} << 42;
    uint64_t entries_[size_t{1} << place_bits];
};
thread_local PairMemo pair_memo;

// Pieces up to this many bytes are searched in buffers on the stack.
constexpr size_t held_bytes = 2048;
// Steps of the search between two pauses.
constexpr uint32_t steps_per_pause = 1u << 16;

// The search's memory: the tokens chosen so far, and a bit per position
// from which nothing goes on.
class SearchMemory {
public:
    explicit SearchMemory(size_t length) noexcept
    {
        size_t words = length / 64 + 1;
        if (length <= held_bytes) {
            tokens_ = held_tokens_;
            dead_ = held_dead_;
        } else {
            block_ = PyMem_RawMalloc(length * sizeof(uint32_t) + words * sizeof(uint64_t));
            if (block_ == nullptr)
                return;
            dead_ = static_cast<uint64_t*>(block_);
            tokens_ = reinterpret_cast<uint32_t*>(dead_ + words);
        }
        std::memset(dead_, 0, words * sizeof(uint64_t));
    }
    ~SearchMemory() { PyMem_RawFree(block_); }
    SearchMemory(const SearchMemory&) = delete;
    SearchMemory& operator=(const SearchMemory&) = delete;

    bool ok() const noexcept { return tokens_ != nullptr; }
    uint32_t* tokens() noexcept { return tokens_; }
    bool dead(size_t position) const noexcept
    {
        return dead_[position / 64] >> (position % 64) & 1;
    }
    void kill(size_t position) noexcept { dead_[position / 64] |= uint64_t{1} << (position % 64); }

private:
    void* block_ = nullptr;
    uint32_t* tokens_ = nullptr;
    uint64_t* dead_ = nullptr;
    uint32_t held_tokens_[held_bytes];
    uint64_t held_dead_[held_bytes / 64 + 1];
};

// The order of the tokens tried at a position: the longest first, then
// ever shorter ones, except that a token which the text repeats right
// after it, and which is compatible with itself, comes first (the longest
// such). A run of one symbol merges into one token over and over, and the
// longer tokens of the symbol, which fit only at the run's end, would
// otherwise be tried first at every position and explored in vain along
// nearly the whole run.
class Order {
public:
    Order(const MergeFacts& facts, const RankTable& ranks, const uint8_t* bytes,
          size_t length) noexcept
        : facts_(facts), ranks_(ranks), bytes_(bytes), length_(length)
    {
    }
    uint32_t first(size_t position) noexcept
    {
        look(position);
        return repeated_ != no_rank ? repeated_ : longest_;
    }
    // The token after `tried`, or no_rank after the last.
    uint32_t after(size_t position, uint32_t tried) noexcept
    {
        look(position);
        uint32_t next = tried == repeated_ ? longest_ : facts_.token(tried).shorter;
        return next == repeated_ && next != no_rank ? facts_.token(next).shorter : next;
    }

private:
    // The longest token and the repeated one at `position`, kept while
    // the search tries the tokens there.
    void look(size_t position) noexcept
    {
        if (position == looked_at_)
            return;
        looked_at_ = position;
        longest_ = facts_.longest_at(ranks_, bytes_ + position, length_ - position);
        repeated_ = repeated_at(position);
    }
    uint32_t repeated_at(size_t position) const noexcept
    {
        const uint8_t* here = bytes_ + position;
        for (uint32_t token = longest_; token != no_rank; token = facts_.token(token).shorter) {
            size_t size = facts_.token(token).length;
            if (size < 2 || 2 * size > length_ - position)
                continue;
            if (facts_.token(token).repeats && here[0] == here[size] &&
                std::memcmp(here, here + size, size) == 0)
                return token;
        }
        return no_rank;
    }

    const MergeFacts& facts_;
    const RankTable& ranks_;
    const uint8_t* bytes_;
    size_t length_;
    size_t looked_at_ = SIZE_MAX;
    uint32_t longest_ = no_rank;
    uint32_t repeated_ = no_rank;
};

}  // namespace

size_t count_linear(const RankTable& ranks, const uint8_t* bytes, size_t length,
                    const MergePause* pause) noexcept
{
    const MergeFacts* found = MergeFacts::of(ranks);
    if (found == nullptr)
        return linear_unavailable;
    const MergeFacts& facts = *found;
    SearchMemory memory(length);
    if (!memory.ok())
        return merge_no_memory;
    uint32_t* tokens = memory.tokens();
    size_t count = 0;
    size_t position = 0;
    Order order(facts, ranks, bytes, length);
    uint32_t candidate = order.first(0);
    uint32_t until_pause = steps_per_pause;
    for (;;) {
        if (--until_pause == 0) {
            until_pause = steps_per_pause;
            if (pause != nullptr && !pause->resume(pause->context))
                return merge_stopped;
        }
        const TokenFacts& token = facts.token(candidate);
        size_t end = position + token.length;
        if (!memory.dead(end) &&
            (count == 0 || pair_memo.compatible(facts, tokens[count - 1], candidate))) {
            tokens[count++] = candidate;
            position = end;
            if (position == length)
                return count;
            candidate = order.first(position);
            continue;
        }
        candidate = order.after(position, candidate);
        while (candidate == no_rank) {
            // Nothing goes on from here: back up to the token before.
            if (count == 0)
                return linear_unavailable;  // only a table unlike its facts comes here
            memory.kill(position);
            uint32_t last = tokens[--count];
            position -= facts.token(last).length;
            candidate = order.after(position, last);
        }
    }
}

}  // namespace nq
