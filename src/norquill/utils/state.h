// What the module keeps between calls, in one place.
//
// The state is process-wide: the module can be loaded into one interpreter
// per process only, and its body never runs twice, so there is exactly one
// of everything. Nothing here is ever visible from Python.
//
// Kept references (strong, for the life of the process unless the exec step
// fails): the module, its namespace dict, the builtins module taken at
// import, the function type, the default int of min_length.
//
// Caches, each giving exactly what looking again would give; each entry
// says what it is keyed on and what invalidates it:
//
// - globals.values (globals.h): what each global name was found to be in
//   the namespace, all keyed on one version of the namespace dict; any write
//   to the namespace invalidates all. Used only while globals.plain_keys.
// - globals.plain_keys: whether every namespace key is an exact str, keyed
//   on the same version (a key of another class may run code at every
//   lookup, so no read is answered from memory while one is there).
// - concept_steps_held (normalise.h): the namespace, unicodedata and
//   IRREGULAR_PLURALS versions at which the concepts walk last found it may
//   compute keys itself; any write to one of the three dicts makes the next
//   word look again.
// - term_globals (normalise.h): whether normalize_term's globals are the
//   module body's own objects, keyed on the namespace version and on the
//   version of unicodedata's dict; IRREGULAR_PLURALS is checked at every
//   call against its own dict version (trusted.irregular_plurals_version).
//   On 3.12 and later, term_globals.held_epoch stands for both checks while
//   compat::watched_epoch() has not moved since they last held: a write to
//   any watched dict makes the next call check again.
// - trusted.pattern (trusted.h): the edge pattern compiled at import; a
//   read that finds another object simply does not use it. Never stale.
// - trusted.unicodedata and its functions: identity with the global read,
//   plus unicodedata's dict version (trusted.unicodedata_version); any
//   write to that dict makes the next call check the functions again.
// - chars (normalise_chars.h): per code point, the answers of str.lower and
//   of the genuine unicodedata functions; the interpreter's tables cannot
//   change, so nothing invalidates them.
// - realpath_guard (realpath_guard.h): the os, posixpath and stat modules,
//   the Python functions behind os.path.realpath with their code and
//   defaults, and what the os, posixpath, stat and builtins dicts held at
//   import under every name those functions mention; identity checks at
//   each call, and each dict's recheck kept against its version (any write
//   to it makes the next call look again).
// - realpath.cpp keeps one spare workspace for the native walk (buffers
//   only; what a walk learnt is forgotten before it is put back).
// - query_words.cpp, for the extract_concepts walk (which decides per word
//   with concept_steps_hold(), on term_globals above): what the steps make of
//   each Latin-1 code point, made once from the chars tables above, and
//   whether str.lower() looks past a Latin-1 code point when it lower-cases
//   a capital sigma, asked of str.lower() itself; both are as permanent as
//   the interpreter's tables.
// - tokenizer (tokenizer_state.h): the tiktoken package's dicts, functions
//   and classes that the tokenizer path of count_tokens is made of, as
//   recorded at import, each dict's recheck kept against its version; per
//   Encoding object met, what its __dict__ held (kept against that dict's
//   version), and the rank table proven against its core, kept against the
//   version of its ranks dict. Tables are never freed, since a count
//   without the interpreter lock may still be reading an old one.
// - traceback_codes (traceback.h): code objects per (entry name, line);
//   they are immutable, so nothing invalidates them.
//
// The interned strings (interned.h) are constants, not a cache.
#pragma once

#include "compat.h"
#include "globals.h"
#include "normalise.h"
#include "normalise_chars.h"
#include "object.h"
#include "query_words.h"
#include "realpath_guard.h"
#include "tokenizer_state.h"
#include "traceback.h"
#include "trusted.h"

#include <cstdint>

namespace nq {

struct ModuleState {
    PyObject* module;              // the kept module reference
    PyObject* namespace_;          // its __dict__
    PyObject* builtins;            // the fallback of every global read
    int64_t interpreter_id = -1;   // of the interpreter that first created the module
    PyTypeObject* function_type;   // the type of the six functions
    PyObject* default_min_length;  // the int 2 that binding supplies

    GlobalCache globals;
    TermGlobals term_globals;
    ConceptStepsHeld concept_steps_held;
    Trusted trusted;
    CharTables chars;
    TracebackCodes traceback_codes;
    RealpathGuard realpath_guard;
    TokenizerState tokenizer;
};

// Defined in state.cpp.
extern ModuleState state;

// The inline reads of globals.h, here where the state is complete.
inline uint64_t namespace_version() noexcept
{
    return compat::dict_version(state.namespace_, compat::Watched::namespace_);
}

inline PyObject* const* silent_globals() noexcept
{
    const GlobalCache& cache = state.globals;
    uint64_t version = namespace_version();
    return version != 0 && version == cache.version && cache.plain_keys ? cache.values : nullptr;
}

inline PyObject* silent_global(Global which) noexcept
{
    PyObject* const* values = silent_globals();
    return values == nullptr ? nullptr : values[static_cast<int>(which)];
}

inline bool global_read_is_silent(Global which) noexcept { return silent_global(which) != nullptr; }

// The inline check of trusted.h.
inline bool irregular_plurals_is_trusted(PyObject* table) noexcept
{
    const Trusted& trusted = state.trusted;
    if (table != trusted.irregular_plurals || trusted.irregular_plurals_version == 0)
        return false;
    return compat::dict_version(table, compat::Watched::irregular_plurals) ==
               trusted.irregular_plurals_version ||
           retrust_irregular_plurals(table);
}

// The inline read of normalise_chars.h: the Latin-1 tables once made.
inline const NarrowTables* latin1_tables() noexcept
{
    return state.chars.latin1_made == 1 ? &state.chars.latin1 : make_latin1_tables();
}

// The inline check of normalise.h.
inline bool concept_steps_hold() noexcept
{
    ConceptStepsHeld& held = state.concept_steps_held;
    const uint64_t epoch = compat::watched_epoch();
    if (epoch != 0 && epoch == held.watched_epoch)
        return true;
    const TermGlobals& found = state.term_globals;
    uint64_t version = namespace_version();
    if (version != 0 && version == held.namespace_version &&
        compat::dict_version(found.unicodedata_dict, compat::Watched::unicodedata) ==
            held.unicodedata_version &&
        compat::dict_version(found.irregular_plurals, compat::Watched::irregular_plurals) ==
            held.irregular_plurals_version) {
        held.watched_epoch = epoch;
        return true;
    }
    return check_concept_steps();
}

}  // namespace nq
