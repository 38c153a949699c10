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
    int depth = 0;

    // The thread has ended (its thread state is gone): what it holds goes
    // to the orphans, for a thread that can still drop references.
    ~ThisThread()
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
};

thread_local ThisThread this_thread;

}  // namespace

ThreadCaches& thread_caches() noexcept { return this_thread.caches; }

void retire(PyObject* strong) noexcept
{
    // Outside every call (at import), nothing can still be using it.
    if (this_thread.depth == 0) {
        Py_DECREF(strong);
        return;
    }
    (void)this_thread.retired.push(strong);
}

CallScope::CallScope() noexcept { ++this_thread.depth; }

CallScope::~CallScope()
{
    if (--this_thread.depth != 0)
        return;
    // Drops run finalisers, which may call the module again: counted as a
    // call of their own, so that what they retire waits for them.
    ++this_thread.depth;
    forget_stale_globals();
    this_thread.retired.drop_all();
    drop_orphans();
    --this_thread.depth;
}

}  // namespace nq

#endif
