// Recording and checking what os.path.realpath is made of; see
// realpath_guard.h.
#include "paths/realpath_guard.h"

#include "paths/realpath_shapes.h"
#include "shared/interned.h"
#include "shared/kept_function.h"
#include "shared/monitoring.h"
#include "shared/state.h"

#include <cstring>
#include <initializer_list>

namespace nq {
namespace {

// Python frames the interpreter's realpath may need at most (realpath, one
// _joinrealpath per link followed, join or abspath and normpath below),
// with room to spare: closer to the limit it could raise RecursionError.
constexpr int needed_headroom = 50;

// A walk over the keys that runs no code; on free-threaded builds the
// caller holds the dict's lock, without which PyDict_Next is not safe.
bool has_only_str_keys(PyObject* dict) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return false;
    return true;
}

// A built-in function of the given name (os.lstat, stat.S_ISLNK, ...).
bool is_builtin_named(PyObject* f, const char* name) noexcept
{
    return compat::is_builtin_named(f, name);
}

bool is_immutable_default(PyObject* value) noexcept
{
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
           PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
}

class Recorder {
public:
    explicit Recorder(RealpathGuard& guard) : g_(guard) {}

    bool record_names(PyObject* code) noexcept
    {
        Ref names = compat::code_names(code);
        if (!names || !PyTuple_CheckExact(names.get()))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i)
            if (!record_name(PyTuple_GET_ITEM(names.get(), i)))
                return false;
        // Nested code (a comprehension, a lambda) reads globals too.
        Ref consts = compat::code_consts(code);
        if (!consts || !PyTuple_CheckExact(consts.get()))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
            if (PyCode_Check(item) && !record_names(item))
                return false;
        }
        return true;
    }

    // What each of the four dicts holds under `name`; a function of
    // posixpath found there is followed too.
    bool record_name(PyObject* name) noexcept
    {
        if (!PyUnicode_CheckExact(name))
            return false;
        for (int i = 0; i < g_.entry_count; ++i)
            if (g_.entries[i].name == name)
                return true;
        for (int d = 0; d < RealpathGuard::dict_count; ++d) {
            if (g_.entry_count == RealpathGuard::max_entries)
                return false;
            PyObject* value = PyDict_GetItemWithError(g_.watches[d].dict, name);
            if (value == nullptr && PyErr_Occurred())
                return false;
            g_.entries[g_.entry_count++] = {
                .dict = d, .name = Py_NewRef(name), .value = Py_XNewRef(value)};
        }
        PyObject* local =
            PyDict_GetItemWithError(g_.watches[RealpathGuard::posixpath_dict].dict, name);
        if (local != nullptr && PyFunction_Check(local))
            return record_function(local);
        return !PyErr_Occurred();
    }

    bool record_function(PyObject* f) noexcept
    {
        for (int i = 0; i < g_.function_count; ++i)
            if (g_.functions[i].function == f)
                return true;
        if (!Py_IS_TYPE(f, &PyFunction_Type) || g_.function_count == RealpathGuard::max_functions)
            return false;
        // Only posixpath's own functions are followed; they all read the
        // same builtins.
        Ref builtins = compat::function_builtins(f);
        if (!builtins ||
            compat::function_globals(f) != g_.watches[RealpathGuard::posixpath_dict].dict ||
            builtins.get() != g_.builtins || compat::function_closure(f) != nullptr)
            return false;
        RealpathGuard::Function& kept = g_.functions[g_.function_count++];
        kept = {};
        kept.function = Py_NewRef(f);
        kept.code = Py_NewRef(compat::function_code(f));
        kept.defaults = Py_XNewRef(compat::function_defaults(f));
        kept.kwdefaults = Py_XNewRef(compat::function_kwdefaults(f));
        if (kept.defaults != nullptr)
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kept.defaults); ++i)
                if (!is_immutable_default(PyTuple_GET_ITEM(kept.defaults, i)))
                    return false;
        if (kept.kwdefaults != nullptr) {
            if (!PyDict_CheckExact(kept.kwdefaults))
                return false;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kept.kwdefaults, &pos, &key, &value)) {
                if (kept.kwdefault_count == RealpathGuard::max_kwdefaults ||
                    !is_immutable_default(value))
                    return false;
                kept.kw_names[kept.kwdefault_count] = Py_NewRef(key);
                kept.kw_values[kept.kwdefault_count] = Py_NewRef(value);
                ++kept.kwdefault_count;
            }
        }
        return record_names(kept.code);
    }

private:
    RealpathGuard& g_;
};

PyObject* module_item(PyObject* module, const char* name) noexcept
{
    return PyDict_GetItemString(PyModule_GetDict(module), name);  // borrowed
}

bool is_module_named(PyObject* module, const char* name) noexcept
{
    if (module == nullptr || !Py_IS_TYPE(module, &PyModule_Type))
        return false;
    PyObject* actual = module_item(module, "__name__");
    return actual != nullptr && PyUnicode_CheckExact(actual) &&
           PyUnicode_CompareWithASCIIString(actual, name) == 0;
}

