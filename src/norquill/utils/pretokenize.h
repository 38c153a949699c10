// The pre-tokenizers of tiktoken's cl100k_base and o200k_base encodings:
// each splits a text into the pieces that the encoding's regex finds, one
// match after another, exactly as the regex engine of tiktoken's core does
// (leftmost-first alternation, greedy and possessive quantifiers, the
// look-ahead of `\s+(?!\S)`), on the character classes of token_classes.h.
//
// They read UTF-8 (what the core sees) and never allocate, so that counts
// may run them without the interpreter lock.
#pragma once

#include "tokenizer_state.h"

#include <cstddef>
#include <cstdint>

namespace nq {

// What next_piece returns for a text that holds a code point whose classes
// are not proven (token_classes::unproven): the text is not for the native
// counter.
inline constexpr size_t unsupported_text = SIZE_MAX;

// The end of the piece that starts at `pos` in the valid UTF-8 text
// [text, text + length), pos < length; or unsupported_text.
size_t next_piece(SplitPattern pattern, const uint8_t* text, size_t length, size_t pos) noexcept;

}  // namespace nq
