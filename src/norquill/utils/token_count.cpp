// Counting a text natively (token_count.h): split it into the pattern's
// pieces and count each piece's tokens on the rank table.
//
// A long text is counted with the interpreter lock released, as tiktoken's
// core does, so that other threads run meanwhile; the lock is taken back
// after every stretch of about a millisecond of work (and during the merge
// of one huge piece) to run pending signal handlers, so that Ctrl-C still
// reaches the caller promptly. Nothing the count reads can change while the
// lock is released: the text is immutable and held by the caller, and
// tables are never changed or freed once published.
#include "token_count.h"

#include "bpe_merge.h"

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

// The counts of short pieces met lately, per thread (so that counts
// without the lock share nothing they write): text repeats its words, and
// a hit costs one access to this small table instead of one to the large
// rank table, or a merge. Each entry names the table it was counted on by
// a number that the thread gives each table it meets (tables are never
// freed, so an address is never reused by another table); an entry of
// another table, or of a number since given away, simply misses.
struct PieceMemo {
    static constexpr size_t size = 8192;
    static constexpr int tables = 7;
    struct Entry {
        uint64_t head;   // the piece's first eight bytes, zero-padded
        uint64_t tail;   // the next eight, zero-padded
        uint32_t key;    // its length | table number << 8; 0: empty
        uint32_t count;  // its tokens
    };
    const RankTable* numbered[tables];  // table number k + 1
    int next;                           // the number given away next
    Entry entries[size];
};
static_assert(PieceMemo::size == size_t{1} << (64 - 51));  // the index is a hash's top 13 bits

// Each thread's memo, made when the thread first counts and freed when it
// ends (held through a pointer: a thread that never counts costs nothing).
class ThreadMemo {
public:
    ~ThreadMemo() { PyMem_RawFree(memo_); }
    PieceMemo* get() noexcept
    {
        if (memo_ == nullptr)
            memo_ = static_cast<PieceMemo*>(PyMem_RawCalloc(1, sizeof(PieceMemo)));
        return memo_;
    }

private:
    PieceMemo* memo_ = nullptr;
};
thread_local ThreadMemo thread_memo;

constexpr size_t memo_longest = 16;

// Up to eight bytes as a word, zero-padded; one load of eight bytes (the
// extra ones masked off) where eight lie before `end`.
inline uint64_t word_of(const uint8_t* bytes, size_t length, const uint8_t* end) noexcept
{
    uint64_t word = 0;
    if (length >= 8) {
        std::memcpy(&word, bytes, 8);
    } else if (end - bytes >= 8) {
        std::memcpy(&word, bytes, 8);
        word &= (uint64_t{1} << (8 * length)) - 1;
    } else {
        for (size_t i = 0; i < length; ++i)
            word |= uint64_t{bytes[i]} << (8 * i);
    }
    return word;
}

// The thread's memo, and the number of `ranks` in it; null when memory for
// it runs out (pieces are then counted without one).
PieceMemo* memo_for(const RankTable& ranks, uint32_t* number) noexcept
{
    PieceMemo* found = thread_memo.get();
    if (found == nullptr)
        return nullptr;
    PieceMemo& memo = *found;
    for (int k = 0; k < PieceMemo::tables; ++k) {
        if (memo.numbered[k] == &ranks) {
            *number = static_cast<uint32_t>(k + 1);
            return found;
        }
    }
    // A number given away again: what it named before must not hit.
    int k = memo.next;
    memo.next = (k + 1) % PieceMemo::tables;
    if (memo.numbered[k] != nullptr)
        for (PieceMemo::Entry& entry : memo.entries)
            if ((entry.key >> 8) == static_cast<uint32_t>(k + 1))
                entry.key = 0;
    memo.numbered[k] = &ranks;
    *number = static_cast<uint32_t>(k + 1);
    return found;
}

// The tokens of one piece, through the memo when it is short.
// A piece found, with what its count needs: its memo entry's key and slot
// (for pieces short enough to be kept).
struct Piece {
    size_t start, end;
    uint64_t head, tail;
    PieceMemo::Entry* entry;  // null: too long for the memo
};

// Looks a piece's memo entry up and asks for its cache lines (the entry's,
// and the rank table's slot in case the entry misses) to be fetched while
// the next piece is being found.
inline void prepare(Piece& piece, const RankTable& ranks, PieceMemo* memo, const uint8_t* text,
                    const uint8_t* text_end) noexcept
{
    size_t length = piece.end - piece.start;
    const uint8_t* bytes = text + piece.start;
    if (length > memo_longest || memo == nullptr) {
        ranks.prefetch(bytes, length);
        piece.entry = nullptr;
        return;
    }
    piece.head = word_of(bytes, length, text_end);
    piece.tail = length > 8 ? word_of(bytes + 8, length - 8, text_end) : 0;
    uint64_t h =
        ((piece.head ^ length) * 0x9E3779B97F4A7C15ull ^ piece.tail) * 0xD6E8FEB86659FD93ull;
    piece.entry = &memo->entries[h >> 51];
    __builtin_prefetch(piece.entry);
}

