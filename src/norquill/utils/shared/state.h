// What the module keeps between calls, in one place.
//
// The headers run one way. Each subsystem keeps its part of the state in a
// header of its own that holds types only, named after it with _state.h
// (globals_state.h for globals.h, ...): it includes nothing but object.h,
// compat.h, other *_state.h headers and the standard library. This file
// includes those and nothing above them, and puts the parts together in
// ModuleState. A subsystem's own header includes this one, downwards, and
// holds its inline functions that read the state. A new subsystem with
// something to keep adds its NAME_state.h, an include of it below, a member
// of ModuleState and an entry in the list of caches here.
// tools/check_includes.py checks these rules (no cycle, and nothing but
// type headers below this one).
//
// The state is process-wide: the module can be loaded into one interpreter
// per process only, and its body never runs twice, so there is exactly one
// of everything. Nothing here is ever visible from Python.
//
// Two kinds of build. With the interpreter lock, every access below is
// made under it. On free-threaded builds (the module declares that it runs
// without that lock) several threads run the module at once, and each
// entry says how it stays correct there too, by one of these means:
// - a thread's own copy (ThreadCaches below, thread_caches.h), holding what
//   it found strongly and letting go of it only between calls;
// - a value written once, at import, then only read;
// - an atomic (compat::Atomic), stored only after what it stands for was
//   read inside the critical section of the dict it describes, since the
//   dict watcher announces a change before the change is made;
// - memory published once, by compare-and-swap or a release store, after
//   it was filled, and never freed while a thread may read it;
// - a lock of the module's own (compat::Mutex), for work done once.
// On builds with the lock each of these compiles to the plain code.
//
// Kept references (strong, for the life of the process unless the exec step
// fails): the module, its namespace dict, the builtins module taken at
// import, the function type, the default int of min_length.
//
// Caches, each giving exactly what looking again would give; each entry
// says what it is keyed on and what invalidates it:
//
// - globals.values (globals_state.h, read by globals.h): what each global
//   name was found to be in the namespace, all keyed on one version of the
//   namespace dict; any write to the namespace invalidates all. Used only
//   while globals.plain_keys. Without the interpreter lock: each thread's
//   own (ThreadCaches), holding what it found strongly; filled with the
//   version and the lookup read in the namespace's critical section (a
//   writer moves the version before its change, inside that lock), and read
//   without any lock while the version, an atomic, still equals the cached
//   one. Let go of by retire() when the namespace moves on.
// - globals.plain_keys: whether every namespace key is an exact str, keyed
//   on the same version (a key of another class may run code at every
//   lookup, so no read is answered from memory while one is there). Filled
//   in the same critical section as the values.
// - concept_steps_held (normalise_state.h, read by normalise.h): the
//   namespace, unicodedata and IRREGULAR_PLURALS versions at which the
//   concepts walk last found it may compute keys itself; any write to one of
//   the three dicts makes the next word look again. Each thread's own; the
//   versions it compares are atomics, and each one it keeps was found to
//   hold by checks made at that version.
// - term_globals (normalise_state.h): whether normalize_term's globals are
//   the module body's own objects, keyed on the namespace version and on the
//   version of unicodedata's dict; IRREGULAR_PLURALS is checked at every
//   call against its own dict version (trusted.irregular_plurals_version).
//   On 3.12 and later, term_globals.held_epoch stands for both checks while
//   compat::watched_epoch() has not moved since they last held: a write to
//   any watched dict makes the next call check again. Each thread's own;
//   its IRREGULAR_PLURALS is the one its globals.values hold strongly.
// - trusted.pattern (trusted_state.h, read by trusted.h): the edge pattern
//   compiled at import; a read that finds another object simply does not
//   use it. Never stale. Written at import only, then read-only.
// - trusted.unicodedata and its functions: identity with the global read,
//   plus unicodedata's dict version (trusted.unicodedata_version); any
//   write to that dict makes the next call check the functions again. The
//   version is shared by all threads: an atomic, stored only with a version
//   read in the dict's critical section together with the functions it
//   stands for (and unchanged when the lookups ended), so any value a
//   thread loads is a version at which the functions were the genuine ones.
// - trusted.irregular_plurals_version: the version of the body's
//   IRREGULAR_PLURALS at which its keys were last found to be the body's
//   five. Shared like trusted.unicodedata_version: an atomic, stored after a
//   walk over the keys made in the dict's critical section together with
//   the read of the version. The values are never cached: every native step
//   reads the value from the dict (whose reads need no lock; the module
//   body's keys and values are shared_for_life(), so that threads' reads do
//   not all write their counts).
// - chars (chars_state.h, read by normalise_chars.h): per code point, the
//   answers of str.lower and of the genuine unicodedata functions; the
//   interpreter's tables cannot change, so nothing invalidates them. Shared
//   by all threads and filled by any, read without a lock: a block of 256
//   is published by compare-and-swap of its pointer (a thread that loses
//   frees its own and takes the winner's; blocks are never freed); an entry
//   is filled apart, then claimed by compare-and-swap of its state, its
//   characters written and its state stored with release (readers load the
//   state with acquire, and one that finds it claimed waits a few stores);
//   the mark and trait bytes each mean what they say alone and are written
//   with atomic stores and ORs (the ASCII traits published by their last
//   byte). The Latin-1 tables (chars.latin1) are made apart by the threads
//   that need them, copied in by the one that claims latin1_made, and
//   published by its release store of 1.
// - realpath_guard (realpath_guard_state.h, read by realpath_guard.cpp):
//   the os, posixpath and stat modules, the Python functions behind
//   os.path.realpath with their code and defaults, and what the os,
//   posixpath, stat and builtins dicts held at import under every name
//   those functions mention; identity checks at each call, and each dict's
//   recheck kept against its version (any write to it makes the next call
//   look again). Without the interpreter lock: the records are written at
//   import only and hold every object they name strongly, so comparing a
//   pointer read now with one of them never needs the object read now
//   alive (function, code and defaults fields are read as single relaxed
//   loads, compat::racy_field; type versions likewise). Each dict's
//   recheck reads the version and the contents inside the dict's critical
//   section, where a writer's watcher moves the version before the change,
//   so a verdict is never paired with contents of another moment; the
//   verdicts (valid_version, refused_version) are atomics, and since
//   versions never repeat, a verdict stored late is merely one nobody asks
//   for again. The recorded keyword defaults dict, which anybody may change
//   in place, is read by size and per name (each lookup holding what it
//   found), as a call of the function reads it. The recorded os.sep
//   (realpath_guard.sep) stands for reading os.sep under the same checks.
// - realpath_guard.monitoring and tokenizer.monitoring (monitoring_state.h,
//   read by monitoring.cpp): on 3.13 and later, the interpreter's
//   instrumentation version at which no sys.monitoring tool had global
//   events; it moves with every change of a tool's global events, and a
//   version that moved makes the next call ask the tools again. Local
//   events are looked for on the code objects at every call. Without the
//   interpreter lock: version and verdict are one atomic word (quiet), so
//   no call pairs one call's version with another's verdict; the tools are
//   asked after the version is read, and a change of global events moves
//   every thread's version at once, so a quiet verdict on an old version
//   can only be one no thread meets again. Local events are loaded from
//   the code's monitoring data atomically; they change only while every
//   other thread is stopped.
// - realpath.cpp keeps a spare workspace for the native walk (buffers
//   only; what a walk learnt is forgotten before it is put back): one for
//   the process where the interpreter lock serialises the calls, one per
//   thread on free-threaded builds (thread_local, raw memory freed when
//   the thread ends), so no two walks ever share one.
// - query_words.cpp, for the extract_concepts walk (which decides per word
//   with concept_steps_hold(), on term_globals above): what the steps make of
//   each Latin-1 code point, made once from the chars tables above, and
//   whether str.lower() looks past a Latin-1 code point when it lower-cases
//   a capital sigma, asked of str.lower() itself; both are as permanent as
//   the interpreter's tables. The classes are a function-local static (the
//   language has the first threads wait until it is made); the sigma facts
//   are a byte per code point, written and read atomically, each byte an
//   answer by itself.
// - stop_words (normalise_state.h, normalise_concepts.cpp; free-threaded
//   builds only): each thread's copy of the texts of an exact set or
//   frozenset bound as STOP_WORDS, where in its table each key was, and the
//   keys themselves, held in a tuple (Held). An extract_concepts call
//   confirms it at its first stop test, reading the set in its critical
//   section (a frozenset without: it cannot change): the same number of
//   keys, each remembered slot holding the very key it held (no other
//   object can have the address of a key the copy holds). Its words are
//   then tested against the copy until code may have run on the calling
//   thread (the bound normalize_term, signal handlers) or any watched dict
//   moved; then it confirms again. So every change made before a call is
//   seen, and a change by another thread during it counts as made after
//   the confirmation. A copy made afresh retires the old keys: a key
//   discarded from the set is let go of when the thread's next call
//   returns. Every call still takes the set's lock once, which the threads
//   of a program take in turn: a frozenset takes none.
// - tokenizer (tokenizer_state.h, read by tiktoken_guard.cpp): the
//   tiktoken package's dicts, functions and classes that the tokenizer path
//   of count_tokens is made of, as recorded at import (never changed after,
//   so every thread reads them), each dict's recheck kept against its
//   version; per Encoding object met, what its __dict__ held (kept against
//   that dict's version, or, where a dict still shares its object's values
//   on 3.13 and stores may leave the version alone, against its shape: its
//   keys in order and the values that matter, walked at every call), and
//   the rank table proven against its core, kept against the version of
//   its ranks dict. Tables are never freed, since a count without the
//   interpreter lock, or on another thread, may still be reading an old one.
//   Without the interpreter lock: the versions found good (each watch's
//   valid_version, held_epoch, an encoding's specials_version) are atomics
//   shared by all threads, each stored only after the dict's contents were
//   checked inside its critical section at that very version (a writer's
//   watcher moves the version first, inside the same lock), so a version
//   found good stays good, and a late store of an older one only makes
//   calls look again; an encoding's entry is filled under the tokenizer's
//   try-lock (TokenizerState::lock) and published by known_count (release)
//   with its objects written once; a proof's slices run under that lock
//   and the dict's, and a proven table is published whole
//   (KnownEncoding::proven, release; a reader acquires it and compares its
//   version), never freed. A thread that finds the lock taken lets
//   tiktoken count, so nobody waits for it and a call that a proof
//   triggers cannot deadlock. The dict shapes are walked there only with
//   the interpreter lock; without it the attributes are looked up inside
//   the dict's critical section at every call. The model tables, the
//   registry and _special_tokens are read inside their critical sections
//   (at the versions found good, so that no lookup runs code); the cached
//   special_tokens_set inside its own (compat::set_holds_exactly).
// - tokenizer (TokenizerSeen in thread_caches(), tokenizer_state.h): what
//   each thread last found of the path that holds objects: the model last
//   resolved and its encoding, kept at the versions of the model tables
//   and the registry that the resolution read inside their critical
//   sections, and per known encoding the version of its __dict__ last
//   found usable, with the special_tokens_set it then cached and a tuple
//   snapshot of that set's items (compared with the set at every call).
//   Strong references on every build (Held, and references of its own
//   where Held borrows), let go of through retire() on free-threaded
//   builds, so that no other thread can free what a call of this thread
//   still uses; a thread that ends hands them to the process.
// - token_count.cpp keeps a memo per thread (thread_local) of the counts of
//   pieces that merged, each entry keyed on its bytes and its rank table's
//   id (never given to another table); tables never change, so nothing
//   invalidates them. The memo is freed when its thread ends; no thread
//   ever reads another's. So does bpe_linear.cpp (its pair memo and
//   scratch buffers), and bpe_facts.cpp keeps the facts of each finished
//   table process-wide, each entry claimed by its table's id with a
//   compare-and-swap and its facts published with release/acquire (a
//   thread that finds them still being made merges without them).
// - lock_handoff.cpp keeps whether a count that came back holds the
//   interpreter lock: not a cache, only when a count coming back asks for
//   the lock. An atomic; without the interpreter lock it is not used at
//   all (there is no lock to hand over: a long count only detaches its
//   thread and attaches it again).
// - traceback_codes (traceback_state.h, read by traceback.cpp): code
//   objects per (entry name, line); they are immutable, so nothing
//   invalidates them. Without the interpreter lock: entries are added
//   under traceback_codes.adding and published by a release store of the
//   count, which readers load with acquire before reading the entries
//   below it; a published entry never changes and its code object is kept
//   for the life of the process.
//
// Not caches, but read by any thread while another may write them: the
// function objects' attributes (binding.cpp). Getters take their
// reference and setters swap the field inside the object's critical
// section (the old value released after it); the instance dict is handed
// to the generic attribute lookup as a reference taken the same way, where
// the interpreter's own lookup would load the pointer and take its
// reference apart. The calls read none of these fields.
//
// The interned strings (interned.h) are constants, not a cache.
#pragma once