// The interpreter's version at run time is the one the module was built
// for: posixpath.py is that version's.
bool runs_on_build_version() noexcept
{
    const char* version = Py_GetVersion();
    char expected[16];
    PyOS_snprintf(expected, sizeof expected, "%d.%d.", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    return std::strncmp(version, expected, std::strlen(expected)) == 0;
}

// The file-system encoding is UTF-8 with surrogateescape: then encoding a
// joined name gives the joined encodings, and decoding splits at '/'.
bool names_are_utf8() noexcept
{
    PyObject* get_encoding = PySys_GetObject("getfilesystemencoding");  // borrowed
    PyObject* get_errors = PySys_GetObject("getfilesystemencodeerrors");
    if (!is_builtin_named(get_encoding, "getfilesystemencoding") ||
        !is_builtin_named(get_errors, "getfilesystemencodeerrors"))
        return false;
    Ref encoding = steal(PyObject_CallNoArgs(get_encoding));
    Ref errors = steal(PyObject_CallNoArgs(get_errors));
    return encoding && errors && PyUnicode_Check(encoding.get()) && PyUnicode_Check(errors.get()) &&
           PyUnicode_CompareWithASCIIString(encoding.get(), "utf-8") == 0 &&
           PyUnicode_CompareWithASCIIString(errors.get(), "surrogateescape") == 0;
}

bool record(RealpathGuard& g) noexcept
{
    if (!runs_on_build_version() || !names_are_utf8())
        return false;
    PyObject* os = PyDict_GetItemWithError(state.namespace_, interned.os);
    if (!is_module_named(os, "os"))
        return false;
    PyObject* posixpath = module_item(os, "path");
    if (!is_module_named(posixpath, "posixpath"))
        return false;
    PyObject* stat = module_item(posixpath, "stat");
    if (!is_module_named(stat, "stat") || module_item(posixpath, "os") != os)
        return false;
    PyObject* realpath = module_item(posixpath, "realpath");
    if (realpath == nullptr || !PyFunction_Check(realpath))
        return false;
    g.os = Py_NewRef(os);
    g.posixpath = Py_NewRef(posixpath);
    g.stat = Py_NewRef(stat);
    g.builtins = compat::function_builtins(realpath).release();
    if (g.builtins == nullptr || !PyDict_CheckExact(g.builtins))
        return false;
    auto watch = [&g](int which, PyObject* dict, compat::Watched slot) {
        RealpathGuard::Watch& w = g.watches[which];
        w.dict = dict;
        w.slot = slot;
        w.valid_version.store(0);
        w.refused_version.store(0);
    };
    watch(RealpathGuard::os_dict, PyModule_GetDict(os), compat::Watched::os);
    watch(RealpathGuard::posixpath_dict, PyModule_GetDict(posixpath), compat::Watched::os_path);
    watch(RealpathGuard::stat_dict, PyModule_GetDict(stat), compat::Watched::stat);
    watch(RealpathGuard::builtins_dict, g.builtins, compat::Watched::builtins);

    Recorder recorder(g);
    // Besides what the code mentions: how os.path.realpath itself is found.
    for (PyObject* name : {interned.path, interned.realpath, interned.sep})
        if (!recorder.record_name(name))
            return false;
    if (!recorder.record_function(realpath))
        return false;
    for (int i = 0; i < g.entry_count; ++i) {
        const RealpathGuard::Entry& entry = g.entries[i];
        if (entry.dict == RealpathGuard::os_dict && entry.name == interned.sep &&
            entry.value != nullptr && PyUnicode_CheckExact(entry.value))
            g.sep = entry.value;
    }
    // The walk repeats only bodies it knows, whatever the version says.
    PyObject* functions[RealpathGuard::max_functions];
    for (int i = 0; i < g.function_count; ++i)
        functions[i] = g.functions[i].function;
    uint64_t fingerprint = 0;
    if (!realpath_fingerprint(functions, g.function_count, fingerprint))
        return false;
    g.walk = known_realpath_walk(fingerprint);
    if (g.walk == RealpathWalk::none)
        return false;

    // The system calls must be the interpreter's built-ins.
    PyObject* os_dict = PyModule_GetDict(os);
    for (const char* name : {"fspath", "lstat", "readlink", "getcwd", "stat"})
        if (!is_builtin_named(PyDict_GetItemString(os_dict, name), name))
            return false;
    if (!is_builtin_named(module_item(stat, "S_ISLNK"), "S_ISLNK"))
        return false;
    PyObject* normpath_core = module_item(posixpath, "_path_normpath");
    if (normpath_core != nullptr && !is_builtin_named(normpath_core, "_path_normpath"))
        return false;
    // st.st_mode is read from what os.lstat returns.
    PyObject* stat_result = module_item(os, "stat_result");
    if (stat_result == nullptr || !PyType_Check(stat_result))
        return false;
    g.stat_result = reinterpret_cast<PyTypeObject*>(Py_NewRef(stat_result));
    Ref st_mode = steal(PyUnicode_InternFromString("st_mode"));
    if (!st_mode)
        return false;
    g.stat_result_version = compat::assign_type_version(g.stat_result, st_mode.get());
    if (g.stat_result_version == 0)
        return false;

    if (!record_monitoring_tools(g.monitoring))
        return false;
    // The first call checks each dict against the records (under its
    // lock): a change made between the records and the watch is seen then.
    for (RealpathGuard::Watch& w : g.watches) {
        compat::watch_dict(w.dict, w.slot);
        if (compat::dict_version(w.dict, w.slot) == 0)
            return false;
    }
    return !PyErr_Occurred();
}

// The dict holds what was recorded under every recorded name, and only
// exact str keys; the answer is kept against its version.
bool dict_is_as_recorded(RealpathGuard& g, int which) noexcept
{
    RealpathGuard::Watch& watch = g.watches[which];
    uint64_t version = compat::dict_version(watch.dict, watch.slot);
    if (version != 0 && version == watch.valid_version.load())
        return true;
    if (version == 0 || version == watch.refused_version.load())
        return false;
    bool same;
    {
        // The version and the contents of one moment: a writer moves the
        // version inside this lock before it changes the dict, so a version
        // read outside it could be paired with what the dict held before.
        // Every key is an exact str before any lookup is made, and so are
        // the names: the lookups run nobody's code, and the values are
        // only compared with the recorded ones, which the guard holds.
        compat::CriticalSection section(watch.dict);
        version = compat::dict_version(watch.dict, watch.slot);
        if (version == 0)
            return false;
        same = has_only_str_keys(watch.dict);
        for (int i = 0; same && i < g.entry_count; ++i) {
            const RealpathGuard::Entry& entry = g.entries[i];
            if (entry.dict == which)
                same = PyDict_GetItemWithError(watch.dict, entry.name) == entry.value;
        }
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    (same ? watch.valid_version : watch.refused_version).store(version);
    return same;
}

// The keyword defaults dict a function was recorded with still holds
// exactly the recorded items. The guard holds the dict, but anybody may
// change what it holds (f.__kwdefaults__["strict"] = ...).
//
// With the interpreter lock: one walk, comparing identities in order. On
// free-threaded builds, where the walk would need the dict's lock at every
// call (and every thread takes turns at it), the size and then each name
// are read by themselves, each lookup holding what it found while it is
// compared: exact str names, so no code of anybody's runs. They are not
// read at one moment, but neither are they by a call of the function,
// which looks each keyword-only default up by itself; and an item under
// another name does not change what a call does.
bool kwdefaults_are_as_recorded(const RealpathGuard::Function& kept) noexcept
{
    if (PyDict_GET_SIZE(kept.kwdefaults) != kept.kwdefault_count)
        return false;
    if constexpr (compat::free_threaded) {
        for (int k = 0; k < kept.kwdefault_count; ++k) {
            compat::DictItem value(kept.kwdefaults, kept.kw_names[k]);
            if (value.found() < 0)
                PyErr_Clear();
            if (value.get() != kept.kw_values[k])
                return false;
        }
        return true;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (int k = 0; PyDict_Next(kept.kwdefaults, &pos, &key, &value); ++k)
        if (key != kept.kw_names[k] || value != kept.kw_values[k])
            return false;
    return true;
}

bool functions_are_as_recorded(const RealpathGuard& g) noexcept
{
    for (int i = 0; i < g.function_count; ++i) {
        const RealpathGuard::Function& kept = g.functions[i];
        if (!function_is_as_kept(g.monitoring, kept.function, kept.code, kept.defaults,
                                 kept.kwdefaults))
            return false;
        if (kept.kwdefaults != nullptr && !kwdefaults_are_as_recorded(kept))
            return false;
    }
    return true;
}

}  // namespace

void trust_os() noexcept
{
    compat::SavedError keep;  // the records never disturb the import
    RealpathGuard& g = state.realpath_guard;
    g.usable = record(g);
    if (!g.usable)
        g.walk = RealpathWalk::none;
}

PyObject* genuine_separator(PyObject* os) noexcept
{
    RealpathGuard& g = state.realpath_guard;
    if (!g.usable || g.sep == nullptr || os != g.os || !Py_IS_TYPE(os, &PyModule_Type) ||
        !dict_is_as_recorded(g, RealpathGuard::os_dict))
        return nullptr;
    return g.sep;
}

RealpathWalk mirrored_realpath_walk() noexcept { return state.realpath_guard.walk; }

bool realpath_is_genuine(PyObject* os) noexcept
{
    RealpathGuard& g = state.realpath_guard;
    if (!g.usable || os != g.os || !Py_IS_TYPE(os, &PyModule_Type) ||
        !Py_IS_TYPE(g.posixpath, &PyModule_Type) || !Py_IS_TYPE(g.stat, &PyModule_Type))
        return false;
    PyThreadState* tstate = PyThreadState_Get();
    if (compat::thread_is_traced(tstate) || compat::recursion_headroom(tstate) < needed_headroom)
        return false;
    for (int d = 0; d < RealpathGuard::dict_count; ++d)
        if (!dict_is_as_recorded(g, d))
            return false;
    return functions_are_as_recorded(g) &&
           compat::type_version(g.stat_result) == g.stat_result_version &&
           no_global_events(g.monitoring, tstate);
}

}  // namespace nq