// The tokens of one piece, through the memo when it is short.
inline size_t piece_tokens(const RankTable& ranks, uint32_t number, const uint8_t* text,
                           const Piece& piece, const MergePause* pause) noexcept
{
    const uint8_t* bytes = text + piece.start;
    size_t length = piece.end - piece.start;
    PieceMemo::Entry* entry = piece.entry;
    if (entry == nullptr)
        return count_piece_tokens(ranks, bytes, length, pause);
    auto key = static_cast<uint32_t>(length) | number << 8;
    if (entry->head == piece.head && entry->tail == piece.tail && entry->key == key)
        return entry->count;
    size_t tokens = count_piece_tokens(ranks, bytes, length, pause);
    if (tokens < merge_stopped)
        *entry = {.head = piece.head,
                  .tail = piece.tail,
                  .key = key,
                  .count = static_cast<uint32_t>(tokens)};
    return tokens;
}

// Counts the pieces that start in [pos, stop), adding to *total; returns
// where the next piece starts, or a count_* value. Each piece is found one
// step ahead of its count, so that the memory it needs arrives meanwhile.
size_t count_pieces(const RankTable& ranks, SplitPattern pattern, const uint8_t* text,
                    size_t length, size_t pos, size_t stop, size_t* total,
                    const MergePause* pause) noexcept
{
    if (pos >= stop)
        return pos;
    uint32_t number = 0;
    PieceMemo* memo = memo_for(ranks, &number);
    Piece current = {.start = pos,
                     .end = next_piece(pattern, text, length, pos),
                     .head = 0,
                     .tail = 0,
                     .entry = nullptr};
    if (current.end == unsupported_text || current.end - pos >= longest_piece)
        return count_unsupported;
    prepare(current, ranks, memo, text, text + length);
    for (;;) {
        Piece next = {.start = current.end, .end = 0, .head = 0, .tail = 0, .entry = nullptr};
        bool more = next.start < stop;
        if (more) {
            next.end = next_piece(pattern, text, length, next.start);
            if (next.end == unsupported_text || next.end - next.start >= longest_piece)
                return count_unsupported;
            prepare(next, ranks, memo, text, text + length);
        }
        size_t tokens = piece_tokens(ranks, number, text, current, pause);
        if (tokens == merge_no_memory)
            return count_no_memory;
        if (tokens == merge_stopped)
            return count_stopped;
        *total += tokens;
        if (!more)
            return next.start;
        current = next;
    }
}

// While the lock is released: what is needed to take it back for a while.
struct Released {
    PyThreadState* thread;
    bool signalled;  // a handler raised; its exception is set
};

bool check_signals(Released& released) noexcept
{
    PyEval_RestoreThread(released.thread);
    bool ok = PyErr_CheckSignals() == 0;
    released.thread = PyEval_SaveThread();
    if (!ok)
        released.signalled = true;
    return ok;
}

bool resume_merge(void* context) noexcept
{
    return check_signals(*static_cast<Released*>(context));
}

}  // namespace

size_t count_utf8(const RankTable& ranks, SplitPattern pattern, const uint8_t* text,
                  size_t length) noexcept
{
    size_t total = 0;
    size_t end = count_pieces(ranks, pattern, text, length, 0, length, &total, nullptr);
    return end == length ? total : end;
}

int count_text(const KnownEncoding& encoding, PyObject* text, Py_ssize_t* count) noexcept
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
    // Every special token of a supported encoding contains "<|": a text
    // without it cannot hold one, and one with it goes to tiktoken, which
    // refuses a disallowed special token with its own error (the
    // pre-tokenizer stops on the marker as on a code point not proven).

    const RankTable& ranks = *encoding.table;
    size_t total = 0;
    size_t reached;
    if (length < lock_release_bytes) {
        reached = count_pieces(ranks, encoding.pattern, bytes, length, 0, length, &total, nullptr);
    } else {
        Released released = {.thread = PyEval_SaveThread(), .signalled = false};
        MergePause pause = {.resume = resume_merge, .context = &released};
        reached = 0;
        while (reached < length) {
            size_t stop = reached + stretch_bytes < length ? reached + stretch_bytes : length;
            reached =
                count_pieces(ranks, encoding.pattern, bytes, length, reached, stop, &total, &pause);
            if (reached > length || (reached < length && !check_signals(released)))
                break;
        }
        PyEval_RestoreThread(released.thread);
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

}  // namespace nq
