// Character-level work shared by the normaliser's bodies: the character
// classes of its steps, and per-code-point tables that let steps 1 to 3 of
// normalize_term run character by character.
#pragma once

#include "shared/chars_state.h"
#include "shared/compat.h"
#include "shared/object.h"
#include "shared/state.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace nq {

// Character classes of the ASCII range from a table, so that the common
// case never calls out of line into the interpreter.
namespace ascii {

inline constexpr unsigned char word_bit = 1;   // \w: letter, digit or '_'
inline constexpr unsigned char space_bit = 2;  // str.isspace()
inline constexpr unsigned char upper_bit = 4;  // 'A' to 'Z'

struct Classes {
    unsigned char bits[128];
};

constexpr Classes make_classes() noexcept
{
    Classes table{};
    for (int c = 0; c < 128; ++c) {
        bool upper = c >= 'A' && c <= 'Z';
        bool alnum = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The interpreter's ASCII whitespace: \t \n \v \f \r, the four
        // separators 0x1c to 0x1f, and the space.
        bool space = c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
        table.bits[c] = static_cast<unsigned char>(
            (alnum || c == '_' ? word_bit : 0) | (space ? space_bit : 0) | (upper ? upper_bit : 0));
    }
    return table;
}

inline constexpr Classes classes = make_classes();

constexpr bool is_word(Py_UCS1 ch) noexcept { return classes.bits[ch & 0x7f] & word_bit; }
constexpr bool is_upper(Py_UCS1 ch) noexcept { return classes.bits[ch & 0x7f] & upper_bit; }
constexpr Py_UCS1 lower(Py_UCS1 ch) noexcept
{
    return static_cast<Py_UCS1>(ch | (is_upper(ch) ? 0x20 : 0));
}

// Eight characters at a time: for ASCII bytes b, b + 0x3f has its top bit
// set exactly when b >= 'A', and b + 0x25 exactly when b > 'Z'; no sum
// carries into the next byte. The mask has 0x80 in each upper-case byte.
inline uint64_t upper_mask(uint64_t chars) noexcept
{
    constexpr uint64_t ones = 0x0101010101010101u;
    return (chars + 0x3f * ones) & ~(chars + 0x25 * ones) & (0x80 * ones);
}

// The same for \w: 0x80 in each byte that is a letter, a digit or '_'. For
// ASCII bytes b, b + (0x80 - lo) has its top bit set exactly when b >= lo,
// and b + (0x7f - hi) exactly when b > hi; (b | 0x20) folds the capitals
// onto the small letters; b ^ '_' is 0 for '_' only, and 0 + 0x7f is the
// one sum below 0x80. A zero byte is no word character.
inline uint64_t word_mask(uint64_t chars) noexcept
{
    constexpr uint64_t ones = 0x0101010101010101u;
    auto within = [](uint64_t bytes, uint64_t lo, uint64_t hi) {
        return (bytes + (0x80 - lo) * ones) & ~(bytes + (0x7f - hi) * ones);
    };
    const uint64_t underscore = ~((chars ^ '_' * ones) + 0x7f * ones);
    return (within(chars, '0', '9') | within(chars | 0x20 * ones, 'a', 'z') | underscore) &
           (0x80 * ones);
}

// Whether data[0, n), all ASCII, holds an upper-case letter.
inline bool has_upper(const Py_UCS1* data, Py_ssize_t n) noexcept
{
    uint64_t found = 0;
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t chars;
        std::memcpy(&chars, data + i, 8);
        found |= upper_mask(chars);
    }
    for (; i < n; ++i)
        found |= classes.bits[data[i]] & upper_bit;
    return found != 0;
}

// The words below read the characters of a compact str 8 at a time, the
// last ones as the 8 or 16 bytes that end at the last character: the
// header of the str comes before its characters, so those reads stay
// inside the object, and the bytes before the characters are cleared
// before use. With no loop over a partial word, the word's length costs
// no mispredicted branch.
inline constexpr bool words_of_eight = std::endian::native == std::endian::little;

