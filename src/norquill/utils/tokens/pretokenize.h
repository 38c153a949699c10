// The pre-tokenizers of tiktoken's cl100k_base and o200k_base encodings:
// each splits a text into the pieces that the encoding's regex finds, one
// match after another, exactly as the regex engine of tiktoken's core does
// (leftmost-first alternation, greedy and possessive quantifiers, the
// look-ahead of `\s+(?!\S)`), on the character classes of token_classes.h.
//
// They read UTF-8 (what the core sees) and never allocate, so that counts
// may run them without the interpreter lock.
#pragma once

#include "shared/tokenizer_state.h"
#include "tokens/token_classes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nq {

// What next_piece returns for a text that holds a code point whose classes
// are not proven (token_classes::unproven): the text is not for the native
// counter.
inline constexpr size_t unsupported_text = SIZE_MAX;

// The full scanner, for any piece: its end, or unsupported_text.
size_t next_piece_scanned(SplitPattern pattern, const uint8_t* text, size_t length,
                          size_t pos) noexcept;

namespace ascii_pieces {

namespace tc = token_classes;

// The shapes of most pieces of ASCII text, found on the bytes alone: an
// optional prefix character, then a run of letters that ends on an ASCII
// byte which cannot continue it (nor start a contraction, for o200k). Any
// other case is left to the full scanner (0).
enum AsciiShape : uint8_t { upper = 1, lower = 2, prefix_char = 4, punctuation = 8 };
struct AsciiShapes {
    uint8_t of[256];
};
constexpr AsciiShapes make_ascii_shapes()
{
    AsciiShapes table{};
    for (uint32_t b = 0; b < 128; ++b) {
        uint8_t cls = tc::of(b);
        uint8_t kind = cls & tc::kind_mask;
        if (kind == tc::lu)
            table.of[b] = upper;
        else if (kind == tc::ll)
            table.of[b] = lower;
        else if (kind != tc::number && b != '\r' && b != '\n' && b != '<')
            table.of[b] = prefix_char;  // ('<' is left out: it may start a marker)
        if (kind == tc::other && !(cls & tc::white_space) && b != '<')
            table.of[b] |= punctuation;
    }
    return table;
}
inline constexpr AsciiShapes ascii_shapes = make_ascii_shapes();

// The end of the run of ASCII letters from e: small ones, or with
// `any_case` capitals too; eight bytes at a time while eight remain (most
// words fit in one word of them).
inline size_t ascii_letter_run(const uint8_t* text, size_t length, size_t e, bool any_case) noexcept
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t high = 0x8080808080808080ull;
    for (; e + 8 <= length; e += 8) {
        uint64_t x;
        std::memcpy(&x, text + e, 8);
        // Bytes below 0x80, with their sixth bit set for capitals to fold
        // them; each byte's sums then stay below 0x100 (no carry).
        uint64_t y = (x & ~high) | (any_case ? 0x20 * ones : 0);
        uint64_t letters = (y + (0x80 - 'a') * ones) & ~(y + (0x80 - 'z' - 1) * ones) & ~x & high;
        if (uint64_t stop = ~letters & high)
            return e + static_cast<size_t>(__builtin_ctzll(stop)) / 8;
    }
    const uint8_t* shape = ascii_shapes.of;
    uint8_t wanted = any_case ? (upper | lower) : lower;
    while (e < length && (shape[text[e]] & wanted))
        ++e;
    return e;
}

// After an apostrophe at i: the end of (?i:'s|'t|'re|'ve|'m|'ll|'d) on
// ASCII; i when there is certainly none there; 0 when a character beyond
// ASCII follows the apostrophe (U+017F matches 's').  Past the first
// letter, only ASCII can match: no other code point folds to e or l.
inline size_t ascii_contraction(const uint8_t* text, size_t length, size_t i) noexcept
{
    if (i + 1 >= length)
        return i;
    uint8_t first = text[i + 1];
    if (first >= 0x80)
        return 0;
    first |= 0x20;
    if (first == 's' || first == 't' || first == 'm' || first == 'd')
        return i + 2;
    if (i + 2 >= length)
        return i;
    uint8_t second = text[i + 2] | 0x20;
    if (((first == 'r' || first == 'v') && second == 'e') || (first == 'l' && second == 'l'))
        return i + 3;
    return i;
}

