// Texts that hold the special-token marker "<|". tiktoken refuses a text
// that holds one of the encoding's special tokens (every one of them
// contains "<|") and counts any other like text without markers; the
// pre-tokenizer stops on a marker, so such a text has its pieces found in a
// copy whose markers are broken (the '|' after '<' made a '!', which every
// split pattern treats alike: neither is a letter, a digit, white space,
// an apostrophe or a slash) and counted on its own bytes.
#pragma once

#include "shared/tokenizer_state.h"

#include <cstddef>
#include <cstdint>

namespace nq {

enum class Markers {
    none,           // no marker: count the text as it is
    special_token,  // a special token: the text is tiktoken's to refuse
    broken,         // *split holds the copy to find the pieces in
    no_memory,      // MemoryError set
};

// Looks at the UTF-8 text [bytes, bytes + length) of a text for `encoding`
// (with the interpreter lock held, the encoding found usable by the
// guard). On `broken`, *split is the copy, which the caller frees with
// PyMem_Free.
Markers find_markers(const NativeEncoding& encoding, const uint8_t* bytes, size_t length,
                     uint8_t** split) noexcept;

}  // namespace nq
