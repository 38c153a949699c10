// Recording and checking what the tokenizer path of count_tokens is made
// of, and proving encodings; see tiktoken_guard.h.
#include "tokens/tiktoken_guard.h"

#include "shared/interned.h"
#include "shared/kept_function.h"
#include "shared/monitoring.h"
#include "shared/state.h"
#include "shared/thread_caches.h"
#include "tokens/bpe_ranks.h"
#include "tokens/dict_shape.h"
#include "tokens/token_count.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace nq {
namespace {

using Dict = TokenizerState::Dict;

// The pattern strings the pre-tokenizers implement, as tiktoken spells them.
constexpr const char* cl100k_pattern =
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+|)"
    R"( ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)";
constexpr const char* o200k_pattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+)"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*)"
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)?|)"
    R"(\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Letters of three scripts and cases; named, so that its two halves join
// as one literal within the 100 columns.
constexpr const char mixed_scripts_probe[] = "CamelCaseWord\u00c9T\u00c9 "
                                             "\u0394\u03b5\u03bb\u03c4\u03b1 "
                                             "\u041f\u0440\u0438\u0432\u0435\u0442";

// Texts counted natively and by the core when an encoding is proven: they
// take every alternative of both patterns, so a core built from another
// pattern than its Encoding's _pat_str says is caught.
constexpr const char* probe_texts[] = {
    "Hello, World! It's   John's 12345 cat's; they'RE here'LL  we've I'M ok'd?\n\n  \r\n\tx",
    "  leading spaces\n\n\nmany\t\t tabs \u00a0nbsp\u3000ideographic   ",
    mixed_scripts_probe,
    "\u4f60\u597d\u4e16\u754c \u0915\u093f\u0924\u093e\u092c e\u0301t\u00e9 \u017f's",
    "a/b//c ./.. (x) [y] {z} <tag> #$%^&*~`|\\ \"q\" \u2019s \u2018x\u2019 ...!!!\n/\n",
    "1234567 \u0661\u0662\u0663\u0664 \u2460\u2461 12.5e10 3,000,000 x2y3 \U0001F600\U0001F44D!",
    "tail spaces then end   ",
    "'s's'S 'll'LL 'Ve ABCdef ABC\u0301def \u02b0\u02b0a \u01c5a \u1f88\u1f80",
};

PyObject* dict_item(PyObject* dict, const char* name) noexcept
{
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed; no error kept
    return value;
}

bool has_only_str_keys(PyObject* dict) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return false;
    return true;
}

bool has_only_str_items(PyObject* dict) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value))
            return false;
    return true;
}

bool is_plain_function(PyObject* f) noexcept
{
    return f != nullptr && Py_IS_TYPE(f, &PyFunction_Type) &&
           compat::function_closure(f) == nullptr;
}

PyObject* function_globals(PyObject* f) noexcept { return compat::function_globals(f); }

class Recorder {
public:
    explicit Recorder(TokenizerState& t) : t_(t) {}

    bool record_entry(int dict, PyObject* name) noexcept
    {
        for (int i = 0; i < t_.entry_count; ++i)
            if (t_.entries[i].dict == dict && t_.entries[i].name == name)
                return true;
        if (t_.entry_count == TokenizerState::max_entries || !PyUnicode_CheckExact(name))
            return false;
        PyObject* value = PyDict_GetItemWithError(t_.watches[dict].dict, name);
        if (value == nullptr && PyErr_Occurred())
            return false;
        t_.entries[t_.entry_count++] = {
            .dict = dict, .name = Py_NewRef(name), .value = Py_XNewRef(value)};
        return true;
    }

    // Every name the code mentions, in its globals and the builtins (a
    // name that is an attribute only costs an entry that holds nothing).
    bool record_names(PyObject* code, int globals) noexcept
    {
        Ref names = compat::code_names(code);
        if (!names || !PyTuple_CheckExact(names.get()))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
            PyObject* name = PyTuple_GET_ITEM(names.get(), i);
            if (!record_entry(globals, name) || !record_entry(Dict::builtins_dict, name))
                return false;
        }
        Ref consts = compat::code_consts(code);
        if (!consts || !PyTuple_CheckExact(consts.get()))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
            if (PyCode_Check(item) && !record_names(item, globals))
                return false;
        }
        return true;
    }

    // A function whose code and defaults must stay, and every name its
    // code mentions, or only `names` where the code reads others only on
    // branches that the native count never stands for.
    bool record_function(PyObject* f, int globals,
                         std::initializer_list<const char*> names = {}) noexcept
    {
        if (!is_plain_function(f) || t_.function_count == TokenizerState::max_functions ||
            function_globals(f) != t_.watches[globals].dict)
            return false;
        Ref builtins = compat::function_builtins(f);
        if (!builtins || builtins.get() != t_.watches[Dict::builtins_dict].dict)
            return false;
        PyObject* code = compat::function_code(f);
        t_.functions[t_.function_count++] = {.function = Py_NewRef(f),
                                             .code = Py_NewRef(code),
                                             .defaults = Py_XNewRef(compat::function_defaults(f)),
                                             .kwdefaults =
                                                 Py_XNewRef(compat::function_kwdefaults(f))};
        if (names.size() == 0)
            return record_names(code, globals);
        return std::ranges::all_of(names, [&](const char* name) {
            Ref key = steal(PyUnicode_InternFromString(name));
            return key && record_entry(globals, key.get()) &&
                   record_entry(Dict::builtins_dict, key.get());
        });
    }