inline uint64_t load_word(const Py_UCS1* at) noexcept
{
    uint64_t chars;
    std::memcpy(&chars, at, 8);
    return chars;
}

// The mask of the last min(max(k, 0), 8) bytes of a word (its high bytes),
// and the mask of the bytes before them. The two come from two tables on
// purpose: a compiler that sees one mask and its complement may blend two
// words as ((a ^ b) & m) ^ b, which reads the bytes kept from b (the
// unwritten characters of a str just made) into the result, as far as
// valgrind can tell.
inline constexpr uint64_t last_bytes_masks[9] = {
    0,
    0xff00000000000000u,
    0xffff000000000000u,
    0xffffff0000000000u,
    0xffffffff00000000u,
    0xffffffffff000000u,
    0xffffffffffff0000u,
    0xffffffffffffff00u,
    ~uint64_t{0},
};
inline constexpr uint64_t bytes_before_masks[9] = {
    ~uint64_t{0},        0x00ffffffffffffffu, 0x0000ffffffffffffu,
    0x000000ffffffffffu, 0x00000000ffffffffu, 0x0000000000ffffffu,
    0x000000000000ffffu, 0x00000000000000ffu, 0,
};

inline Py_ssize_t clamp_to_word(Py_ssize_t k) noexcept { return k < 0 ? 0 : k > 8 ? 8 : k; }
inline uint64_t last_bytes(Py_ssize_t k) noexcept { return last_bytes_masks[clamp_to_word(k)]; }
inline uint64_t bytes_before(Py_ssize_t k) noexcept { return bytes_before_masks[clamp_to_word(k)]; }

// The last min(n, 8) characters of data[0, n) in the high bytes of a word,
// the rest cleared; data lies in a compact str.
inline uint64_t last_word(const Py_UCS1* data, Py_ssize_t n) noexcept
{
    return load_word(data + n - 8) & last_bytes(n);
}

// has_upper() for characters that lie in a compact str.
inline bool has_upper_in_str(const Py_UCS1* data, Py_ssize_t n) noexcept
{
    if constexpr (!words_of_eight)
        return has_upper(data, n);
    uint64_t found = 0;
    Py_ssize_t i = 0;
    for (; n - i > 16; i += 8)
        found |= upper_mask(load_word(data + i));
    // The last 1 to 16 characters, [i, n), as the two words that end at n.
    found |= upper_mask(load_word(data + n - 8) & last_bytes(n - i));
    found |= upper_mask(load_word(data + n - 16) & last_bytes(n - i - 8));
    return found != 0;
}

// Copies data[0, n), all ASCII, lower-cased.
inline void copy_lower(Py_UCS1* out, const Py_UCS1* data, Py_ssize_t n) noexcept
{
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t chars;
        std::memcpy(&chars, data + i, 8);
        chars |= upper_mask(chars) >> 2;  // 0x80 >> 2 is the case bit 0x20
        std::memcpy(out + i, &chars, 8);
    }
    for (; i < n; ++i)
        out[i] = lower(data[i]);
}

// Copies data[0, n), which lies in a compact str, into the characters of a
// str just made, that nothing else sees yet, eight characters at a time,
// each word through `transform`: the last partial word is written as the
// word that ends at n, with the bytes before `out` (its header) written back
// as they were.
template <typename Transform>
inline void copy_words_to_new_str(Py_UCS1* out, const Py_UCS1* data, Py_ssize_t n,
                                  Transform transform) noexcept
{
    Py_ssize_t i = 0;
    for (; n - i > 8; i += 8) {
        uint64_t chars = transform(load_word(data + i));
        std::memcpy(out + i, &chars, 8);
    }
    uint64_t chars = transform(load_word(data + n - 8) & last_bytes(n - i)) |
                     (load_word(out + n - 8) & bytes_before(n - i));
    std::memcpy(out + n - 8, &chars, 8);
}

