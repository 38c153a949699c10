// The caches that each thread keeps for itself on free-threaded builds, and
// the one set of them of the process elsewhere (thread_caches()).
//
// A cache that remembers objects found in a dict others can write (the
// module namespace above all) cannot share them between threads without
// the interpreter lock: one thread could drop an object while another is
// about to use it. So on free-threaded builds each thread fills caches of
// its own and holds what they remember strongly (Held): no other thread can
// free it. A reference a thread's cache lets go of may still be in use by
// the call that let it go, or by a call further out on the same thread, so
// it is retired, not released: dropped when that thread's outermost call of
// the module returns (CallScope). A thread that ends hands what its caches
// hold to the process (orphans), and the next outermost call on any thread
// drops it, since a thread that has ended can no longer run Python code.
//
// Where the interpreter lock serialises the module's code, Held is a
// borrowed pointer as the caches always kept, CallScope does nothing and
// thread_caches() is one object: none of this costs anything there.
#pragma once

#include "shared/object.h"
#include "shared/state.h"

namespace nq {

#ifdef Py_GIL_DISABLED
namespace detail {
// This thread's caches once it has made its first call, else null; and how
// many calls of the module it is inside. Plain thread-locals, initialised
// as constants, so that reading them is one access to the thread's own
// storage, with no check of a first use (thread_caches.cpp keeps the rest).
extern constinit thread_local ThreadCaches* caches_of_this_thread;
extern constinit thread_local int calls_of_this_thread;
ThreadCaches& first_caches() noexcept;
void outermost_call_returned() noexcept;
}  // namespace detail

// This thread's caches.
inline ThreadCaches& thread_caches() noexcept
{
    ThreadCaches* caches = detail::caches_of_this_thread;
    return caches != nullptr ? *caches : detail::first_caches();
}

// Counts this thread's calls of the module; the outermost, on its way out,
// lets go of cached lookups that the namespace no longer vouches for, and
// drops what was retired meanwhile (and what threads that ended left). So a
// thread holds an object that a global no longer binds only until its next
// call returns, or until it ends.
class CallScope {
public:
    CallScope() noexcept { ++detail::calls_of_this_thread; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope()
    {
        if (--detail::calls_of_this_thread == 0)
            detail::outermost_call_returned();
    }
};
#else
// The caches of the process (state.cpp).
extern ThreadCaches process_caches;
inline ThreadCaches& thread_caches() noexcept { return process_caches; }

class CallScope {
public:
    CallScope() noexcept = default;
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};
#endif

}  // namespace nq