private:
    TokenizerState& t_;
};

void watch(TokenizerState& t, Dict which, PyObject* dict, compat::Watched slot) noexcept
{
    TokenizerState::Watch& w = t.watches[which];
    w.dict = Py_NewRef(dict);
    w.slot = slot;
    w.valid_version.store(0);
    compat::watch_dict(dict, slot);
}

PyObject* module_dict_of(PyObject* module) noexcept
{
    return module != nullptr && Py_IS_TYPE(module, &PyModule_Type) ? PyModule_GetDict(module)
                                                                   : nullptr;
}

bool record_type(PyObject* type, PyTypeObject** kept, unsigned int* version) noexcept
{
    if (type == nullptr || !PyType_CheckExact(type))
        return false;
    *kept = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
    *version = compat::assign_type_version(*kept, interned.encode);
    return *version != 0;
}

bool record(TokenizerState& t, PyObject* package) noexcept
{
    PyObject* package_dict = module_dict_of(package);
    if (package_dict == nullptr)
        return false;
    PyObject* encoding_for_model = dict_item(package_dict, "encoding_for_model");
    PyObject* get_encoding = dict_item(package_dict, "get_encoding");
    if (!is_plain_function(encoding_for_model) || !is_plain_function(get_encoding))
        return false;
    PyObject* model_dict = function_globals(encoding_for_model);
    PyObject* registry_dict = function_globals(get_encoding);
    PyObject* name_for_model = dict_item(model_dict, "encoding_name_for_model");
    PyObject* encoding_type = dict_item(registry_dict, "Encoding");
    if (!is_plain_function(name_for_model) || encoding_type == nullptr ||
        !PyType_CheckExact(encoding_type))
        return false;
    PyObject* class_dict = reinterpret_cast<PyTypeObject*>(encoding_type)->tp_dict;
    PyObject* encode = dict_item(class_dict, "encode");
    PyObject* property = dict_item(class_dict, "special_tokens_set");
    if (!is_plain_function(encode) || property == nullptr)
        return false;
    PyObject* core_dict = function_globals(encode);
    PyObject* core_module = module_dict_of(dict_item(core_dict, "_tiktoken"));
    PyObject* core_type = core_module == nullptr ? nullptr : dict_item(core_module, "CoreBPE");
    // The property is functools.cached_property, whose func computes the
    // set from _special_tokens; its own attributes live in its __dict__.
    Ref functools_module = steal(PyImport_GetModule(interned.functools));
    PyObject* functools = module_dict_of(functools_module.get());
    PyObject* cached_property =
        functools == nullptr ? nullptr : dict_item(functools, "cached_property");
    if (PyErr_Occurred() || cached_property == nullptr ||
        reinterpret_cast<PyObject*>(Py_TYPE(property)) != cached_property)
        return false;
    Ref property_dict = steal(PyObject_GenericGetDict(property, nullptr));
    if (!property_dict || !PyDict_CheckExact(property_dict.get()))
        return false;
    PyObject* property_func = dict_item(property_dict.get(), "func");

    Ref builtins_ref = compat::function_builtins(encoding_for_model);
    PyObject* builtins = builtins_ref.get();  // the function keeps it
    if (builtins == nullptr || !PyDict_CheckExact(builtins))
        return false;
    t.package = Py_NewRef(package);
    watch(t, Dict::package_dict, package_dict, compat::Watched::tiktoken_package);
    watch(t, Dict::model_dict, model_dict, compat::Watched::tiktoken_model);
    watch(t, Dict::registry_dict, registry_dict, compat::Watched::tiktoken_registry);
    watch(t, Dict::core_dict, core_dict, compat::Watched::tiktoken_core);
    watch(t, Dict::builtins_dict, builtins, compat::Watched::tiktoken_builtins);
    // As an encoding's (known_encoding): its stores reach the watchers once
    // its dict holds its values itself (3.13), or it is walked per call.
    compat::own_object_values(property_dict.get());
    watch(t, Dict::property_dict, property_dict.get(), compat::Watched::tiktoken_property);

    PyObject* kwdefaults = compat::function_kwdefaults(encode);
    if (kwdefaults == nullptr || !PyDict_CheckExact(kwdefaults))
        return false;
    watch(t, Dict::kwdefaults_dict, kwdefaults, compat::Watched::tiktoken_kwdefaults);
    PyObject* allowed = dict_item(kwdefaults, "allowed_special");
    PyObject* disallowed = dict_item(kwdefaults, "disallowed_special");
    if (allowed == nullptr || !PySet_CheckExact(allowed) || PySet_GET_SIZE(allowed) != 0 ||
        disallowed == nullptr || !PyUnicode_CheckExact(disallowed) ||
        PyUnicode_CompareWithASCIIString(disallowed, "all") != 0)
        return false;
    t.allowed_special = Py_NewRef(allowed);

    PyObject* model_table = dict_item(model_dict, "MODEL_TO_ENCODING");
    PyObject* prefix_table = dict_item(model_dict, "MODEL_PREFIX_TO_ENCODING");
    PyObject* registry_table = dict_item(registry_dict, "ENCODINGS");
    if (model_table == nullptr || !PyDict_CheckExact(model_table) || prefix_table == nullptr ||
        !PyDict_CheckExact(prefix_table) || registry_table == nullptr ||
        !PyDict_CheckExact(registry_table))
        return false;
    watch(t, Dict::model_table, model_table, compat::Watched::tiktoken_models);
    watch(t, Dict::prefix_table, prefix_table, compat::Watched::tiktoken_prefixes);
    watch(t, Dict::registry_table, registry_table, compat::Watched::tiktoken_encodings);

    Recorder recorder(t);
    // How the path finds its objects, besides what the code mentions.
    for (PyObject* name : {interned.encoding_for_model, interned.get_encoding})
        if (!recorder.record_entry(Dict::package_dict, name))
            return false;
    for (const char* name : {"allowed_special", "disallowed_special"}) {
        Ref key = steal(PyUnicode_InternFromString(name));
        if (!key || !recorder.record_entry(Dict::kwdefaults_dict, key.get()))
            return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(property_dict.get(), &pos, &key, &value))
        if (!recorder.record_entry(Dict::property_dict, key))
            return false;
    if (!recorder.record_function(encoding_for_model, Dict::model_dict) ||
        !recorder.record_function(name_for_model, Dict::model_dict) ||
        // get_encoding for a loaded encoding: the isinstance test and the
        // ENCODINGS lookups (what a first load reads, ENCODING_CONSTRUCTORS
        // among it, changes as encodings load, and is left to tiktoken).
        !recorder.record_function(get_encoding, Dict::registry_dict,
                                  {"isinstance", "str", "ENCODINGS"}) ||
        !recorder.record_function(encode, Dict::core_dict) || property_func == nullptr ||
        !recorder.record_function(property_func, Dict::core_dict))
        return false;
    return record_type(encoding_type, &t.encoding_type, &t.encoding_type_version) &&
           record_type(core_type, &t.core_type, &t.core_type_version) &&
           record_type(cached_property, &t.property_type, &t.property_type_version) &&
           record_monitoring_tools(t.monitoring);
}