inline size_t ascii_word(SplitPattern pattern, const uint8_t* text, size_t length,
                         size_t pos) noexcept
{
    const uint8_t* shape = ascii_shapes.of;
    // cl100k tries a contraction before anything else.
    if (pattern == SplitPattern::cl100k && text[pos] == '\'') {
        size_t end = ascii_contraction(text, length, pos);
        return end == pos ? 0 : end;
    }
    size_t j = pos;
    if ((shape[text[j]] & prefix_char) && j + 1 < length && (shape[text[j + 1]] & (upper | lower)))
        ++j;
    size_t k = j;
    if (pattern == SplitPattern::cl100k) {
        k = ascii_letter_run(text, length, k, true);
        // The run must end on ASCII (a letter beyond it would continue it).
        return k > j && (k == length || text[k] < 0x80) ? k : 0;
    }
    // o200k: capitals, then small letters (or capitals alone), then an
    // optional contraction.
    while (k < length && (shape[text[k]] & upper))
        ++k;
    size_t e = ascii_letter_run(text, length, k, false);
    if (e == j || (e < length && text[e] >= 0x80))
        return 0;
    if (e < length && text[e] == '\'')
        return ascii_contraction(text, length, e);
    return e;
}

// \p{N}{1,3} on ASCII digits, which ends on ASCII (a digit beyond it
// would continue it); 0 otherwise.
inline size_t ascii_digits(const uint8_t* text, size_t length, size_t pos) noexcept
{
    size_t e = pos;
    while (e < length && e - pos < 3 && text[e] - uint32_t{'0'} < 10)
        ++e;
    if (e == pos || (e - pos < 3 && e < length && text[e] >= 0x80))
        return 0;
    return e;
}

// One ASCII space or tab before an ASCII digit: no alternative that
// starts with a prefix or punctuation takes it, and of the white-space
// ones only a run of one character does (the look-ahead of \s+(?!\S)
// leaves it nothing); 0 otherwise.
inline size_t ascii_lone_space(const uint8_t* text, size_t length, size_t pos) noexcept
{
    if ((text[pos] != ' ' && text[pos] != '\t') || pos + 1 >= length)
        return 0;
    return text[pos + 1] - uint32_t{'0'} < 10 ? pos + 1 : 0;
}

// ' ?[^\s\p{L}\p{N}]+' then '[\r\n]*' (cl100k) or '[\r\n/]*' (o200k) on
// ASCII punctuation, taken where no letter follows the first character
// (which the prefix alternatives would take), and ending on ASCII (a
// character beyond it could continue the run); 0 otherwise.
inline size_t ascii_punctuation(SplitPattern pattern, const uint8_t* text, size_t length,
                                size_t pos) noexcept
{
    const uint8_t* shape = ascii_shapes.of;
    size_t j = pos + (text[pos] == ' ' && pos + 1 < length);
    if (!(shape[text[j]] & punctuation) || (pattern == SplitPattern::cl100k && text[j] == '\''))
        return 0;
    if (j + 1 < length && (shape[text[j + 1]] & (upper | lower)))
        return 0;
    size_t e = j;
    while (e < length && (shape[text[e]] & punctuation))
        ++e;
    // The run may go on past a '<' or a character beyond ASCII.
    if (e < length && (text[e] == '<' || text[e] >= 0x80))
        return 0;
    while (e < length && (text[e] == '\n' || text[e] == '\r' ||
                          (pattern == SplitPattern::o200k && text[e] == '/')))
        ++e;
    return e == length || text[e] < 0x80 ? e : 0;
}

}  // namespace ascii_pieces

// The end of the piece that starts at `pos` in the valid UTF-8 text
// [text, text + length), pos < length; or unsupported_text. The commonest
// shapes are found here, in line in the caller's loop.
inline size_t next_piece(SplitPattern pattern, const uint8_t* text, size_t length,
                         size_t pos) noexcept
{
    if (size_t end = ascii_pieces::ascii_word(pattern, text, length, pos))
        return end;
    if (size_t end = ascii_pieces::ascii_punctuation(pattern, text, length, pos))
        return end;
    if (size_t end = ascii_pieces::ascii_digits(text, length, pos))
        return end;
    if (size_t end = ascii_pieces::ascii_lone_space(text, length, pos))
        return end;
    return next_piece_scanned(pattern, text, length, pos);
}

}  // namespace nq
