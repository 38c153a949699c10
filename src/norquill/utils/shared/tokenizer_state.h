// The native token counter's part of the module state (types only; the
// code that fills and reads them is tiktoken_guard.cpp).
//
// At import the module records what the tokenizer path of count_tokens is
// made of in the tiktoken package: its modules' dicts and what they hold
// under every name that the functions involved mention, those functions
// with their code and defaults, the model tables, the registry of loaded
// encodings, the Encoding class and its core's class. A count is native
// only while all of that is still as recorded (tiktoken_guard.h). Those
// records are never changed after import, so every thread reads them.
//
// Per encoding object it then keeps what it found in the instance and,
// once proven, the rank table built from it; tables are never changed or
// freed once published, because counts read them without the lock, and
// other threads read them at any time.
//
// Without the interpreter lock, several threads check and fill these at
// once. What they share holds versions (atomics: a version stored was
// found good inside the dict's critical section, so it stays true for as
// long as the dict keeps it) and objects that are written once, before
// their entry is published. What changes with a dict's contents and holds
// objects (the model last resolved, the cached set of special tokens and
// its snapshot) is each thread's own (TokenizerSeen, in ThreadCaches).
// What one thread at a time builds (a new known encoding, the proof of a
// rank table) is built under TokenizerState::lock, which a thread only
// tries to take: one that finds it taken lets tiktoken count this time.
#pragma once

#include "shared/compat.h"
#include "shared/dict_shape_state.h"
#include "shared/monitoring_state.h"
#include "shared/object.h"
#include "shared/thread_caches_state.h"

#include <cstdint>

namespace nq {

class RankTable;

// The split patterns the pre-tokenizers implement (pretokenize.h).
enum class SplitPattern : uint8_t { cl100k, o200k };

// A rank table proven against the ranks dict at `ranks_version`: made
// once, published whole, never freed (a count may still read its table).
struct ProvenTable {
    const RankTable* table;
    uint64_t ranks_version;
};

// One Encoding object met in tiktoken's registry. Everything but the
// atomics and the proof is written before the entry is published
// (TokenizerState::known_count) and never after.
struct KnownEncoding {
    PyObject* encoding;        // strong
    PyObject* dict;            // strong: its __dict__
    PyObject* core;            // strong: its _core_bpe
    PyObject* ranks;           // strong: its _mergeable_ranks
    PyObject* specials;        // strong: its _special_tokens
    PyObject* pattern_string;  // strong: its _pat_str when first met
    SplitPattern pattern;
    compat::Watched dict_slot, specials_slot, ranks_slot;
    // Last version of `specials` found usable; 0 none.
    compat::Atomic<uint64_t> specials_version;
    // The proven table, or null; a version of `ranks` at which a proof
    // failed, or 0.
    compat::Atomic<const ProvenTable*> proven;
    compat::Atomic<uint64_t> refused_version;
    // Under TokenizerState::lock: the proof under way, a slice of the ranks
    // at each call until done (meanwhile tiktoken counts): the table being
    // filled, where the walk of the ranks dict stands and the version it
    // started at.
    RankTable* building;
    Py_ssize_t building_position;
    uint64_t building_version;
    // Under TokenizerState::lock, with the interpreter lock only: where
    // instance stores leave `dict`'s version alone (3.13), `dict` as last
    // found to hold the attributes above, checked by one walk. Without the
    // interpreter lock the attributes are looked up instead.
    DictShape shape;
};

// What one thread last found of the tokenizer path: strong references
// that it alone lets go of (Held; also strong on builds with the
// interpreter lock, where tiktoken_guard.cpp holds them itself).
struct TokenizerSeen {
    static constexpr int max_known = 4;
    // The last model resolved: its encoding (index + 1 into
    // TokenizerState::known; 0 none) while the model tables and the
    // registry keep the versions they had then.
    Held last_model;
    uint64_t last_versions[3];
    int last_known;
    // Per known encoding: the last version of its __dict__ found usable
    // (0 none), and what that dict cached under special_tokens_set then
    // (null: nothing), with a tuple of the set's items when last found to
    // be exactly those.
    struct Encoding {
        uint64_t dict_version;
        Held specials_set;
        Held specials_snapshot;
    } known[max_known];

