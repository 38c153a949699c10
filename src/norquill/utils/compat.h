// The one place where the module depends on the interpreter's version.
//
// Everything else is written against the C API common to CPython 3.10 to
// 3.13; what differs between them (how a raised exception is saved, how a
// namespace's changes are noticed, whether strings need readying) is
// wrapped here.
#pragma once

#include "object.h"

#include <cstdint>

namespace nq::compat {

// Saves the exception being raised and puts it back when asked (or at scope
// exit), so that work done while an error is pending cannot clobber it.
class SavedError {
public:
    SavedError() noexcept
    {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
    ~SavedError() { restore(); }

    // Any error raised since the save is dropped in favour of the saved one.
    void restore() noexcept
    {
        if (restored_)
            return;
        restored_ = true;
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
#endif
    }

    // The saved exception is dropped; whatever is raised now stays.
    void discard() noexcept
    {
        if (restored_)
            return;
        restored_ = true;
#if PY_VERSION_HEX < 0x030C0000
        Py_CLEAR(type_);
        Py_CLEAR(tb_);
#endif
        Py_CLEAR(exc_);
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
    bool restored_ = false;
};

// Takes the exception being raised as one normalised instance carrying its
// traceback, as an `except` clause sees it. The error indicator is cleared.
inline Ref take_exception() noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return steal(value);
#endif
}

// The interpreter's record of the exception being handled (what
// sys.exc_info() reports). The constructor saves it; the destructor puts the
// saved state back, as leaving a Python `except` clause or `try` does.
class HandledException {
public:
    HandledException() noexcept { PyErr_GetExcInfo(&type_, &value_, &tb_); }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;
    ~HandledException() { PyErr_SetExcInfo(type_, value_, tb_); }

