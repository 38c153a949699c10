// The two pre-tokenizers (pretokenize.h). Each alternative of a pattern is
// a small function that says where its match ends, or that it fails; the
// pattern tries them in the regex's order. The comments give the regex
// each one stands for and how its backtracking comes out.
#include "tokens/pretokenize.h"

#include "tokens/token_classes.h"

#include <algorithm>

namespace nq {
namespace {

namespace tc = token_classes;

constexpr size_t fail = SIZE_MAX - 1;

struct Char {
    uint32_t cp;
    uint8_t cls;
    uint8_t size;
};

constexpr uint32_t bit(int kind) { return 1u << kind; }
constexpr uint32_t letters = bit(tc::lu) | bit(tc::ll) | bit(tc::lt) | bit(tc::lm) | bit(tc::lo);
// o200k's [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}] and [\p{Ll}\p{Lm}\p{Lo}\p{M}]
constexpr uint32_t upper_like =
    bit(tc::lu) | bit(tc::lt) | bit(tc::lm) | bit(tc::lo) | bit(tc::mark);
constexpr uint32_t lower_like = bit(tc::ll) | bit(tc::lm) | bit(tc::lo) | bit(tc::mark);

// The classes of ASCII, one load away (ASCII is always proven).
struct AsciiClasses {
    uint8_t of[128];
};
constexpr AsciiClasses make_ascii_classes()
{
    AsciiClasses table{};
    for (uint32_t cp = 0; cp < 128; ++cp)
        table.of[cp] = tc::of(cp);
    return table;
}
constexpr AsciiClasses ascii_classes = make_ascii_classes();
static_assert(std::ranges::none_of(ascii_classes.of,
                                   [](uint8_t cls) { return (cls & tc::unproven) != 0; }));

class Scanner {
public:
    Scanner(const uint8_t* text, size_t length) noexcept : s_(text), n_(length) {}

    // The character at i < n_. Notes an unproven one, which makes the
    // whole text unsupported.
    Char at(size_t i) noexcept
    {
        uint32_t b = s_[i];
        if (b < 0x80) {
            // A special-token marker makes the text tiktoken's to refuse.
            if (b == '<' && i + 1 < n_ && s_[i + 1] == '|')
                unproven_ = true;
            return {.cp = b, .cls = ascii_classes.of[b], .size = 1};
        }
        Char c;
        if (b < 0xE0) {
            c = {.cp = (b & 0x1F) << 6 | (s_[i + 1] & 0x3Fu), .cls = 0, .size = 2};
        } else if (b < 0xF0) {
            c = {.cp = (b & 0x0F) << 12 | (s_[i + 1] & 0x3Fu) << 6 | (s_[i + 2] & 0x3Fu),
                 .cls = 0,
                 .size = 3};
        } else {
            c = {.cp = (b & 0x07) << 18 | (s_[i + 1] & 0x3Fu) << 12 | (s_[i + 2] & 0x3Fu) << 6 |
                       (s_[i + 3] & 0x3Fu),
                 .cls = 0,
                 .size = 4};
        }
        c.cls = tc::of(c.cp);
        if (c.cls & tc::unproven)
            unproven_ = true;
        return c;
    }

    bool unproven() const noexcept { return unproven_; }
    size_t length() const noexcept { return n_; }

    static uint32_t kind_bit(const Char& c) noexcept { return bit(c.cls & tc::kind_mask); }
    static bool is_letter(const Char& c) noexcept { return kind_bit(c) & letters; }
    static bool is_number(const Char& c) noexcept { return (c.cls & tc::kind_mask) == tc::number; }
    static bool is_space(const Char& c) noexcept { return c.cls & tc::white_space; }
    static bool is_newline(const Char& c) noexcept { return c.cp == '\r' || c.cp == '\n'; }
    // [^\s\p{L}\p{N}]
    static bool is_other(const Char& c) noexcept
    {
        return !is_space(c) && !is_letter(c) && !is_number(c);
    }
    // [^\r\n\p{L}\p{N}]
    static bool is_prefix(const Char& c) noexcept
    {
        return !is_newline(c) && !is_letter(c) && !is_number(c);
    }

    // The end of the run of characters from i that `belongs` accepts.
    template <class Belongs>
    size_t run(size_t i, Belongs belongs) noexcept
    {
        while (i < n_) {
            Char c = at(i);
            if (!belongs(c))
                break;
            i += c.size;
        }
        return i;
    }

    // (?i:...) on one character: `c` matches the ASCII letter `lower`
    // under simple case folding.
    static bool folds(const Char& c, char lower) noexcept { return tc::folds_to(c.cp, lower); }

