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
enum class Watched : int { namespace_, unicodedata, irregular_plurals, os, os_path, stat, count_ };

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 deprecates the dict's own version tag in favour of dict watchers. Each
// watched dict has its own counter, bumped before every change of that dict
// only: a write to one never invalidates what depends on another.
struct WatchedDicts {
    int watcher = -1;
    PyObject* dicts[static_cast<int>(Watched::count_)];  // identity only
    uint64_t versions[static_cast<int>(Watched::count_)];
};
inline WatchedDicts watched;

inline int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept
{
    for (int slot = 0; slot < static_cast<int>(Watched::count_); ++slot) {
        if (watched.dicts[slot] == dict) {
            ++watched.versions[slot];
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
#else
inline void watch_dict(PyObject*, Watched) noexcept {}

// Every change of a dict gives it a new version tag, never used before.
inline uint64_t dict_version(PyObject* dict, Watched) noexcept
{
    return ((PyDictObject*)dict)->ma_version_tag;
}
#endif

}  // namespace nq::compat