// --- the checks at each call

// The cached references of a thread's TokenizerSeen, which it must own on
// every build (a snapshot tuple is nobody else's): Held is strong without
// the interpreter lock and borrowed with it, so there the reference is
// taken and let go of here. The process's one TokenizerSeen lives as long
// as the process there.
void keep(Held& slot, PyObject* object) noexcept
{
    if constexpr (compat::free_threaded) {
        slot.set(object);
    } else {
        PyObject* old = slot.get();
        Py_XINCREF(object);
        slot.set(object);
        Py_XDECREF(old);
    }
}

// The version of `dict` (watched in `slot`) at which `check` passed, or 0
// (unknown, or the check failed). The version is read inside the dict's
// lock together with what `check` reads: a writer's watcher moves the
// version before its change is made, inside that lock, so outside it a
// new version could be paired with the old contents for good. `check`
// must run no Python code (its reads then hold one moment of the dict).
template <class Check>
uint64_t version_checked(PyObject* dict, compat::Watched slot, Check check) noexcept
{
    compat::CriticalSection section(dict);
    uint64_t version = compat::dict_version(dict, slot);
    return version != 0 && check() ? version : 0;
}

// Under the dict's lock (or the interpreter's).
bool entries_hold(const TokenizerState& t, int dict) noexcept
{
    PyObject* d = t.watches[dict].dict;
    for (int i = 0; i < t.entry_count; ++i) {
        const TokenizerState::Entry& entry = t.entries[i];
        if (entry.dict != dict)
            continue;
        PyObject* now = PyDict_GetItemWithError(d, entry.name);
        if (now != entry.value) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Whether dict `which` still is as the path needs it, looking again only
// when its version moved since it last was. Threads share what they find:
// a version found good stays good, since versions never repeat.
bool watch_holds(TokenizerState& t, int which) noexcept
{
    TokenizerState::Watch& w = t.watches[which];
    uint64_t version = compat::dict_version(w.dict, w.slot);
    if (version == 0)
        return false;
    if (version == w.valid_version.load())
        return true;
    uint64_t checked = version_checked(w.dict, w.slot, [&] {
        switch (which) {
        case Dict::model_table:
        case Dict::prefix_table:
            return has_only_str_items(w.dict);
        case Dict::registry_table:
            return has_only_str_keys(w.dict);
        default:
            return has_only_str_keys(w.dict) && entries_hold(t, which);
        }
    });
    if (checked == 0)
        return false;
    w.valid_version.store(checked);
    return true;
}

// The property's dict still holding its entries where a store to it may
// leave its version as it was (compat::dict_shares_object_values): one
// walk while its shape stays, the lookups otherwise (and then its shape).
// Without the interpreter lock, the lookups under the dict's lock at every
// call: a shape shared by threads could be retaken (and its references
// let go of) while another walks it.
bool property_stays(TokenizerState& t) noexcept
{
    PyObject* dict = t.watches[Dict::property_dict].dict;
    if constexpr (compat::free_threaded) {
        compat::CriticalSection section(dict);
        return entries_hold(t, Dict::property_dict);
    } else {
        if (shape_holds(t.property_shape, dict))
            return true;
        if (!entries_hold(t, Dict::property_dict))
            return false;
        const PyObject* names[DictShape::max_keys];
        int count = 0;
        for (int i = 0; i < t.entry_count; ++i) {
            if (t.entries[i].dict != Dict::property_dict)
                continue;
            if (count == DictShape::max_keys)
                return true;  // too many to keep a shape for: lookups each time
            names[count++] = t.entries[i].name;
        }
        take_shape(t.property_shape, dict, names, count);  // or lookups next time
        return true;
    }
}

bool functions_hold(const TokenizerState& t) noexcept
{
    for (int i = 0; i < t.function_count; ++i) {
        const TokenizerState::Function& kept = t.functions[i];
        if (!function_is_as_kept(t.monitoring, kept.function, kept.code, kept.defaults,
                                 kept.kwdefaults))
            return false;
    }
    return true;
}

bool path_is_genuine(TokenizerState& t, PyObject* tiktoken) noexcept
{
    if (!t.usable || tiktoken != t.package || !Py_IS_TYPE(tiktoken, &PyModule_Type))
        return false;
    PyThreadState* tstate = PyThreadState_Get();
    if (compat::thread_is_traced(tstate))
        return false;
    // While no watched dict has changed (3.12 and later), all still hold.
    // An epoch stored late by a slower thread only makes calls look again.
    uint64_t epoch = compat::watched_epoch();
    if (epoch == 0 || epoch != t.held_epoch.load()) {
        for (int which = 0; which < Dict::dict_count; ++which)
            if (!watch_holds(t, which))
                return false;
        t.held_epoch.store(epoch);
    }
    return functions_hold(t) && PySet_GET_SIZE(t.allowed_special) == 0 &&
           compat::type_version(t.encoding_type) == t.encoding_type_version &&
           compat::type_version(t.core_type) == t.core_type_version &&
           compat::type_version(t.property_type) == t.property_type_version &&
           no_global_events(t.monitoring, tstate);
}

// The versions of the model tables and the registry that the path was
// last found good at.
struct TableVersions {
    uint64_t of[3];
};

TableVersions table_versions(const TokenizerState& t) noexcept
{
    return {{t.watches[Dict::model_table].valid_version.load(),
             t.watches[Dict::prefix_table].valid_version.load(),
             t.watches[Dict::registry_table].valid_version.load()}};
}

// encoding_name_for_model(model): the exact dict lookups and the prefix
// loop that its code makes, each under the table's lock and only at the
// version found to hold nothing but exact str (so that no lookup runs
// code). False when a table has moved on since (tiktoken answers then);
// else true with *name set, or left null for its KeyError.
bool encoding_name_for_model(const TokenizerState& t, PyObject* model,
                             const TableVersions& versions, Ref* name) noexcept
{
    const TokenizerState::Watch& models = t.watches[Dict::model_table];
    {
        compat::CriticalSection section(models.dict);
        if (compat::dict_version(models.dict, models.slot) != versions.of[0])
            return false;
        PyObject* found = PyDict_GetItemWithError(models.dict, model);
        if (found != nullptr) {
            *name = borrow(found);
            return true;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    const TokenizerState::Watch& prefixes = t.watches[Dict::prefix_table];
    compat::CriticalSection section(prefixes.dict);
    if (compat::dict_version(prefixes.dict, prefixes.slot) != versions.of[1])
        return false;
    Py_ssize_t pos = 0;
    PyObject *prefix, *value;
    while (PyDict_Next(prefixes.dict, &pos, &prefix, &value)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(prefix);
        if (length <= PyUnicode_GET_LENGTH(model) &&
            PyUnicode_Tailmatch(model, prefix, 0, length, -1) == 1) {
            *name = borrow(value);
            return true;
        }
    }
    return true;
}

// --- encodings

// A special token's text as the counter needs it: an exact str that
// contains "<|", so that a text without "<|" cannot hold it.
bool is_marked_special(PyObject* key) noexcept
{
    if (!PyUnicode_CheckExact(key))
        return false;
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    return size >= 2 && memmem(utf8, static_cast<size_t>(size), "<|", 2) != nullptr;
}

// Under the dict's lock (or the interpreter's).
bool specials_hold(PyObject* specials) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(specials, &pos, &key, &value))
        if (!is_marked_special(key))
            return false;
    return true;
}

// The cached special_tokens_set, when the instance holds one (the first
// call of encode makes it): encode refuses what it holds, so it must be a
// small exact set of str that all contain "<|". A set has no version: at
// every call its size and a snapshot of its items are compared with it,
// and a new snapshot is checked when they differ.
//
// The comparison is compat::set_holds_exactly(), under the set's lock.
bool snapshot_holds(const TokenizerSeen::Encoding& seen) noexcept
{
    PyObject* snapshot = seen.specials_snapshot.get();
    return snapshot != nullptr && compat::set_holds_exactly(seen.specials_set.get(), snapshot);
}

bool take_snapshot(TokenizerSeen::Encoding& seen) noexcept
{
    keep(seen.specials_snapshot, nullptr);
    PyObject* set = seen.specials_set.get();
    if (!PySet_CheckExact(set) || PySet_GET_SIZE(set) > 16)
        return false;
    // The set's own iteration, which takes its lock where there is no
    // interpreter lock; a change meanwhile shows in the check below.
    Ref items = steal(PySequence_Tuple(set));
    if (!items) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
        if (!is_marked_special(PyTuple_GET_ITEM(items.get(), i)))
            return false;
    keep(seen.specials_snapshot, items.get());
    return snapshot_holds(seen);
}

bool pattern_of(PyObject* pattern, SplitPattern* found) noexcept
{
    if (pattern == nullptr || !PyUnicode_CheckExact(pattern))
        return false;
    if (PyUnicode_CompareWithASCIIString(pattern, cl100k_pattern) == 0)
        *found = SplitPattern::cl100k;
    else if (PyUnicode_CompareWithASCIIString(pattern, o200k_pattern) == 0)
        *found = SplitPattern::o200k;
    else
        return false;
    return true;
}

// What the instance dict must hold, looked at again (by this thread) when
// its version moved: the core, ranks and special tokens first met, a
// pattern that splits as the first one did, no `encode` of its own; and
// the special_tokens_set it caches now, kept for the snapshot.
bool instance_holds(const KnownEncoding& known, TokenizerSeen::Encoding& seen) noexcept
{
    PyObject* dict = known.dict;
    Ref cached;
    uint64_t version = version_checked(dict, known.dict_slot, [&] {
        if (!has_only_str_keys(dict) || PyDict_GetItemWithError(dict, interned.encode) != nullptr ||
            PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        PyObject* pattern = PyDict_GetItem(dict, interned.pat_str);
        SplitPattern split;
        if (PyDict_GetItem(dict, interned.core_bpe) != known.core ||
            PyDict_GetItem(dict, interned.mergeable_ranks) != known.ranks ||
            PyDict_GetItem(dict, interned.special_tokens) != known.specials ||
            (pattern != known.pattern_string &&
             (!pattern_of(pattern, &split) || split != known.pattern)))
            return false;
        cached = borrow(PyDict_GetItem(dict, interned.special_tokens_set));
        return true;
    });
    if (version == 0)
        return false;
    if (cached.get() != seen.specials_set.get()) {
        keep(seen.specials_set, cached.get());
        keep(seen.specials_snapshot, nullptr);
    }
    seen.dict_version = version;
    return true;
}

// The attributes that instance_holds() found, still the same objects (no
// `encode` of the instance's own, the same cached special_tokens_set):
// looked up at every call where a store to them may leave the dict's
// version as it was (compat::dict_shares_object_values). Under the dict's
// lock (or the interpreter's).
bool attributes_hold(const KnownEncoding& known, const TokenizerSeen::Encoding& seen) noexcept
{
    PyObject* dict = known.dict;
    return PyDict_GetItem(dict, interned.core_bpe) == known.core &&
           PyDict_GetItem(dict, interned.mergeable_ranks) == known.ranks &&
           PyDict_GetItem(dict, interned.special_tokens) == known.specials &&
           PyDict_GetItem(dict, interned.pat_str) == known.pattern_string &&
           PyDict_GetItem(dict, interned.encode) == nullptr &&
           PyDict_GetItem(dict, interned.special_tokens_set) == seen.specials_set.get();
}

// attributes_hold() where a store may leave the dict's version as it was:
// one walk while the dict keeps its shape, the lookups otherwise (and then
// its shape, in which `encode` and an uncached special_tokens_set stay
// absent). Without the interpreter lock, the lookups under the dict's lock
// at every call (see property_stays).
bool attributes_stay(KnownEncoding& known, const TokenizerSeen::Encoding& seen) noexcept
{
    if constexpr (compat::free_threaded) {
        compat::CriticalSection section(known.dict);
        return attributes_hold(known, seen);
    } else {
        if (shape_holds(known.shape, known.dict))
            return true;
        if (!attributes_hold(known, seen))
            return false;
        const PyObject* names[] = {interned.core_bpe,           interned.mergeable_ranks,
                                   interned.special_tokens,     interned.pat_str,
                                   interned.special_tokens_set, interned.encode};
        take_shape(known.shape, known.dict, names,
                   static_cast<int>(std::size(names)));  // or lookups next time
        return true;
    }
}

int find_known(const TokenizerState& t, PyObject* encoding) noexcept
{
    int count = t.known_count.load();
    for (int i = 0; i < count; ++i)
        if (t.known[i].encoding == encoding)
            return i;
    return -1;
}

// Watches `dict` in `slot`, under the dict's lock: the watch sets bits of
// the version tag that every change of the dict writes too.
void watch_locked(PyObject* dict, compat::Watched slot) noexcept
{
    compat::CriticalSection section(dict);
    compat::watch_dict(dict, slot);
}

// Records `encoding` as known encoding number `index` (under t.lock): its
// dict and what the dict holds now, which must be what the counter needs;
// then publishes it. -1 when it is not (it may be tried again later).
int add_known(TokenizerState& t, PyObject* encoding, int index) noexcept
{
    Ref dict = steal(PyObject_GenericGetDict(encoding, nullptr));
    if (!dict || !PyDict_CheckExact(dict.get())) {
        PyErr_Clear();
        return -1;
    }
    // From 3.13 a plain attribute store to the encoding writes into its own
    // values, which its dict shares, and tells no watcher: the dict takes
    // the values over once, and every store reaches its watchers after.
    compat::own_object_values(dict.get());  // or its attributes are read per call
    Ref core, ranks, specials, pattern;
    {
        compat::CriticalSection section(dict.get());
        core = borrow(PyDict_GetItem(dict.get(), interned.core_bpe));
        ranks = borrow(PyDict_GetItem(dict.get(), interned.mergeable_ranks));
        specials = borrow(PyDict_GetItem(dict.get(), interned.special_tokens));
        pattern = borrow(PyDict_GetItem(dict.get(), interned.pat_str));
    }
    SplitPattern split;
    if (!core || !Py_IS_TYPE(core.get(), t.core_type) || !ranks ||
        !PyDict_CheckExact(ranks.get()) || !specials || !PyDict_CheckExact(specials.get()) ||
        !pattern_of(pattern.get(), &split))
        return -1;
    KnownEncoding& known = t.known[index];
    known.encoding = Py_NewRef(encoding);
    known.dict = dict.release();
    known.core = core.release();
    known.ranks = ranks.release();
    known.specials = specials.release();
    known.pattern_string = pattern.release();
    known.pattern = split;
    known.dict_slot = compat::known_encoding_slot(index, 0);
    known.specials_slot = compat::known_encoding_slot(index, 1);
    known.ranks_slot = compat::known_encoding_slot(index, 2);
    watch_locked(known.dict, known.dict_slot);
    watch_locked(known.specials, known.specials_slot);
    watch_locked(known.ranks, known.ranks_slot);
    t.known_count.store(index + 1);
    return index;
}

// The number of `encoding` among the known encodings, recorded now if it
// is new and there is room; -1 if it is not known (tiktoken counts).
int known_encoding(TokenizerState& t, PyObject* encoding) noexcept
{
    int index = find_known(t, encoding);
    if (index >= 0 || t.known_count.load() == TokenizerState::max_known || !t.lock.try_lock())
        return index;
    index = find_known(t, encoding);
    int count = t.known_count.load();
    if (index < 0 && count < TokenizerState::max_known)
        index = add_known(t, encoding, count);
    t.lock.unlock();
    return index;
}

// Keys of the ranks dict checked and added per call while a proof is under
// way: a few milliseconds, so that no call pays for the whole proof.
constexpr int proof_slice = 16384;

// The last step of a proof, once every key is in the table and agrees with
// the core: the core knows no other token, every byte is a token, and the
// probe texts count alike.
bool table_is_complete(const KnownEncoding& known, const RankTable& table) noexcept
{
    if (static_cast<size_t>(PyDict_GET_SIZE(known.ranks)) != table.size() ||
        !table.has_every_byte())
        return false;
    Ref all = steal(PyObject_CallMethod(known.core, "token_byte_values", nullptr));
    if (!all || !PyList_CheckExact(all.get()) ||
        static_cast<size_t>(PyList_GET_SIZE(all.get())) != table.size()) {
        PyErr_Clear();
        return false;
    }
    all.reset();
    Ref ordinary = steal(PyObject_GetAttrString(known.core, "encode_ordinary"));
    if (!ordinary) {
        PyErr_Clear();
        return false;
    }
    for (const char* probe : probe_texts) {
        Ref text = steal(PyUnicode_FromString(probe));
        Ref tokens = text ? call(ordinary.get(), text.get()) : Ref();
        Py_ssize_t size;
        const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
        if (!tokens || !PyList_CheckExact(tokens.get()) || utf8 == nullptr) {
            PyErr_Clear();
            return false;
        }
        size_t native = count_utf8(table, known.pattern, reinterpret_cast<const uint8_t*>(utf8),
                                   static_cast<size_t>(size));
        if (native != static_cast<size_t>(PyList_GET_SIZE(tokens.get())))
            return false;
    }
    return true;
}

void drop_building(KnownEncoding& known) noexcept
{
    RankTable::destroy(known.building);
    known.building = nullptr;
}

enum class Step { going_on, done, refused, given_up };

// One slice of the proof (under the tokenizer's lock): keys of the ranks
// dict checked against the core's own single-token lookup and added to
// the table. The walk runs under the dict's lock, at the version it
// started at. Calling the core may run the garbage collector and with it
// any code (and so give up the dict's lock for that time), which could
// change the dict: a slice that finds it changed gives up (the next call
// starts again on the new version), and one that finds anything not as the
// counter needs refuses this version.
Step prove_slice(KnownEncoding& known, uint64_t version) noexcept
{
    if (known.building != nullptr && known.building_version != version)
        drop_building(known);
    if (known.building == nullptr) {
        known.building = RankTable::start(static_cast<size_t>(PyDict_GET_SIZE(known.ranks)));
        if (known.building == nullptr)
            return Step::given_up;
        known.building_position = 0;
        known.building_version = version;
    }
    Ref single = steal(PyObject_GetAttrString(known.core, "encode_single_token"));
    if (!single) {
        PyErr_Clear();
        return Step::refused;
    }
    compat::CriticalSection section(known.ranks);
    if (compat::dict_version(known.ranks, known.ranks_slot) != version)
        return Step::given_up;
    PyObject *key, *value;
    for (int n = 0; n < proof_slice; ++n) {
        if (!PyDict_Next(known.ranks, &known.building_position, &key, &value))
            return table_is_complete(known, *known.building) ? Step::done : Step::refused;
        if (!PyBytes_CheckExact(key) || !PyLong_CheckExact(value))
            return Step::refused;
        Ref key_held = borrow(key), value_held = borrow(value);
        int overflow = 0;
        long long rank = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || rank < 0 || rank >= RankTable::max_rank)
            return Step::refused;
        Ref core_rank = call(single.get(), key);
        if (compat::dict_version(known.ranks, known.ranks_slot) != version) {
            PyErr_Clear();
            return Step::given_up;
        }
        if (!core_rank || !PyLong_CheckExact(core_rank.get()) ||
            PyLong_AsLongLong(core_rank.get()) != rank) {
            PyErr_Clear();
            return Step::refused;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(key));
        switch (known.building->add(bytes, static_cast<size_t>(PyBytes_GET_SIZE(key)),
                                    static_cast<uint32_t>(rank))) {
        case RankTable::Added::yes:
            break;
        case RankTable::Added::refused:
            return Step::refused;
        case RankTable::Added::no_memory:
            return Step::given_up;
        }
    }
    return Step::going_on;
}

// Moves the proof of `known`'s ranks at `version` on by one slice, under
// the tokenizer's lock: the table once proven (and published), else null.
// When memory runs out the call just falls back on tiktoken, and a later
// one starts again. A call that the slice triggers on this thread finds
// the lock taken and lets tiktoken count.
const RankTable* prove(KnownEncoding& known, uint64_t version) noexcept
{
    Step step = prove_slice(known, version);
    switch (step) {
    case Step::going_on:
        return nullptr;
    case Step::done: {
        auto* proven = static_cast<ProvenTable*>(PyMem_RawMalloc(sizeof(ProvenTable)));
        if (proven == nullptr || !known.building->finish()) {
            PyMem_RawFree(proven);
            drop_building(known);
            return nullptr;
        }
        // Published whole (release); an older table may still be read by a
        // count on another thread or without the lock: it is left as it
        // is, never freed, and so is its record.
        *proven = {.table = known.building, .ranks_version = version};
        known.building = nullptr;
        known.proven.store(proven);
        return proven->table;
    }
    case Step::refused:
        drop_building(known);
        known.refused_version.store(version);
        return nullptr;
    case Step::given_up:
        drop_building(known);
        return nullptr;
    }
    return nullptr;
}

// Whether `known` may count natively now, as this thread last found it
// (`seen`); *found filled when it may.
bool encoding_holds(TokenizerState& t, KnownEncoding& known, TokenizerSeen::Encoding& seen,
                    NativeEncoding* found) noexcept
{
    if (!compat::is_instance_dict(known.encoding, known.dict))
        return false;
    uint64_t version = compat::dict_version(known.dict, known.dict_slot);
    if (version == 0)
        return false;
    if (version != seen.dict_version) {
        if (!instance_holds(known, seen))
            return false;
    } else if (compat::dict_shares_object_values(known.dict) && !attributes_stay(known, seen)) {
        return false;
    }
    PyObject* set = seen.specials_set.get();
    if (set != nullptr && !snapshot_holds(seen) && !take_snapshot(seen))
        return false;
    // The property is an instance: on 3.13 a store to its attributes may
    // leave its dict's version alone (compat::dict_shares_object_values).
    // It is a non-data descriptor, so once the instance caches the set,
    // encode reads that and the property's attributes play no part.
    if (set == nullptr && compat::dict_shares_object_values(t.watches[Dict::property_dict].dict) &&
        !property_stays(t))
        return false;
    uint64_t specials = compat::dict_version(known.specials, known.specials_slot);
    if (specials == 0)
        return false;
    if (specials != known.specials_version.load()) {
        uint64_t checked = version_checked(known.specials, known.specials_slot,
                                           [&] { return specials_hold(known.specials); });
        if (checked == 0)
            return false;
        known.specials_version.store(checked);
    }
    uint64_t ranks = compat::dict_version(known.ranks, known.ranks_slot);
    if (ranks == 0)
        return false;
    const ProvenTable* proven = known.proven.load();
    const RankTable* table =
        proven != nullptr && proven->ranks_version == ranks ? proven->table : nullptr;
    if (table == nullptr) {
        if (ranks == known.refused_version.load() || !t.lock.try_lock())
            return false;
        table = prove(known, ranks);
        t.lock.unlock();
        if (table == nullptr)
            return false;
    }
    *found = {.table = table,
              .pattern = known.pattern,
              .cached_set = set != nullptr,
              .snapshot = seen.specials_snapshot.get(),
              .specials = known.specials};
    return true;
}

// The number of the encoding that tiktoken.encoding_for_model(model), or
// the fallback get_encoding("cl100k_base"), returns now: already loaded,
// an exact Encoding, and known (-1 otherwise). Kept as this thread's last
// resolution, at the table versions it was made at.
int resolve(TokenizerState& t, PyObject* model, const TableVersions& versions) noexcept
{
    Ref name;
    if (!encoding_name_for_model(t, model, versions, &name))
        return -1;
    PyObject* key = name ? name.get() : interned.cl100k_base;  // the KeyError fallback
    const TokenizerState::Watch& registry = t.watches[Dict::registry_table];
    Ref encoding;
    {
        compat::CriticalSection section(registry.dict);
        if (compat::dict_version(registry.dict, registry.slot) != versions.of[2])
            return -1;
        encoding = borrow(PyDict_GetItemWithError(registry.dict, key));
    }
    if (!encoding || !Py_IS_TYPE(encoding.get(), t.encoding_type)) {
        PyErr_Clear();
        return -1;
    }
    int index = known_encoding(t, encoding.get());
    if (index < 0)
        return -1;
    TokenizerSeen& seen = thread_caches().tokenizer;
    keep(seen.last_model, model);
    std::memcpy(seen.last_versions, versions.of, sizeof versions.of);
    seen.last_known = index + 1;
    return index;
}

}  // namespace

void trust_tiktoken(PyObject* package) noexcept
{
    TokenizerState& t = state.tokenizer;
    compat::SavedError saved;  // whatever went wrong here stays here
    t.usable = record(t, package);
    PyErr_Clear();
}

bool native_encoding_for(PyObject* tiktoken, PyObject* model, NativeEncoding* found) noexcept
{
    TokenizerState& t = state.tokenizer;
    if (!path_is_genuine(t, tiktoken))
        return false;
    TableVersions versions = table_versions(t);
    TokenizerSeen& seen = thread_caches().tokenizer;
    int index = model == seen.last_model.get() &&
                        std::memcmp(versions.of, seen.last_versions, sizeof versions.of) == 0
                    ? seen.last_known - 1
                    : resolve(t, model, versions);
    if (index < 0)
        return false;
    return encoding_holds(t, t.known[index], seen.known[index], found);
}

}  // namespace nq