    // After an apostrophe at i: (?i:s|t|re|ve|m|ll|d) as o200k lists them,
    // or (?i:[sdmt]|ll|ve|re) as cl100k does: the same set of words, none
    // a prefix of another, so the order of the alternatives cannot matter.
    // The end of the contraction, or fail.
    size_t contraction(size_t i) noexcept
    {
        if (i >= n_ || s_[i] != '\'')
            return fail;
        size_t j = i + 1;
        if (j >= n_)
            return fail;
        Char c = at(j);
        if (folds(c, 's') || folds(c, 't') || folds(c, 'm') || folds(c, 'd'))
            return j + c.size;
        size_t k = j + c.size;
        if (k >= n_)
            return fail;
        Char d = at(k);
        if ((folds(c, 'r') && folds(d, 'e')) || (folds(c, 'v') && folds(d, 'e')) ||
            (folds(c, 'l') && folds(d, 'l')))
            return k + d.size;
        return fail;
    }

    // The white-space alternatives from i, where a white-space run starts:
    // the run's end, the end of its last \r or \n (0 when it has none),
    // and where its last character starts.
    struct SpaceRun {
        size_t end;
        size_t after_newline;
        size_t last_start;
    };
    SpaceRun space_run(size_t i) noexcept
    {
        SpaceRun r = {.end = i, .after_newline = 0, .last_start = i};
        while (r.end < n_) {
            Char c = at(r.end);
            if (!is_space(c))
                break;
            r.last_start = r.end;
            r.end += c.size;
            if (is_newline(c))
                r.after_newline = r.end;
        }
        return r;
    }

    // ' ?[^\s\p{L}\p{N}]+' followed by '[\r\n]*' (cl100k) or, with
    // `slashes`, '[\r\n/]*' (o200k: a '/' after a newline joins the run).
    // `c` is the character at i.
    size_t other_run(size_t i, const Char& c, bool slashes) noexcept
    {
        size_t start = i;
        if (c.cp == ' ' && i + 1 < n_ && is_other(at(i + 1)))
            start = i + 1;
        else if (!is_other(c))
            return fail;
        size_t end = run(start, is_other);
        if (!slashes)
            return run(end, is_newline);
        return run(end, [](const Char& d) { return is_newline(d) || d.cp == '/'; });
    }

    // At most three characters of \p{N}.
    size_t digits(size_t i) noexcept
    {
        for (int taken = 0; taken < 3 && i < n_; ++taken) {
            Char c = at(i);
            if (!is_number(c))
                break;
            i += c.size;
        }
        return i;
    }

    // o200k: [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ then
    // an optional contraction, from j. The greedy upper run [j, k) gives
    // way one character at a time until the lower run can start: at k when
    // k holds a lower-case letter (then the lower run goes as far as it
    // can), else at the last character of the upper run that is both
    // (Lm, Lo, M), whose lower run is that one character (what follows it
    // in the upper run is Lu or Lt, and k is neither).
    size_t upper_then_lower(size_t j) noexcept
    {
        size_t k = j, after_both = fail;
        while (k < n_) {
            Char c = at(k);
            uint32_t kind = kind_bit(c);
            if (!(kind & upper_like))
                break;
            k += c.size;
            if (kind & lower_like)
                after_both = k;
        }
        size_t end;
        if (k < n_ && (c_kind(k) & lower_like))
            end = run(k, [](const Char& c) { return (kind_bit(c) & lower_like) != 0; });
        else if (after_both != fail)
            end = after_both;
        else
            return fail;
        return with_contraction(end);
    }

    // o200k: [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* then
    // an optional contraction, from j.
    size_t upper_run(size_t j) noexcept
    {
        size_t k = run(j, [](const Char& c) { return (kind_bit(c) & upper_like) != 0; });
        if (k == j)
            return fail;
        size_t end = run(k, [](const Char& c) { return (kind_bit(c) & lower_like) != 0; });
        return with_contraction(end);
    }

private:
    uint32_t c_kind(size_t i) noexcept { return kind_bit(at(i)); }

    size_t with_contraction(size_t end) noexcept
    {
        size_t longer = contraction(end);
        return longer == fail ? end : longer;
    }