// copy_lower() that way.
inline void copy_lower_to_new_str(Py_UCS1* out, const Py_UCS1* data, Py_ssize_t n) noexcept
{
    if constexpr (!words_of_eight)
        copy_lower(out, data, n);
    else
        copy_words_to_new_str(out, data, n,
                              [](uint64_t chars) { return chars | upper_mask(chars) >> 2; });
}

// A plain copy that way; the 8 bytes before data + n must be readable.
inline void copy_to_new_str(Py_UCS1* out, const Py_UCS1* data, Py_ssize_t n) noexcept
{
    copy_words_to_new_str(out, data, n, [](uint64_t chars) { return chars; });
}

}  // namespace ascii

// \w of a str pattern: the underscore and whatever str.isalnum() accepts.
inline bool is_word(Py_UCS4 ch) noexcept
{
    return ch < 0x80 ? ascii::classes.bits[ch] & ascii::word_bit : Py_UNICODE_ISALNUM(ch);
}

// str.isspace() of one code point.
inline bool is_space(Py_UCS4 ch) noexcept
{
    return ch < 0x80 ? ascii::classes.bits[ch] & ascii::space_bit : Py_UNICODE_ISSPACE(ch);
}

// str.isspace() of a character below U+0100: beyond ASCII only U+0085 and
// U+00A0 are white space, so no call out is needed.
inline bool is_latin1_space(Py_UCS1 ch) noexcept
{
    return ch < 0x80 ? ascii::classes.bits[ch] & ascii::space_bit : (ch == 0x85) | (ch == 0xa0);
}

struct Span {
    Py_ssize_t begin, end;
};

// The scans below narrow [begin, end) in place, on the characters of one
// kind, so that both bounds stay in registers.
template <typename Char>
inline void narrow_strip(const Char* data, Py_ssize_t& begin, Py_ssize_t& end) noexcept
{
    auto space = [](Char ch) {
        if constexpr (sizeof(Char) == 1)
            return is_latin1_space(ch);
        else
            return is_space(ch);
    };
    while (begin < end && space(data[begin]))
        ++begin;
    while (end > begin && space(data[end - 1]))
        --end;
}

template <typename Char>
inline void narrow_edges(const Char* data, Py_ssize_t& begin, Py_ssize_t& end) noexcept
{
    while (begin < end && !is_word(data[begin]))
        ++begin;
    while (end > begin && !is_word(data[end - 1]))
        --end;
}

// What str.strip() keeps.
inline Span strip_span(int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) noexcept
{
    switch (kind) {
    case PyUnicode_1BYTE_KIND:
        narrow_strip(static_cast<const Py_UCS1*>(data), begin, end);
        break;
    case PyUnicode_2BYTE_KIND:
        narrow_strip(static_cast<const Py_UCS2*>(data), begin, end);
        break;
    default:
        narrow_strip(static_cast<const Py_UCS4*>(data), begin, end);
        break;
    }
    return {begin, end};
}

// What _EDGE_PUNCTUATION.sub("", text) keeps: from the first word character
// to the last one, or nothing when there is none.
inline Span edge_span(int kind, const void* data, Py_ssize_t begin, Py_ssize_t end) noexcept
{
    switch (kind) {
    case PyUnicode_1BYTE_KIND:
        narrow_edges(static_cast<const Py_UCS1*>(data), begin, end);
        break;
    case PyUnicode_2BYTE_KIND:
        narrow_edges(static_cast<const Py_UCS2*>(data), begin, end);
        break;
    default:
        narrow_edges(static_cast<const Py_UCS4*>(data), begin, end);
        break;
    }
    return {begin, end};
}

