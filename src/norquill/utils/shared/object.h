// Owning handle for Python object references.
//
// Every strong reference held by this module lives in a Ref, so that each
// reference has exactly one owner and is released on every exit path. The
// two ways in are spelled at the call site: steal() adopts a new reference
// (what most C-API calls return), borrow() takes an extra reference to an
// object that somebody else owns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nq {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ~Ref() { Py_XDECREF(ptr_); }

    // Assignment releases the old object only after the new one is in
    // place: a destructor that runs Python code never sees a dangling Ref.
    Ref& operator=(Ref other) noexcept
    {
        PyObject* old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = old;
        return *this;
    }

    static Ref steal(PyObject* obj) noexcept
    {
        Ref ref;
        ref.ptr_ = obj;
        return ref;
    }
    static Ref borrow(PyObject* obj) noexcept
    {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference to the caller (for returning to the interpreter).
    [[nodiscard]] PyObject* release() noexcept
    {
        PyObject* obj = ptr_;
        ptr_ = nullptr;
        return obj;
    }
    void reset() noexcept { Py_CLEAR(ptr_); }

private:
    PyObject* ptr_ = nullptr;
};

inline Ref steal(PyObject* obj) noexcept { return Ref::steal(obj); }
inline Ref borrow(PyObject* obj) noexcept { return Ref::borrow(obj); }

// Small call helpers: positional arguments only, as the bodies need.
inline Ref call(PyObject* callable, PyObject* a) noexcept
{
    return steal(PyObject_CallOneArg(callable, a));
}
inline Ref call(PyObject* callable, PyObject* a, PyObject* b) noexcept
{
    PyObject* args[] = {a, b};
    return steal(PyObject_Vectorcall(callable, args, 2, nullptr));
}
inline Ref getattr(PyObject* obj, PyObject* name) noexcept
{
    return steal(PyObject_GetAttr(obj, name));
}

}  // namespace nq
