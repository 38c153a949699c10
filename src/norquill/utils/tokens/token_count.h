// The native count of a text's tokens with a proven encoding.
#pragma once

#include "shared/tokenizer_state.h"
#include "tokens/bpe_ranks.h"
#include "tokens/pretokenize.h"

#include <cstddef>
#include <cstdint>

namespace nq {

// What count_utf8 returns instead of a count.
inline constexpr size_t count_unsupported = SIZE_MAX;  // a code point not proven
inline constexpr size_t count_no_memory = SIZE_MAX - 1;
inline constexpr size_t count_stopped = SIZE_MAX - 2;  // a signal handler raised

// The tokens of the valid UTF-8 text [text, text + length), counted with
// the interpreter lock held throughout (for short texts and the proofs).
size_t count_utf8(const RankTable& ranks, SplitPattern pattern, const uint8_t* text,
                  size_t length) noexcept;

// count_tokens' native count of `text` (an exact str) with `encoding`,
// whose table is proven: 1 with *count set; 0 when the text is not for the
// native counter (it holds a special token, a lone surrogate or a code
// point not proven), with no exception set; -1 with an exception set
// (MemoryError, or what a signal handler raised while a long text was
// counted with the lock released).
int count_text(const NativeEncoding& encoding, PyObject* text, Py_ssize_t* count) noexcept;

}  // namespace nq
