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
constexpr size_t stretch_bytes = 128 * 1024;
// The merge counts 32-bit positions.
constexpr size_t longest_piece = size_t{1} << 31;

// The counts of short pieces met lately, per thread (so that counts
// without the lock share nothing they write) and per table: text repeats
// its words, and a hit costs one access to this small table instead of one
// to the large rank table, or a merge. Tables are never freed, so a table's
// address is never reused by another.
struct PieceMemo {
    static constexpr size_t size = 4096;
    struct Entry {
        uint64_t head;   // the piece's bytes, zero-padded
        uint32_t key;    // its length | 0x100; 0: empty
        uint32_t count;  // its tokens
    };
    const RankTable* table;
    Entry entries[size];
};
thread_local PieceMemo piece_memo;

constexpr size_t memo_longest = 8;

PieceMemo& memo_for(const RankTable& ranks) noexcept
{
    PieceMemo& memo = piece_memo;
    if (memo.table != &ranks) {
        std::memset(memo.entries, 0, sizeof memo.entries);
        memo.table = &ranks;
    }
    return memo;
}

// The tokens of one piece, through the memo when it is short.
inline size_t piece_tokens(const RankTable& ranks, PieceMemo& memo, const uint8_t* bytes,
                           size_t length, const MergePause* pause) noexcept
{
    if (length > memo_longest)
        return count_piece_tokens(ranks, bytes, length, pause);
    uint64_t head = 0;
    for (size_t i = 0; i < length; ++i)
        head |= uint64_t{bytes[i]} << (8 * i);
    uint64_t h = (head ^ length) * 0x9E3779B97F4A7C15ull;
    PieceMemo::Entry& entry = memo.entries[h >> 52];
    auto key = static_cast<uint32_t>(length | 0x100);
    if (entry.head == head && entry.key == key)
        return entry.count;
    size_t tokens = count_piece_tokens(ranks, bytes, length, pause);
    entry = {.head = head, .key = key, .count = static_cast<uint32_t>(tokens)};
    return tokens;
}

// Counts the pieces that start in [pos, stop), adding to *total; returns
// where the next piece starts, or a count_* value.
size_t count_pieces(const RankTable& ranks, SplitPattern pattern, const uint8_t* text,
                    size_t length, size_t pos, size_t stop, size_t* total,
                    const MergePause* pause) noexcept
{
    PieceMemo& memo = memo_for(ranks);
    while (pos < stop) {
        size_t end = next_piece(pattern, text, length, pos);
        if (end == unsupported_text || end - pos >= longest_piece)
            return count_unsupported;
        size_t tokens = piece_tokens(ranks, memo, text + pos, end - pos, pause);
        if (tokens == merge_no_memory)
            return count_no_memory;
        if (tokens == merge_stopped)
            return merge_stopped;
        *total += tokens;
        pos = end;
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
    // refuses a disallowed special token with its own error.
    if (length >= 2 && memmem(bytes, length, "<|", 2) != nullptr)
        return 0;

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
            reached = count_pieces(ranks, encoding.pattern, bytes, length, reached, stop, &total,
                                   &pause);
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
