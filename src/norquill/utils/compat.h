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
// module namespace (global lookups) and the unicodedata module's dict (its
// functions). A version is 0 when unknown: callers must not cache then.
enum class Watched : int { namespace_, unicodedata, count_ };

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 deprecates the dict's own version tag in favour of dict watchers: the
// watcher bumps one counter before every change of any watched dict.
inline int dict_watcher = -1;
inline PyObject* watched_dicts[static_cast<int>(Watched::count_)];  // identity only
inline uint64_t watched_counter = 1;

inline int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept
{
    for (PyObject*& watched : watched_dicts) {
        if (watched == dict) {
            ++watched_counter;
            if (event == PyDict_EVENT_DEALLOCATED)
                watched = nullptr;
        }
    }
    return 0;
}

// Starts watching `dict` in `slot`; failing to watch only disables caching.
inline void watch_dict(PyObject* dict, Watched slot) noexcept
{
    PyObject*& watched = watched_dicts[static_cast<int>(slot)];
    ++watched_counter;
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(on_dict_event);
        if (dict_watcher < 0) {
            PyErr_Clear();
            return;
        }
    }
    watched = nullptr;
    if (PyDict_Watch(dict_watcher, dict) < 0) {
        PyErr_Clear();
        return;
    }
    watched = dict;
}

inline uint64_t dict_version(PyObject* dict) noexcept
{
    for (PyObject* watched : watched_dicts)
        if (watched == dict)
            return watched_counter;
    return 0;
}
#else
inline void watch_dict(PyObject*, Watched) noexcept {}

// Every change of a dict gives it a new version tag, never used before.
inline uint64_t dict_version(PyObject* dict) noexcept
{
    return ((PyDictObject*)dict)->ma_version_tag;
}
#endif

}  // namespace nq::compat