#include "shared/chars_state.h"
#include "shared/compat.h"
#include "shared/globals_state.h"
#include "shared/normalise_state.h"
#include "shared/object.h"
#include "shared/realpath_guard_state.h"
#include "shared/thread_caches_state.h"
#include "shared/tokenizer_state.h"
#include "shared/traceback_state.h"
#include "shared/trusted_state.h"

#include <cstdint>

namespace nq {

struct ModuleState {
    PyObject* module;              // the kept module reference
    PyObject* namespace_;          // its __dict__
    PyObject* builtins;            // the fallback of every global read
    int64_t interpreter_id = -1;   // of the interpreter that first created the module
    PyTypeObject* function_type;   // the type of the six functions
    PyObject* default_min_length;  // the int 2 that binding supplies

    Trusted trusted;
    CharTables chars;
    TracebackCodes traceback_codes;
    RealpathGuard realpath_guard;
    TokenizerState tokenizer;
};

// What a thread keeps between calls; state.h lists each cache and what
// keeps it correct.
struct ThreadCaches {
    GlobalCache globals;
    TermGlobals term_globals;
    ConceptStepsHeld concept_steps_held;
    TokenizerSeen tokenizer;
    StopWordsCopy stop_words;

    // Every Held of the caches above, for a thread that ends.
    template <class F>
    void for_each_held(F&& f) noexcept
    {
        for (Held& value : globals.values)
            f(value);
        tokenizer.for_each_held(f);
        f(stop_words.held);
    }
};

// Defined in state.cpp.
extern ModuleState state;

}  // namespace nq
