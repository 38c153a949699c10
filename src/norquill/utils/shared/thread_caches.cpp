// Each thread's caches, and the references they let go of; see
// thread_caches.h.
#include "shared/thread_caches.h"

#include "shared/globals.h"

#ifdef Py_GIL_DISABLED

#include <atomic>
#include <cstddef>
#include <mutex>

namespace nq {
namespace {

// References waiting to be dropped: grown with PyMem_RawRealloc, which
// needs no thread state (a thread that ends has none).
struct RefList {
    PyObject** items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    // False when no memory was to be had: the reference is then kept for
    // good, a leak rather than a release that might come too early.
    bool push(PyObject* strong) noexcept
    {
        if (count == capacity) {
            size_t grown = capacity == 0 ? 16 : capacity * 2;
            void* bigger = PyMem_RawRealloc(items, grown * sizeof(PyObject*));
            if (bigger == nullptr)
                return false;
            items = static_cast<PyObject**>(bigger);
            capacity = grown;
        }
        items[count++] = strong;
        return true;
    }

    // Drops every reference. Each drop may run a finaliser, which may call
    // the module (and retire more): taken one at a time from the end.
    void drop_all() noexcept
    {
        while (count > 0) {
            PyObject* strong = items[--count];
            Py_DECREF(strong);
        }
    }
};

// What threads that ended left behind. A C++ mutex: it is held for a push
// or a swap only, never while Python code runs or a thread state waits.
std::mutex orphans_mutex;
RefList orphans;
std::atomic<bool> orphans_waiting{false};

void drop_orphans() noexcept
{
    if (!orphans_waiting.load(std::memory_order_acquire))
        return;
    RefList taken;
    {
        std::lock_guard<std::mutex> guard(orphans_mutex);
        taken = orphans;
        orphans = {};
        orphans_waiting.store(false, std::memory_order_release);
    }
    taken.drop_all();
    PyMem_RawFree(taken.items);
}

struct ThisThread {
    ThreadCaches caches;
    RefList retired;

    // The thread has ended (its thread state is gone): what it holds goes
    // to the orphans, for a thread that can still drop references.
    ~ThisThread();
};

// Made on a thread's first call and destroyed when it ends (the C++
// runtime runs the destructor, which the first use arranges); reached
// through the pointer, which needs no check of a first use.
thread_local ThisThread this_thread;
constinit thread_local ThisThread* this_record = nullptr;

ThisThread::~ThisThread()
{
    detail::caches_of_this_thread = nullptr;
    this_record = nullptr;
    {
        std::lock_guard<std::mutex> guard(orphans_mutex);
        auto orphan = [](PyObject* strong) noexcept {
            if (strong != nullptr && orphans.push(strong))
                orphans_waiting.store(true, std::memory_order_release);
        };
        caches.for_each_held([&](Held& value) { orphan(value.get()); });
        for (size_t i = 0; i < retired.count; ++i)
            orphan(retired.items[i]);
        PyMem_RawFree(retired.items);
    }
}

ThisThread& record() noexcept
{
    if (this_record == nullptr)
        detail::first_caches();
    return *this_record;
}

}  // namespace

namespace detail {

constinit thread_local ThreadCaches* caches_of_this_thread = nullptr;
constinit thread_local int calls_of_this_thread = 0;

ThreadCaches& first_caches() noexcept
{
    // The first use of this_thread makes it and arranges its destruction.
    this_record = &this_thread;
    caches_of_this_thread = &this_record->caches;
    return this_record->caches;
}

void outermost_call_returned() noexcept
{
    ThreadCaches& caches = thread_caches();
    const bool stale = caches.globals.version != 0 && caches.globals.version != namespace_version();
    ThisThread& thread = record();
    if (!stale && thread.retired.count == 0 && !orphans_waiting.load(std::memory_order_relaxed))
        return;
    // Drops run finalisers, which may call the module again: counted as a
    // call of their own, so that what they retire waits for them.
    ++calls_of_this_thread;
    forget_stale_globals();
    thread.retired.drop_all();
    drop_orphans();
    --calls_of_this_thread;
}

}  // namespace detail

void retire(PyObject* strong) noexcept
{
    // Outside every call (at import), nothing can still be using it.
    if (detail::calls_of_this_thread == 0) {
        Py_DECREF(strong);
        return;
    }
    (void)record().retired.push(strong);
}

}  // namespace nq

#endif
