// The pre-tokenizers of tiktoken's cl100k_base and o200k_base encodings:
// each splits a text into the pieces that the encoding's regex finds, one
// match after another, exactly as the regex engine of tiktoken's core does
// (leftmost-first alternation, greedy and possessive quantifiers, the
// look-ahead of `\s+(?!\S)`), on the character classes of token_classes.h.
//
// They read UTF-8 (what the core sees) and never allocate, so that counts
// may run them without the interpreter lock.
#pragma once

#include "token_classes.h"
#include "tokenizer_state.h"

#include <cstddef>
#include <cstdint>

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

inline size_t ascii_word(SplitPattern pattern, const uint8_t* text, size_t length,
                         size_t pos) noexcept
{
    const uint8_t* shape = ascii_shapes.of;
    // cl100k tries a contraction before anything else.
    if (pattern == SplitPattern::cl100k && text[pos] == '\'')
        return 0;
    size_t j = pos;
    if ((shape[text[j]] & prefix_char) && j + 1 < length && (shape[text[j + 1]] & (upper | lower)))
        ++j;
    size_t k = j;
    if (pattern == SplitPattern::cl100k) {
        while (k < length && (shape[text[k]] & (upper | lower)))
            ++k;
        // The run must end on ASCII (a letter beyond it would continue it).
        return k > j && (k == length || text[k] < 0x80) ? k : 0;
    }
    // o200k: capitals, then small letters (or capitals alone).
    while (k < length && (shape[text[k]] & upper))
        ++k;
    size_t e = k;
    while (e < length && (shape[text[e]] & lower))
        ++e;
    if (e == j || (e < length && (text[e] >= 0x80 || text[e] == '\'')))
        return 0;
    return e;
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
    return next_piece_scanned(pattern, text, length, pos);
}

}  // namespace nq
