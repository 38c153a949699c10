// The native token counter's part of the module state (types only; the
// code that fills and reads them is tiktoken_guard.cpp).
//
// At import the module records what the tokenizer path of count_tokens is
// made of in the tiktoken package: its modules' dicts and what they hold
// under every name that the functions involved mention, those functions
// with their code and defaults, the model tables, the registry of loaded
// encodings, the Encoding class and its core's class. A count is native
// only while all of that is still as recorded (tiktoken_guard.h).
//
// Per encoding object it then keeps what it found in the instance and,
// once proven, the rank table built from it; tables are never changed or
// freed once published, because counts read them without the lock.
#pragma once

#include "shared/compat.h"
#include "shared/dict_shape_state.h"
#include "shared/monitoring_state.h"
#include "shared/object.h"

#include <cstdint>

namespace nq {

class RankTable;

// The split patterns the pre-tokenizers implement (pretokenize.h).
enum class SplitPattern : uint8_t { cl100k, o200k };

// One Encoding object met in tiktoken's registry.
struct KnownEncoding {
    PyObject* encoding;        // strong
    PyObject* dict;            // strong: its __dict__
    PyObject* core;            // strong: its _core_bpe
    PyObject* ranks;           // strong: its _mergeable_ranks
    PyObject* specials;        // strong: its _special_tokens
    PyObject* pattern_string;  // strong: its _pat_str
    SplitPattern pattern;
    compat::Watched dict_slot, specials_slot, ranks_slot;
    uint64_t dict_version;        // last version of `dict` found usable; 0 none
    PyObject* specials_set;       // strong: special_tokens_set cached in `dict`, or null
    PyObject* specials_snapshot;  // strong: a tuple of its items when last found usable
    uint64_t specials_version;    // last version of `specials` found usable; 0 none
    uint64_t ranks_version;       // version of `ranks` at which `table` was proven; 0 none
    uint64_t refused_version;     // version of `ranks` at which a proof failed; 0 none
    const RankTable* table;       // proven table (never freed), or null
    // The proof under way, a slice of the ranks at each call until done
    // (meanwhile tiktoken counts): the table being filled, where the walk
    // of the ranks dict stands and the version it started at.
    RankTable* building;
    Py_ssize_t building_position;
    uint64_t building_version;
    bool proving;  // a step is running (a call it triggers must not step)
    // Where instance stores leave `dict`'s version alone (3.13): `dict` as
    // last found to hold the attributes above, checked by one walk.
    DictShape shape;
};

struct TokenizerState {
    static constexpr int max_entries = 160;
    static constexpr int max_functions = 6;
    static constexpr int max_known = 4;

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
        uint64_t valid_version;  // last version found as recorded; 0 none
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
    // Where instance stores leave its version alone (3.13): the property's
    // __dict__ as last found to hold its entries, checked by one walk.
    DictShape property_shape;
    KnownEncoding known[max_known];
    int known_count;

    // The last model resolved: its encoding while the model tables and the
    // registry keep the versions they had then.
    PyObject* last_model;  // strong
    uint64_t last_versions[3];
    KnownEncoding* last_known;
    // 3.12 and later: compat::watched_epoch() when every watched dict above
    // was last found to hold; while it stays, none has changed since.
    uint64_t held_epoch;
};

}  // namespace nq