    // Marks `exc` as the exception being handled, as entering an `except`
    // clause does: errors raised from here on take it as their context.
    static void set(PyObject* exc) noexcept
    {
        PyObject* type = (PyObject*)Py_TYPE(exc);
        PyObject* tb = PyException_GetTraceback(exc);  // new reference
        Py_INCREF(type);
        Py_INCREF(exc);
        PyErr_SetExcInfo(type, exc, tb);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// Strings made through the legacy wide-character API may still need their
// canonical representation built before their data can be read (until 3.12).
inline int ready(PyObject* str) noexcept
{
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(str);
#else
    (void)str;
    return 0;
#endif
}

// Asks the cache for the slot of a set's table where an add of a key with
// `hash` starts probing, and for the key that slot holds when `deeper`
// (read now, so the slot should have arrived). Only reads the set: the
// table may be resized before the add, which then merely misses the cache.
// PySetObject's fields are the same from 3.10 to 3.13.
inline void prefetch_set_slot(PyObject* set, Py_hash_t hash, bool deeper = false) noexcept
{
    PySetObject* so = reinterpret_cast<PySetObject*>(set);
    setentry* entry = &so->table[static_cast<size_t>(hash) & static_cast<size_t>(so->mask)];
    if (deeper)
        __builtin_prefetch(entry->key);
    else
        __builtin_prefetch(entry);
}

// How many slots a set's table has (a power of two).
inline Py_ssize_t set_table_slots(PyObject* set) noexcept
{
    return reinterpret_cast<PySetObject*>(set)->mask + 1;
}

// Whether a str's data can be read as it is (ready() would do nothing).
inline bool is_ready(PyObject* str) noexcept
{
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(str);
#else
    (void)str;
    return true;
#endif
}

// A code object shaped like a Python function's (argument count, variable
// names), never run. Built directly rather than through code.replace(),
// which can report an exhausted memory as a SystemError.
inline Ref new_function_code(const char* filename, const char* name, int firstlineno, int argcount,
                             PyObject* varnames) noexcept
{
    Ref empty = steal((PyObject*)PyCode_NewEmpty(filename, name, firstlineno));
    if (!empty)
        return {};
    PyCodeObject* shape = (PyCodeObject*)empty.get();
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
#if PY_VERSION_HEX >= 0x030B0000
    Ref bytecode = steal(PyCode_GetCode(shape));
    if (!bytecode)
        return {};
#if PY_VERSION_HEX >= 0x030C0000
#define NQ_CODE_NEW PyUnstable_Code_NewWithPosOnlyArgs
#else
#define NQ_CODE_NEW PyCode_NewWithPosOnlyArgs
#endif
    PyObject* code = (PyObject*)NQ_CODE_NEW(
        argcount, 0, 0, nlocals, shape->co_stacksize, 0, bytecode.get(), shape->co_consts,
        shape->co_names, varnames, shape->co_names, shape->co_names, shape->co_filename,
        shape->co_name, shape->co_qualname, firstlineno, shape->co_linetable,
        shape->co_exceptiontable);
#undef NQ_CODE_NEW
#else
    PyObject* code = (PyObject*)PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, shape->co_stacksize, 0, shape->co_code, shape->co_consts,
        shape->co_names, varnames, shape->co_freevars, shape->co_cellvars, shape->co_filename,
        shape->co_name, firstlineno, shape->co_linetable);
#endif
    // An interpreter step that failed quietly must not leave a pending error
    // behind a successful result.
    if (code != nullptr && PyErr_Occurred())
        Py_CLEAR(code);
    return steal(code);
}

// Dict versions, for caches that must notice any change of a dict: the
// module namespace (global lookups), and the dicts of the objects the
// module trusts (unicodedata's functions, IRREGULAR_PLURALS, the os, path
// and stat modules). A version is 0 when unknown: callers must not cache
// then. Versions of one dict never repeat, so a cache keyed on a version is
// stale as soon as the dict changes.
enum class Watched : int {
    namespace_,
    unicodedata,
    irregular_plurals,
    os,
    os_path,
    stat,
    builtins,  // the builtins dict that posixpath's functions read
    // what the tokenizer path of count_tokens reads (tokenizer_state.h)
    tiktoken_package,
    tiktoken_model,
    tiktoken_registry,
    tiktoken_core,
    tiktoken_builtins,
    tiktoken_kwdefaults,
    tiktoken_property,
    tiktoken_models,
    tiktoken_prefixes,
    tiktoken_encodings,
    known_encodings,  // the first of three per known encoding
};

// How many slots there are: three per known encoding (tokenizer_state.h
// keeps four) after the named ones.
inline constexpr int watched_slots = static_cast<int>(Watched::known_encodings) + 3 * 4;

// The slot of dict `field` (0 to 2) of known encoding `index` (0 to 3).
inline Watched known_encoding_slot(int index, int field) noexcept
{
    return static_cast<Watched>(static_cast<int>(Watched::known_encodings) + 3 * index + field);
}

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 deprecates the dict's own version tag in favour of dict watchers. Each
// watched dict has its own counter, bumped before every change of that dict
// only: a write to one never invalidates what depends on another.
struct WatchedDicts {
    int watcher = -1;
    PyObject* dicts[watched_slots];  // identity only
    uint64_t versions[watched_slots];
    uint64_t epoch = 1;  // bumped with any slot's version (watched_epoch())
};
inline WatchedDicts watched;

inline int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept
{
    for (int slot = 0; slot < watched_slots; ++slot) {
        if (watched.dicts[slot] == dict) {
            ++watched.versions[slot];
            ++watched.epoch;
            if (event == PyDict_EVENT_DEALLOCATED)
                watched.dicts[slot] = nullptr;
        }
    }
    return 0;
}

// Starts watching `dict` in `slot`; failing to watch only disables caching.
inline void watch_dict(PyObject* dict, Watched which) noexcept
{
    int slot = static_cast<int>(which);
    // A new dict in the slot must not meet versions cached for the old one.
    watched.versions[slot] += 2;
    ++watched.epoch;
    watched.dicts[slot] = nullptr;
    if (watched.watcher < 0) {
        watched.watcher = PyDict_AddWatcher(on_dict_event);
        if (watched.watcher < 0) {
            PyErr_Clear();
            return;
        }
    }
    if (PyDict_Watch(watched.watcher, dict) < 0) {
        PyErr_Clear();
        return;
    }
    watched.dicts[slot] = dict;
}

// The version of `dict`, watched in `slot`; 0 when it is not that slot's.
inline uint64_t dict_version(PyObject* dict, Watched which) noexcept
{
    int slot = static_cast<int>(which);
    return watched.dicts[slot] == dict ? watched.versions[slot] : 0;
}

// A counter that moves whenever any slot's dict or version does: while it
// stays, every dict_version() answer stays too, so a check of several
// versions may be skipped. Never 0.
inline uint64_t watched_epoch() noexcept { return watched.epoch; }
#else
inline void watch_dict(PyObject*, Watched) noexcept {}

// No such counter before 3.12 (each dict's own tag is all there is).
inline uint64_t watched_epoch() noexcept { return 0; }

// Every change of a dict gives it a new version tag, never used before.
inline uint64_t dict_version(PyObject* dict, Watched) noexcept
{
    return ((PyDictObject*)dict)->ma_version_tag;
}
#endif

// --- what os.path.realpath of this interpreter does, and who could watch it

// posixpath.realpath is the same Python code from 3.10 to 3.12 (recursive
// _joinrealpath, then abspath); 3.13 rewrote it as one loop. The native walk
// repeats those two and nothing newer.
inline constexpr bool realpath_is_mirrored =
    PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000;
inline constexpr bool realpath_is_one_loop = PY_VERSION_HEX >= 0x030D0000;

// Whether a trace or profile function is set on this thread: it would see
// the calls that a native step leaves out.
inline bool thread_is_traced(PyThreadState* tstate) noexcept
{
    return tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr;
}

// How many more nested calls this thread may make before RecursionError
// (the smaller of the Python and C counters where they are kept apart).
inline int recursion_headroom(PyThreadState* tstate) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return tstate->py_recursion_remaining < tstate->c_recursion_remaining
               ? tstate->py_recursion_remaining
               : tstate->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
    return tstate->recursion_remaining;
#else
    return Py_GetRecursionLimit() - tstate->recursion_depth;
#endif
}

// Whether every change of an instance's attributes reaches its __dict__'s
// version and watchers. From 3.13 an object keeps its attributes in values
// of its own even once its __dict__ exists, and a plain attribute store
// (obj.x = v) writes there without telling the dict's watchers; what a
// cache of an instance's attributes relies on must then be read each time.
inline constexpr bool instance_stores_are_watched = PY_VERSION_HEX < 0x030D0000;

// Whether stores to the object whose attribute dict this is may bypass the
// dict: from 3.13, while the dict still shares the object's own values
// (ma_values). Once it holds its values itself, the object's are marked
// invalid for good and every store goes through the dict.
inline bool dict_shares_object_values(PyObject* dict) noexcept
{
    if constexpr (instance_stores_are_watched)
        return false;
    return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
}

// Makes an attribute dict hold its values itself (3.13+): a key that is not
// a str, added and removed at once, turns its table into an ordinary one,
// which keeps the dict's items and their order. False, with no exception
// kept, where it still shares them (memory ran out).
inline bool own_object_values(PyObject* dict) noexcept
{
    if (!dict_shares_object_values(dict))
        return true;
    // A dict that shares an object's values has a table of str keys only,
    // so None is not among them; it hashes and compares without running
    // code, and removing it again cannot fail.
    if (PyDict_SetItem(dict, Py_None, Py_None) < 0 || PyDict_DelItem(dict, Py_None) < 0) {
        PyErr_Clear();
        return false;
    }
    return !dict_shares_object_values(dict);
}

// Whether sys.monitoring (3.12+) exists: a tool with events there can see
// calls whatever the thread's trace and profile functions are.
inline constexpr bool has_monitoring = PY_VERSION_HEX >= 0x030C0000;

// Whether a thread state carries the interpreter's instrumentation version
// (3.13+): the high bits of eval_breaker, below which its low byte holds
// the flags that break the evaluation loop (_PY_EVAL_EVENTS_BITS). The
// version moves whenever a tool's global events change (sys.settrace and
// sys.setprofile of any thread among them), and a thread's copy is brought
// up to date when it takes the interpreter lock. Local events leave it as
// it was.
inline constexpr bool has_monitoring_version = PY_VERSION_HEX >= 0x030D0000;
inline uintptr_t monitoring_version(PyThreadState* tstate) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    constexpr int eval_flag_bits = 8;
    return _Py_atomic_load_uintptr_relaxed(&tstate->eval_breaker) >> eval_flag_bits;
#else
    (void)tstate;
    return 0;
#endif
}

// Whether some tool has local events set on a code object (3.12+). Its
// monitoring data exist once a tool set local events on it or it ran while
// global events were set; the events stay in local_monitors, a bit per
// tool for each local event.
inline bool code_has_local_events(PyObject* code) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    const _PyCoMonitoringData* data = reinterpret_cast<PyCodeObject*>(code)->_co_monitoring;
    if (data == nullptr)
        return false;
    for (uint8_t tools : data->local_monitors.tools)
        if (tools != 0)
            return true;
    return false;
#else
    (void)code;
    return false;
#endif
}

// A type's version tag: it changes (and is never used again) whenever the
// type or one of its bases is modified; 0 when it has none.
inline unsigned int type_version(PyTypeObject* type) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// Gives `type` a version tag where it can have one; then type_version().
inline unsigned int assign_type_version(PyTypeObject* type, PyObject* some_attribute) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    (void)some_attribute;
    PyUnstable_Type_AssignVersionTag(type);
#else
    // Looking an attribute up through the type's method cache assigns one.
    PyObject* found = PyObject_GetAttr((PyObject*)type, some_attribute);
    if (found == nullptr)
        PyErr_Clear();
    Py_XDECREF(found);
#endif
    return type_version(type);
}

}  // namespace nq::compat