    const uint8_t* s_;
    size_t n_;
    bool unproven_ = false;
};

// '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+|
//  ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s'
size_t cl100k_piece(Scanner& t, size_t i) noexcept
{
    Char c = t.at(i);
    if (c.cp == '\'') {
        size_t end = t.contraction(i);
        if (end != fail)
            return end;
    }
    if (Scanner::is_letter(c))
        return t.run(i, Scanner::is_letter);
    size_t next = i + c.size;
    // The possessive prefix is taken whenever it can be; the letters must
    // then follow it.
    if (Scanner::is_prefix(c) && next < t.length() && Scanner::is_letter(t.at(next)))
        return t.run(next, Scanner::is_letter);
    if (Scanner::is_number(c))
        return t.digits(i);
    size_t end = t.other_run(i, c, false);
    if (end != fail)
        return end;
    // Only white space is left: each of its alternatives starts with it.
    Scanner::SpaceRun r = t.space_run(i);
    if (r.end == t.length())
        return r.end;  // \s++$
    if (r.after_newline != 0)
        return r.after_newline;  // \s*[\r\n]: up to the run's last newline
    if (r.last_start > i)
        return r.last_start;  // \s+(?!\S): all but the last, which \S follows
    return r.end;             // \s
}

// '[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|
//  [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|
//  \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+'
size_t o200k_piece(Scanner& t, size_t i) noexcept
{
    Char c = t.at(i);
    size_t next = i + c.size;
    // Each of the first two alternatives tries its optional prefix first,
    // then goes without it (which only a mark can use, being both a prefix
    // character and a letter-like one).
    bool prefix = Scanner::is_prefix(c) && next < t.length();
    if (size_t end = prefix ? t.upper_then_lower(next) : fail; end != fail)
        return end;
    if (size_t end = t.upper_then_lower(i); end != fail)
        return end;
    if (size_t end = prefix ? t.upper_run(next) : fail; end != fail)
        return end;
    if (size_t end = t.upper_run(i); end != fail)
        return end;
    if (Scanner::is_number(c))
        return t.digits(i);
    if (size_t end = t.other_run(i, c, true); end != fail)
        return end;
    Scanner::SpaceRun r = t.space_run(i);
    if (r.after_newline != 0)
        return r.after_newline;  // \s*[\r\n]+: up to the run's last newline
    if (r.end == t.length())
        return r.end;  // \s+(?!\S) at the end of the text
    if (r.last_start > i)
        return r.last_start;  // \s+(?!\S): all but the last, which \S follows
    return r.end;             // \s+ of one character
}

// The words that the ASCII shapes of pretokenize.h leave, found without
// the scanner when they take one of two simple shapes: an optional prefix
// character, then letters of one or two bytes (capitals, then small
// letters), or then a run of Lo (the letters of the scripts without case,
// three bytes each in CJK). Anything else, a character not proven
// included, is left to the scanner (0).
struct Seen {
    uint8_t cls;
    uint8_t size;
};

inline Seen see(const uint8_t* s, size_t i) noexcept
{
    uint32_t b = s[i];
    if (b < 0x80)
        return {.cls = ascii_classes.of[b], .size = 1};
    if (b < 0xE0)
        return {.cls = tc::of((b & 0x1F) << 6 | (s[i + 1] & 0x3Fu)), .size = 2};
    if (b < 0xF0)
        return {.cls = tc::of((b & 0x0F) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu)),
                .size = 3};
    return {.cls = tc::unproven, .size = 4};
}

inline uint32_t kind_of(Seen c) noexcept
{
    return c.cls & tc::unproven ? 0 : bit(c.cls & tc::kind_mask);
}

size_t plain_word(SplitPattern pattern, const uint8_t* s, size_t n, size_t pos) noexcept
{
    // cl100k tries a contraction before anything else.
    if (pattern == SplitPattern::cl100k && s[pos] == '\'')
        return 0;
    Seen c = see(s, pos);
    size_t j = pos;
    // [^\r\n\p{L}\p{N}]: here a proven character of kind other (white
    // space included; not '<', which may start a marker), when a letter
    // follows it. A mark is a prefix too, and for o200k a letter as well:
    // the scanner sorts that out.
    if (kind_of(c) == bit(tc::other)) {
        if (s[pos] == '\r' || s[pos] == '\n' || s[pos] == '<' || pos + c.size >= n)
            return 0;
        j = pos + c.size;
        c = see(s, j);
    }
    if (!(kind_of(c) & letters))
        return 0;
    size_t e = j;
    if (pattern == SplitPattern::cl100k) {
        // \p{L}++: it ends on anything proven that is not a letter.
        for (;;) {
            if (e == n)
                return e;
            Seen d = see(s, e);
            if (d.cls & tc::unproven)
                return 0;
            if (!(kind_of(d) & letters))
                return e;
            e += d.size;
        }
    }
    // o200k. After the letters, an apostrophe may start a contraction that
    // joins them.
    if (kind_of(c) == bit(tc::lo)) {
        // A run of Lo, which is both of o200k's letter classes: it ends on
        // what is neither. A letter of another kind or a mark there would
        // take part in the backtracking of the first two alternatives.
        for (;;) {
            if (e == n)
                return e;
            Seen d = see(s, e);
            uint32_t kind = kind_of(d);
            if (kind == bit(tc::lo)) {
                e += d.size;
                continue;
            }
            if (kind == 0 || (kind & (upper_like | lower_like)) || s[e] == '\'')
                return 0;
            return e;
        }
    }
    // [\p{Lu}]*[\p{Ll}]*, which both alternatives match alike when no
    // letter of another kind or mark is met: it ends on anything but those
    // (a capital after small letters included).
    Seen d{};
    while (e < n && kind_of(d = see(s, e)) == bit(tc::lu))
        e += d.size;
    while (e < n && kind_of(d = see(s, e)) == bit(tc::ll))
        e += d.size;
    if (e == j)
        return 0;
    if (e < n) {
        uint32_t kind = kind_of(d);
        if (kind == 0 || (kind & (bit(tc::lt) | bit(tc::lm) | bit(tc::lo) | bit(tc::mark))) ||
            s[e] == '\'')
            return 0;
    }
    return e;
}

// A run of ASCII white space that ends on ASCII or at the end of the
// text: the white-space alternatives decided on its bytes, as the scanner
// decides them (each character is one byte here); 0 otherwise, and for
// one space or tab before what is not white space, which may be the
// prefix of the next piece.
size_t ascii_space_run(SplitPattern pattern, const uint8_t* s, size_t n, size_t pos) noexcept
{
    size_t e = pos, after_newline = 0;
    while (e < n && s[e] < 0x80 && (ascii_classes.of[s[e]] & tc::white_space)) {
        if (s[e] == '\r' || s[e] == '\n')
            after_newline = e + 1;
        ++e;
    }
    if (e == pos || (e < n && s[e] >= 0x80))
        return 0;
    if (pattern == SplitPattern::cl100k && e == n)
        return e;  // \s++$
    if (after_newline != 0)
        return after_newline;  // \s*[\r\n]+ (cl100k: \s*[\r\n])
    if (e == n)
        return e;  // \s+(?!\S) at the end of the text
    if (e - pos == 1)
        return 0;
    return e - 1;  // \s+(?!\S): all but the last, which \S follows
}

// ' ?[^\s\p{L}\p{N}]+' then '[\r\n]*' (cl100k) or '[\r\n/]*' (o200k), on
// characters of kind other that are proven (a mark, which o200k's letter
// classes take too, and '<', which may start a marker, left to the
// scanner), taken where no letter follows the first of them (the prefix
// alternatives would take it); 0 otherwise.
size_t other_run(SplitPattern pattern, const uint8_t* s, size_t n, size_t pos) noexcept
{
    auto is_other = [](Seen c) noexcept {
        return kind_of(c) == bit(tc::other) && !(c.cls & tc::white_space);
    };
    size_t j = pos + (s[pos] == ' ' && pos + 1 < n);
    Seen c = see(s, j);
    if (!is_other(c) || s[j] == '<' || (pattern == SplitPattern::cl100k && s[j] == '\''))
        return 0;
    size_t e = j + c.size;
    if (e < n) {
        Seen next = see(s, e);
        if ((kind_of(next) & (letters | bit(tc::mark))) || (next.cls & tc::unproven))
            return 0;
    }
    while (e < n) {
        Seen d = see(s, e);
        if (d.cls & tc::unproven)
            return 0;
        if (!is_other(d))
            break;
        if (s[e] == '<')
            return 0;
        e += d.size;
    }
    if (e < n && (kind_of(see(s, e)) & bit(tc::mark)))
        return 0;
    while (e < n &&
           (s[e] == '\r' || s[e] == '\n' || (pattern == SplitPattern::o200k && s[e] == '/')))
        ++e;
    return e;
}

}  // namespace

size_t next_piece_scanned(SplitPattern pattern, const uint8_t* text, size_t length,
                          size_t pos) noexcept
{
    if (size_t end = plain_word(pattern, text, length, pos))
        return end;
    if (size_t end = ascii_space_run(pattern, text, length, pos))
        return end;
    if (size_t end = other_run(pattern, text, length, pos))
        return end;
    Scanner scanner(text, length);
    size_t end =
        pattern == SplitPattern::cl100k ? cl100k_piece(scanner, pos) : o200k_piece(scanner, pos);
    return scanner.unproven() ? unsupported_text : end;
}

}  // namespace nq