// The same scans on text known to be ASCII: the table alone decides, so no
// call out can happen and nothing needs saving around the loops.
namespace ascii {

inline void narrow_strip(const Py_UCS1* data, Py_ssize_t& begin, Py_ssize_t& end) noexcept
{
    while (begin < end && (classes.bits[data[begin] & 0x7f] & space_bit))
        ++begin;
    while (end > begin && (classes.bits[data[end - 1] & 0x7f] & space_bit))
        --end;
}

inline void narrow_edges(const Py_UCS1* data, Py_ssize_t& begin, Py_ssize_t& end) noexcept
{
    while (begin < end && !is_word(data[begin]))
        ++begin;
    while (end > begin && !is_word(data[end - 1]))
        --end;
}

}  // namespace ascii

// The strip span of a whole exact, ready str.
inline Span strip_span(PyObject* text) noexcept
{
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
        ascii::narrow_strip(PyUnicode_1BYTE_DATA(text), begin, end);
        return {begin, end};
    }
    return strip_span(PyUnicode_KIND(text), PyUnicode_DATA(text), begin, end);
}

// A key made of one character below U+0100 becomes the interpreter's own
// cached str of it, as str's methods and slices give it: the same object,
// storage and cached UTF-8 as the plain steps' result.
inline Ref shared_if_one_char(Ref key) noexcept
{
    if (!key || PyUnicode_GET_LENGTH(key.get()) != 1)
        return key;
    Py_UCS4 ch = PyUnicode_READ_CHAR(key.get(), 0);
    return ch < 0x100 ? steal(PyUnicode_FromOrdinal(static_cast<int>(ch))) : key;
}

// Lower-cases the ASCII characters data[span] into a new str (or `text`
// itself when nothing changes).
Ref ascii_lower(PyObject* text, Span span) noexcept;

// str.lower() of an exact str.
Ref lower(PyObject* text) noexcept;

// Whether a code point is a nonspacing mark, as the genuine
// unicodedata.category says. 1 drop, 0 keep, -1 error.
int is_mark(Py_UCS4 ch) noexcept;

// Steps 1 to 3 of normalize_term on a non-ASCII exact str, character by
// character through the tables. An empty Ref with no exception set means
// "take the whole-string path"; with an exception set, the step failed.
// Only for use while the genuine unicodedata functions are trusted.
Ref fold_by_table(PyObject* term) noexcept;

// A growable buffer of code points, on the stack while short.
class CodePoints {
public:
    CodePoints() noexcept = default;
    CodePoints(const CodePoints&) = delete;
    CodePoints& operator=(const CodePoints&) = delete;
    ~CodePoints()
    {
        if (data_ != inline_)
            PyMem_Free(data_);
    }

    bool push(const Py_UCS4* chars, Py_ssize_t count) noexcept
    {
        if (size_ + count > capacity_ && !grow(size_ + count))
            return false;
        for (Py_ssize_t i = 0; i < count; ++i)
            data_[size_++] = chars[i];
        return true;
    }
    bool push(Py_UCS4 ch) noexcept
    {
        if (size_ == capacity_ && !grow(size_ + 1))
            return false;
        data_[size_++] = ch;
        return true;
    }
    void truncate(Py_ssize_t size) noexcept { size_ = size; }

    // Room for `extra` more code points, written through the pointer (where
    // size() ends) and kept with set_size(); nullptr when no memory was to be
    // had. Loops write through a local pointer, so that nothing of the buffer
    // goes back and forth through memory per character.
    Py_UCS4* reserve(Py_ssize_t extra) noexcept
    {
        constexpr Py_ssize_t most = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(Py_UCS4));
        if (extra > most - size_)
            return nullptr;
        if (size_ + extra > capacity_ && !grow(size_ + extra))
            return nullptr;
        return data_ + size_;
    }
    void set_size(Py_ssize_t size) noexcept { size_ = size; }

    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return data_[i]; }
    const Py_UCS4* data() const noexcept { return data_; }
    Py_ssize_t size() const noexcept { return size_; }

    Ref make_str(Py_ssize_t begin, Py_ssize_t end) const noexcept
    {
        return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data_ + begin, end - begin));
    }

