// When count_tokens may count natively: only while the call it replaces,
// tiktoken.encoding_for_model(model) (or get_encoding("cl100k_base") after
// its KeyError) and then the encoding's encode(text), would run nothing but
// tiktoken's own code, unchanged since import, on an encoding whose ranks
// the native tables are proven to hold, and nobody could see that it did
// not run. That is, while
//
// - the `tiktoken` global read is the package the module imported, still a
//   plain module;
// - the dicts of tiktoken, tiktoken.model, tiktoken.registry, tiktoken.core
//   and the functions' builtins still hold, under every name that
//   encoding_for_model, encoding_name_for_model, get_encoding,
//   Encoding.encode and the special_tokens_set property mention, what they
//   held at import, with only exact str keys (checked again only when a
//   dict's version moves);
// - those functions keep their code, defaults and keyword defaults, and
//   encode's default allowed_special set is still empty;
// - the Encoding class, its core's class and functools.cached_property keep
//   their type versions (no attribute of theirs was set);
// - the model tables and the registry are exact dicts with exact str keys
//   (and str values for the model tables), and the encoding they lead to is
//   already loaded (a model whose encoding is not loaded goes to tiktoken,
//   which may read a file, download or raise);
// - the encoding is an exact Encoding whose __dict__ holds no `encode`, with
//   the core, ranks, special tokens and pattern it had when first met, a
//   pattern the module implements (pretokenize.h), special tokens that all
//   contain "<|", and ranks proven against the core's own single-token
//   lookup while the ranks dict keeps the version of the proof (on 3.13
//   the instance's and the property's dicts take their values over from
//   their objects, so that attribute stores reach their watchers; one that
//   still shares them is looked at again at each call, by one walk of the
//   dict: dict_shape.h);
// - no trace or profile function is set on the thread and no sys.monitoring
//   tool has global events, or local events on those functions' code.
#pragma once

#include "shared/tokenizer_state.h"

namespace nq {

// Records what the tokenizer path is made of; called by the module body
// right after `import tiktoken` succeeded. Never fails: without the records
// the counts are simply never native.
void trust_tiktoken(PyObject* package) noexcept;

// The encoding the tokenizer path would count `model` with, if it may be
// counted natively now: true with *found set; false when tiktoken itself
// must run (no exception set: memory that runs out while the tables are
// built falls back on tiktoken too, and so does a call that finds another
// thread building what it needs). `tiktoken` is the global as just read.
bool native_encoding_for(PyObject* tiktoken, PyObject* model, NativeEncoding* found) noexcept;

}  // namespace nq