    template <class F>
    void for_each_held(F&& f) noexcept
    {
        f(last_model);
        for (Encoding& encoding : known) {
            f(encoding.specials_set);
            f(encoding.specials_snapshot);
        }
    }
};

// A lock that is only ever tried: a thread that finds it taken does
// something else (tiktoken counts), so nobody waits for it, and a call
// that the work under it triggers on the same thread cannot deadlock.
class TryLock {
public:
    bool try_lock() noexcept { return taken_.replace(false, true); }
    void unlock() noexcept { taken_.store(false); }

private:
    compat::Atomic<bool> taken_;
};

// What a native count needs of an encoding the guard found usable for it:
// the proven table and split pattern, and the special tokens a text must
// not hold (the items of the set the instance caches, when it caches one,
// else the keys of its _special_tokens). Good for the call: the snapshot
// is held by the thread's cache, the rest by the known encoding.
struct NativeEncoding {
    const RankTable* table;
    SplitPattern pattern;
    bool cached_set;
    PyObject* snapshot;  // a tuple, when cached_set
    PyObject* specials;  // the _special_tokens dict
};

struct TokenizerState {
    static constexpr int max_entries = 160;
    static constexpr int max_functions = 6;
    static constexpr int max_known = TokenizerSeen::max_known;

    // The dicts whose contents the tokenizer path depends on.
    enum Dict : int {
        package_dict,     // tiktoken
        model_dict,       // tiktoken.model
        registry_dict,    // tiktoken.registry
        core_dict,        // tiktoken.core
        builtins_dict,    // the functions' builtins
        kwdefaults_dict,  // Encoding.encode.__kwdefaults__
        property_dict,    // the special_tokens_set property's __dict__
        model_table,      // MODEL_TO_ENCODING
        prefix_table,     // MODEL_PREFIX_TO_ENCODING
        registry_table,   // ENCODINGS
        dict_count
    };

    struct Watch {
        PyObject* dict;  // strong
        compat::Watched slot;
        compat::Atomic<uint64_t> valid_version;  // last version found as recorded; 0 none
    };
    struct Entry {
        int dict;
        PyObject* name;   // strong
        PyObject* value;  // strong; null: the dict held nothing under it
    };
    struct Function {
        PyObject* function;    // strong
        PyObject* code;        // strong
        PyObject* defaults;    // strong, may be null
        PyObject* kwdefaults;  // strong, may be null
    };

    // Recorded at import, never changed after.
    bool usable;        // everything was recorded and found genuine at import
    PyObject* package;  // strong
    Watch watches[dict_count];
    Entry entries[max_entries];
    int entry_count;
    Function functions[max_functions];
    int function_count;
    PyObject* allowed_special;  // strong: the default set of encode (must stay empty)
    PyTypeObject* encoding_type;
    unsigned int encoding_type_version;
    PyTypeObject* core_type;
    unsigned int core_type_version;
    PyTypeObject* property_type;
    unsigned int property_type_version;
    MonitoringTools monitoring;

    // Taken (tried) for what one thread at a time builds or walks: a new
    // known encoding, a proof's slice, the dict shapes.
    TryLock lock;
    // Under `lock`, with the interpreter lock only: where instance stores
    // leave its version alone (3.13), the property's __dict__ as last found
    // to hold its entries, checked by one walk.
    DictShape property_shape;
    // The encodings met; an entry is filled under `lock`, then published
    // by this count (release), and never changed after but for its atomics.
    KnownEncoding known[max_known];
    compat::Atomic<int> known_count;

    // 3.12 and later: compat::watched_epoch() when every watched dict above
    // was last found to hold; while it stays, none has changed since.
    compat::Atomic<uint64_t> held_epoch;
};

}  // namespace nq