private:
    bool grow(Py_ssize_t needed) noexcept;

    Py_UCS4 inline_[128];
    Py_UCS4* data_ = inline_;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 128;
};

// Steps 1 to 3 of normalize_term on the stripped part `span` of `term`,
// through the character tables, in one walk into `out`: 1 done, 0 take the
// whole-string path (nothing raised), -1 failed with an exception. For
// terms of up to long_fold code points: the buffer costs four bytes a code
// point, beyond which plan_fold() and make_fold() write the result without
// one.
inline constexpr Py_ssize_t long_fold = Py_ssize_t{1} << 14;
int fold_into(PyObject* term, Span span, CodePoints& out) noexcept;

// Steps 1 to 3 of a long term (and step 5, with `rules`) in one walk
// straight into a str as wide and long as the term, which is then cut to
// the result: 1 done (`key` set; the term itself when nothing changed it
// and `rules`), 0 nothing made (a character grows or leaves the term's
// width: take plan_fold(), or the whole-string path), -1 failed with an
// exception.
int fold_direct(PyObject* term, Span span, bool rules, Ref& key) noexcept;

// How steps 1 to 3 of normalize_term go through the character tables for
// one term, found by a walk that makes nothing: the edges of step 2 on the
// lower-cased term, and what the result holds, so that the result is
// written once, straight into a str of its own width.
struct FoldPlan {
    bool empty;                      // no word character: the result is ""
    Py_ssize_t first, last;          // the characters whose lower case holds the edges
    Py_ssize_t first_from, last_to;  // the edges within those lower cases
    Py_ssize_t length;               // code points of the result
    Py_UCS4 maxchar;                 // the widest of them
    bool unchanged;                  // the result is the term itself
    Py_UCS4 tail[4];                 // the i-th code point of the result is
                                     // tail[i % 4] for the last four
};

// Plans steps 1 to 3 on the stripped part `span` of `term`; false for "take
// the whole-string path" (nothing raised). Only for use while the genuine
// unicodedata functions are trusted.
bool plan_fold(PyObject* term, Span span, FoldPlan& plan) noexcept;

// The first `keep` code points of a planned result into `out`.
void write_fold(PyObject* term, const FoldPlan& plan, Py_UCS4* out, Py_ssize_t keep) noexcept;

// A new str (or a shared one) of the first `keep` code points of a planned
// result followed by the ASCII `suffix`.
Ref make_fold(PyObject* term, const FoldPlan& plan, Py_ssize_t keep, const char* suffix,
              Py_ssize_t suffix_length) noexcept;

// Eight characters of one byte each through a 256-entry table, as a word.
inline uint64_t translate_word(const Py_UCS1* table, uint64_t chars) noexcept
{
    uint64_t out = 0;
    for (int shift = 0; shift < 64; shift += 8)
        out |= uint64_t{table[(chars >> shift) & 0xff]} << shift;
    return out;
}

constexpr NarrowTables make_ascii_tables() noexcept
{
    NarrowTables tables{};
    for (int ch = 0; ch < 128; ++ch) {
        Py_UCS1 lowered = ascii::lower(static_cast<Py_UCS1>(ch));
        tables.space[ch] = (ascii::classes.bits[ch] & ascii::space_bit) != 0;
        tables.word[ch] = (ascii::classes.bits[ch] & ascii::word_bit) != 0;
        tables.lowered[ch] = lowered;
        tables.key[ch] = lowered;
    }
    return tables;
}
inline constexpr NarrowTables ascii_tables = make_ascii_tables();

