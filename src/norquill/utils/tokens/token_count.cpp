// Counting a text natively (token_count.h): split it into the pattern's
// pieces and count each piece's tokens on the rank table.
//
// A long text is counted with the interpreter lock released, as tiktoken's
// core does, so that other threads run meanwhile (let go of and taken back
// through lock_handoff.h, which spares counts taking turns a sleep and a
// wake-up each); the lock is taken back
// after every stretch of about a millisecond of work (and during the merge
// of one huge piece) to run pending signal handlers, so that Ctrl-C still
// reaches the caller promptly. Nothing the count reads can change while the
// lock is released: the text is immutable and held by the caller, and
// tables are never changed or freed once published.
#include "tokens/token_count.h"

#include "tokens/bpe_facts.h"
#include "tokens/bpe_merge.h"
#include "tokens/lock_handoff.h"
#include "tokens/table_memory.h"
#include "tokens/token_markers.h"

#include <cstring>

namespace nq {
namespace {

// Texts shorter than this (in UTF-8 bytes) are counted with the lock held:
// releasing it costs about as much as counting them.
constexpr size_t lock_release_bytes = 2048;
// About a millisecond of counting between two checks for signals.
constexpr size_t stretch_bytes = size_t{128} * 1024;
// The merge counts 32-bit positions.
constexpr size_t longest_piece = size_t{1} << 31;

// The counts of pieces merged lately, per thread (so that counts
// without the lock share nothing they write): text repeats its words, and
// a hit saves merging the piece again, which looks up a rank for every
// pair of parts it joins. Each entry names the table it was counted on by
// a number that the thread gives each table it meets (by the table's id,
// never another table's); an entry of another table, or of a number since
// given away, simply misses.
struct PieceMemo {
    static constexpr int tables = 7;
    struct Entry {
        uint64_t head;   // the piece's first eight bytes, zero-padded
        uint64_t tail;   // the next eight, zero-padded
        uint32_t key;    // its length | table number << 8; 0: empty
        uint32_t count;  // its tokens
    };
    // Two entries a cache line, the one met last first: two pieces whose
    // hashes meet do not keep pushing each other out.
    struct alignas(64) Set {
        Entry way[2];
    };
    static constexpr size_t sets = 16384;
    // Longer pieces, whole, one a cache line: up to 56 bytes holds most
    // words of the scripts of two bytes a letter, which merge the longest.
    struct alignas(64) LongEntry {
        uint8_t bytes[56];
        uint32_t key;  // as Entry's
        uint32_t count;
    };
    struct LongSet {
        LongEntry way[2];
    };
    static constexpr size_t long_sets = 8192;
    uint64_t numbered[tables];  // the id of table number k + 1; 0 none
    int next;                   // the number given away next
    // 1 MiB each, which holds the merged words of some thousands of
    // different ones.
    Set set[sets];
    LongSet long_set[long_sets];
};
// table_memory aligns a block of a huge page (2 MiB) or more to one.
static_assert(sizeof(PieceMemo) >= size_t{2} << 20);
// The indexes are a hash's top 14 and 13 bits.
static_assert(PieceMemo::sets == size_t{1} << (64 - 50));
static_assert(PieceMemo::long_sets == size_t{1} << (64 - 51));

// Each thread's memo, made when the thread first counts and freed when it
// ends (held through a pointer: a thread that never counts costs nothing).
// It is looked up at places no cache predicts, as the rank table is, so it
// takes huge pages as that does (table_memory.h).
class ThreadMemo {
public:
    ~ThreadMemo() { release_table_memory(block_); }
    PieceMemo* get() noexcept
    {
        if (memo_ == nullptr) {
            // A huge page or more: aligned to one, so to the sets' 64.
            memo_ = static_cast<PieceMemo*>(table_memory(sizeof(PieceMemo), &block_));
            if (memo_ == nullptr)
                return nullptr;
        }
        return memo_;
    }

private:
    void* block_ = nullptr;
    PieceMemo* memo_ = nullptr;
};
thread_local ThreadMemo thread_memo;

constexpr size_t memo_short = 16;  // the longest piece of an Entry
constexpr size_t memo_longest = sizeof(PieceMemo::LongEntry::bytes);

// The thread's memo, and the number of `ranks` in it; null when memory for
// it runs out (pieces are then counted without one).
PieceMemo* memo_for(const RankTable& ranks, uint32_t* number) noexcept
{
    PieceMemo* found = thread_memo.get();
    if (found == nullptr)
        return nullptr;
    PieceMemo& memo = *found;
    for (int k = 0; k < PieceMemo::tables; ++k) {
        if (memo.numbered[k] == ranks.id()) {
            *number = static_cast<uint32_t>(k + 1);
            return found;
        }
    }
    // A number given away again: what it named before must not hit.
    int k = memo.next;
    memo.next = (k + 1) % PieceMemo::tables;
    if (memo.numbered[k] != 0) {
        auto gone = static_cast<uint32_t>(k + 1);
        for (PieceMemo::Set& set : memo.set)
            for (PieceMemo::Entry& entry : set.way)
                if ((entry.key >> 8) == gone)
                    entry.key = 0;
        for (PieceMemo::LongSet& set : memo.long_set)
            for (PieceMemo::LongEntry& entry : set.way)
                if ((entry.key >> 8) == gone)
                    entry.key = 0;
    }
    memo.numbered[k] = ranks.id();
    *number = static_cast<uint32_t>(k + 1);
    return found;
}

// A piece found, and the rank lookup of its bytes, begun.
struct Piece {
    size_t start, end;
    RankTable::Lookup lookup;
};

// The thread's memo and the table's number in it, looked up when a count
// first needs them (most short texts merge nothing).
struct MemoUse {
    const RankTable& ranks;
    PieceMemo* memo;
    uint32_t number;
    bool looked_up;
    PieceMemo* get() noexcept
    {
        if (!looked_up) {
            memo = memo_for(ranks, &number);
            looked_up = true;
        }
        return memo;
    }
};

// The tokens of one piece that is not a token: what merging makes of it,
// through the memo when the piece is short. Only pieces that need merging
// are kept there, since a token's own lookup answers as fast.
inline size_t merged_tokens(const RankTable& ranks, MemoUse& use, const uint8_t* text,
                            const Piece& piece, const MergePause* pause) noexcept
{
    const uint8_t* bytes = text + piece.start;
    size_t length = piece.end - piece.start;
    // A piece of one or two bytes merges at once; the memo's head is the
    // lookup's, which pieces of three bytes or more have.
    PieceMemo* memo = length <= 2 || length > memo_longest ? nullptr : use.get();
    if (memo == nullptr)
        return count_merged_tokens(ranks, bytes, length, pause);
    uint32_t number = use.number;
    auto key = static_cast<uint32_t>(length) | number << 8;
    if (length > memo_short) {
        PieceMemo::LongSet& set = memo->long_set[piece.lookup.hash >> 51];
        for (const PieceMemo::LongEntry& entry : set.way)
            if (entry.key == key && rank_hash::same_bytes(entry.bytes, bytes, length))
                return entry.count;
        size_t tokens = count_merged_tokens(ranks, bytes, length, pause);
        if (tokens < merge_stopped) {
            set.way[1] = set.way[0];
            std::memcpy(set.way[0].bytes, bytes, length);
            set.way[0].key = key;
            set.way[0].count = static_cast<uint32_t>(tokens);
        }
        return tokens;
    }
    uint64_t head = piece.lookup.head;
    uint64_t tail = piece.lookup.second;
    PieceMemo::Set& set = memo->set[piece.lookup.hash >> 50];
    for (const PieceMemo::Entry& entry : set.way)
        if (entry.head == head && entry.tail == tail && entry.key == key)
            return entry.count;
    size_t tokens = count_merged_tokens(ranks, bytes, length, pause);
    if (tokens < merge_stopped) {
        set.way[1] = set.way[0];
        set.way[0] = {
            .head = head, .tail = tail, .key = key, .count = static_cast<uint32_t>(tokens)};
    }
    return tokens;
}

// Bytes of a long piece between two pauses of its cutting.
constexpr size_t cut_stretch = size_t{64} * 1024;

// A long piece cut where no merge can join across (MergeFacts::reach_at):
// every part merges as it would alone, and most are short enough for the
// memo. A run of ideographs or of signs that do not repeat cuts into
// parts of a character or a few; a part that is still long is merged
// whole.
size_t cut_piece_tokens(const RankTable& ranks, const MergeFacts& facts, MemoUse& use,
                        const uint8_t* text, const Piece& piece, const MergePause* pause) noexcept
{
    const uint8_t* limit = text + piece.end;
    size_t total = 0;
    size_t start = piece.start;
    size_t reach = 0;
    size_t until_pause = cut_stretch;
    for (size_t at = piece.start; at < piece.end; ++at) {
        size_t here = at + facts.reach_at(text + at, piece.end - at);
        reach = here > reach ? here : reach;
        if (reach > at + 1 && at + 1 < piece.end)
            continue;
        Piece part = {.start = start,
                      .end = at + 1,
                      .lookup = ranks.begin_lookup(text + start, at + 1 - start, limit)};
        size_t tokens = ranks.end_lookup(part.lookup, text + start, at + 1 - start) != no_rank
                            ? 1
                            : merged_tokens(ranks, use, text, part, pause);
        if (tokens >= merge_stopped)
            return tokens;
        total += tokens;
        start = at + 1;
        if (--until_pause == 0) {
            until_pause = cut_stretch;
            if (pause != nullptr && !pause->resume(pause->context))
                return merge_stopped;
        }
    }
    return total;
}

// A piece beyond the memo's reach that is not a token: merged whole where
// the linear merge is the fastest, else cut.
[[gnu::noinline]] size_t long_piece_tokens(const RankTable& ranks, MemoUse& use,
                                           const uint8_t* text, const Piece& piece,
                                           const MergePause* pause) noexcept
{
    const uint8_t* bytes = text + piece.start;
    size_t length = piece.end - piece.start;
    const MergeFacts* facts = merges_linearly(bytes, length) ? nullptr : MergeFacts::of(ranks);
    return facts == nullptr ? count_merged_tokens(ranks, bytes, length, pause)
                            : cut_piece_tokens(ranks, *facts, use, text, piece, pause);
}

// The tokens of one piece: 1 for a token, else what merging makes of it.
inline size_t piece_tokens(const RankTable& ranks, MemoUse& use, const uint8_t* text,
                           const Piece& piece, const MergePause* pause) noexcept
{
    const uint8_t* bytes = text + piece.start;
    size_t length = piece.end - piece.start;
    if (ranks.end_lookup(piece.lookup, bytes, length) != no_rank)
        return 1;
    if (length > memo_longest)
        return long_piece_tokens(ranks, use, text, piece, pause);
    return merged_tokens(ranks, use, text, piece, pause);
}

// Pieces are found a batch at a time, and then counted: the lookups of a
// whole batch are under way at once, instead of one after another.
constexpr size_t batch_pieces = 16;

// The text's bytes: what its pieces are found in, and what they are
// counted on. The two differ where the text holds a special-token marker
// "<|" but no special token (Markers below).
struct TextBytes {
    const uint8_t* split;
    const uint8_t* text;
};

// Counts the pieces that start in [pos, stop), adding to *total; returns
// where the next piece starts, or a count_* value.
size_t count_pieces(const RankTable& ranks, SplitPattern pattern, TextBytes bytes, size_t length,
                    size_t pos, size_t stop, size_t* total, const MergePause* pause) noexcept
{
    const uint8_t* text = bytes.text;
    MemoUse memo = {.ranks = ranks, .memo = nullptr, .number = 0, .looked_up = false};
    Piece batch[batch_pieces];
    while (pos < stop) {
        size_t found = 0;
        for (; found < batch_pieces && pos < stop; ++found) {
            size_t end = next_piece(pattern, bytes.split, length, pos);
            if (end == unsupported_text || end - pos >= longest_piece)
                return count_unsupported;
            batch[found] = {.start = pos,
                            .end = end,
                            .lookup = ranks.begin_lookup(text + pos, end - pos, text + length)};
            pos = end;
        }
        for (size_t i = 0; i < found; ++i) {
            size_t tokens = piece_tokens(ranks, memo, text, batch[i], pause);
            if (tokens == merge_no_memory)
                return count_no_memory;
            if (tokens == merge_stopped)
                return count_stopped;
            *total += tokens;
        }
    }
    return pos;
}

// While the lock is released: what is needed to take it back for a while.
struct Released {
    PyThreadState* thread;
    bool signalled;  // a handler raised; its exception is set
};

bool check_signals(Released& released) noexcept
{
    take_lock_back(released.thread);
    bool ok = PyErr_CheckSignals() == 0;
    released.thread = let_go_of_lock();
    if (!ok)
        released.signalled = true;
    return ok;
}

bool resume_merge(void* context) noexcept
{
    return check_signals(*static_cast<Released*>(context));
}

// count_text once its bytes are known (the same results).
int count_bytes(const NativeEncoding& encoding, TextBytes bytes, size_t length,
                Py_ssize_t* count) noexcept
{
    const RankTable& ranks = *encoding.table;
    size_t total = 0;
    size_t reached;
    if (length < lock_release_bytes) {
        reached = count_pieces(ranks, encoding.pattern, bytes, length, 0, length, &total, nullptr);
    } else {
        Released released = {.thread = let_go_of_lock(), .signalled = false};
        MergePause pause = {.resume = resume_merge, .context = &released};
        reached = 0;
        while (reached < length) {
            size_t stop = reached + stretch_bytes < length ? reached + stretch_bytes : length;
            reached =
                count_pieces(ranks, encoding.pattern, bytes, length, reached, stop, &total, &pause);
            if (reached > length || (reached < length && !check_signals(released)))
                break;
        }
        take_lock_back(released.thread);
        if (released.signalled)
            return -1;
    }
    if (reached == count_no_memory) {
        PyErr_NoMemory();
        return -1;
    }
    if (reached != length)
        return 0;  // unsupported somewhere in the text
    *count = static_cast<Py_ssize_t>(total);
    return 1;
}

}  // namespace

size_t count_utf8(const RankTable& ranks, SplitPattern pattern, const uint8_t* text,
                  size_t length) noexcept
{
    size_t total = 0;
    size_t end = count_pieces(ranks, pattern, {.split = text, .text = text}, length, 0, length,
                              &total, nullptr);
    return end == length ? total : end;
}

int count_text(const NativeEncoding& encoding, PyObject* text, Py_ssize_t* count) noexcept
{
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        // A lone surrogate: tiktoken replaces it, so tiktoken counts it.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8);
    auto length = static_cast<size_t>(size);
    // The pre-tokenizer stops on a special-token marker as on a code point
    // not proven: a text with markers but no special token (which is
    // tiktoken's to refuse, with its own error) is counted with its markers
    // broken. A short text is looked at only when its count stopped there;
    // a long one first, as memchr reads it much faster than a count of what
    // comes before its marker.
    bool looked_first = length >= lock_release_bytes;
    if (!looked_first) {
        int counted = count_bytes(encoding, {.split = bytes, .text = bytes}, length, count);
        if (counted != 0)
            return counted;
    }
    uint8_t* broken = nullptr;
    switch (find_markers(encoding, bytes, length, &broken)) {
    case Markers::none:
        return looked_first ? count_bytes(encoding, {.split = bytes, .text = bytes}, length, count)
                            : 0;
    case Markers::special_token:
        return 0;
    case Markers::no_memory:
        return -1;
    case Markers::broken:
        break;
    }
    int counted = count_bytes(encoding, {.split = broken, .text = bytes}, length, count);
    PyMem_Free(broken);
    return counted;
}

}  // namespace nq
