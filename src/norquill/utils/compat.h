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

// A counter that changes whenever the watched namespace dict changes, for
// caches of global lookups. 0 means "unknown": callers must not cache then.
// Only one namespace is ever watched (the module's own).
#if PY_VERSION_HEX >= 0x030C0000
// 3.12 deprecates the dict's own version tag in favour of dict watchers:
// the watcher bumps our counter before every change of the watched dict.
inline int namespace_watcher = -1;
inline PyObject* watched_namespace = nullptr;  // identity only, not owned
inline uint64_t namespace_counter = 1;

inline int on_namespace_event(PyDict_WatchEvent event, PyObject* dict, PyObject*,
                              PyObject*) noexcept
{
    if (dict == watched_namespace) {
        ++namespace_counter;
        if (event == PyDict_EVENT_DEALLOCATED)
            watched_namespace = nullptr;
    }
    return 0;
}

inline void watch_namespace(PyObject* dict) noexcept
{
    ++namespace_counter;
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(on_namespace_event);
        if (namespace_watcher < 0) {
            PyErr_Clear();
            return;
        }
    }
    if (watched_namespace != nullptr && watched_namespace != dict)
        if (PyDict_Unwatch(namespace_watcher, watched_namespace) < 0)
            PyErr_Clear();
    watched_namespace = nullptr;
    if (PyDict_Watch(namespace_watcher, dict) < 0) {
        PyErr_Clear();
        return;
    }
    watched_namespace = dict;
}

inline uint64_t namespace_version(PyObject* dict) noexcept
{
    return dict == watched_namespace ? namespace_counter : 0;
}
#else
inline void watch_namespace(PyObject*) noexcept {}

// Every change of a dict gives it a new, never reused version tag.
inline uint64_t namespace_version(PyObject* dict) noexcept
{
    return ((PyDictObject*)dict)->ma_version_tag;
}
#endif

}  // namespace nq::compat
