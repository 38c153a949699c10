// The reservation of the interpreter lock of lock_handoff.h.
#include "tokens/lock_handoff.h"

#include "shared/compat.h"

#include <atomic>
#include <chrono>

namespace nq {
namespace {

// Whether a count that came back holds the lock, or is about to ask for it.
std::atomic<bool> reserved{false};

// How long a count coming back waits for the reservation before it asks
// for the lock anyway (and sleeps if the lock is held): several times what
// a count does between two texts with the lock held, and far below what a
// signal may wait for.
constexpr auto longest_wait = std::chrono::microseconds(50);

inline void relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool reserve() noexcept
{
    bool expected = false;
    return !reserved.load(std::memory_order_relaxed) &&
           reserved.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

}  // namespace

// Without the interpreter lock there is nothing to hand over: letting go
// only detaches the thread (so that the interpreter may stop the world
// meanwhile) and taking back attaches it again, which never waits for
// another count. The reservation would only make counts wait for each
// other, on one flag they would all write.
PyThreadState* let_go_of_lock() noexcept
{
    PyThreadState* thread = PyEval_SaveThread();
    if constexpr (!compat::free_threaded)
        reserved.store(false, std::memory_order_release);
    return thread;
}

void take_lock_back(PyThreadState* thread) noexcept
{
    if constexpr (compat::free_threaded) {
        PyEval_RestoreThread(thread);
        return;
    }
    if (!reserve()) {
        auto give_up = std::chrono::steady_clock::now() + longest_wait;
        for (int round = 1; !reserve(); ++round) {
            relax();
            if (round % 64 == 0 && std::chrono::steady_clock::now() >= give_up)
                break;
        }
    }
    PyEval_RestoreThread(thread);
    reserved.store(true, std::memory_order_relaxed);
}

}  // namespace nq