// What is known of a code point, a byte each, so that walkers over text
// beyond Latin-1 read one small table instead of two entries per character
// (which matters most when the text is new to the caches), and never call
// out for its class. Most code points come out of a step as themselves
// (ideographs, letters without case or accent). The first two bits are set
// as the entries are filled, so a bit not set only means "look at the
// entry"; the classes are asked of the interpreter on first use.
inline constexpr uint8_t lowers_to_itself = 1;  // lower_entry(ch) is ch alone
inline constexpr uint8_t folds_to_itself = 2;   // fold_entry(ch) is ch alone
inline constexpr uint8_t classes_known = 4;     // the next two bits are set
inline constexpr uint8_t space_trait = 8;       // str.isspace()
inline constexpr uint8_t word_trait = 16;       // \w
inline constexpr uint8_t folds_away = 32;       // fold_entry(ch) is empty (a nonspacing mark)
// Derived from the bits above as they are set: steps 1 and 3 make of the
// character alone exactly the character (ASCII: its lower case), or
// nothing. A walker takes either without a branch on which.
inline constexpr uint8_t kept_alone = 64;
inline constexpr uint8_t dropped_alone = 128;

// The traits of `ch` known so far (0 while its block is not there). Other
// threads add bits at any time; each bit stands alone, so a plain atomic
// read of the byte serves (the block's pointer is read with acquire, which
// brings its zeroes).
inline uint8_t trait_byte(const CharTables& tables, Py_UCS4 ch) noexcept
{
    const uint8_t* block = compat::load_acquire(tables.trait_blocks[ch >> 8]);
    return block != nullptr ? compat::load_relaxed(block[ch & 0xff]) : 0;
}

inline bool has_trait(const CharTables& tables, Py_UCS4 ch, uint8_t bit) noexcept
{
    return (trait_byte(tables, ch) & bit) != 0;
}

// The classes of `ch` (classes_known with space_trait and word_trait), asked
// of the interpreter and remembered when they were not known.
uint8_t learn_classes(Py_UCS4 ch) noexcept;
inline uint8_t char_classes(const CharTables& tables, Py_UCS4 ch) noexcept
{
    uint8_t traits = trait_byte(tables, ch);
    return traits & classes_known ? traits : learn_classes(ch);
}

// The tables' entries one code point at a time, for walkers that do steps 1
// to 3 themselves (the characters are entry->chars[0 .. entry->state - 1]).
// nullptr means the code point cannot be taken alone: U+03A3 for
// lower_entry, a decomposition keeping a combining character that is not a
// nonspacing mark for fold_entry, or no memory for the entry; no exception
// is left set. fold_entry only while the genuine unicodedata functions are
// trusted and state.trusted.combining is known.
const CharEntry* lower_entry(Py_UCS4 ch) noexcept;
const CharEntry* fold_entry(Py_UCS4 ch) noexcept;

// How many characters an entry that the tables gave holds. Its state no
// longer changes, but a thread that filled the same entry too late still
// tries (and fails) to claim it: the state is read atomically.
inline Py_ssize_t chars_in(const CharEntry* entry) noexcept
{
    return compat::load_relaxed(entry->state) - 1;
}

// The tables for all of Latin-1, made once from the character tables (so
// only while the genuine unicodedata functions are trusted and
// state.trusted.combining is known); null when some code point does not fit
// (its lower case or its decomposition is longer, or leaves Latin-1), and
// then the per-code-point path serves. Making them builds no object that the
// garbage collector tracks.
// latin1_tables() reads them in line once made; the first call makes them.
// state.chars.latin1_made is published last (release), after the tables.
inline constexpr int8_t latin1_claimed = 2;  // one thread is copying them in
const NarrowTables* make_latin1_tables() noexcept;
inline bool latin1_tables_made() noexcept
{
    return compat::load_acquire(state.chars.latin1_made) == 1;
}
inline const NarrowTables* latin1_tables() noexcept
{
    return latin1_tables_made() ? &state.chars.latin1 : make_latin1_tables();
}

}  // namespace nq
