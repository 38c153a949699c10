// The module state's part for the caches each thread keeps for itself on
// free-threaded builds (thread_caches.h): the references they remember.
// Types only.
#pragma once

#include "shared/compat.h"
#include "shared/object.h"

namespace nq {

// Hands `strong` to this thread's list of references to drop once its
// outermost call returns (free-threaded builds only).
void retire(PyObject* strong) noexcept;

// A reference remembered by a thread's cache: strong on free-threaded
// builds (the cache lets go of it only through retire()), borrowed
// elsewhere. Trivial to copy and destroy: ThreadCaches lets go of them.
class Held {
public:
    PyObject* get() const noexcept { return ptr_; }
    void set(PyObject* object) noexcept
    {
        PyObject* old = ptr_;
        if constexpr (compat::free_threaded) {
            Py_XINCREF(object);
            ptr_ = object;
            if (old != nullptr)
                retire(old);
        } else {
            (void)old;
            ptr_ = object;
        }
    }
    void clear() noexcept { set(nullptr); }

private:
    PyObject* ptr_ = nullptr;
};

}  // namespace nq
