"""Callers and meddlers: threads that call the module while others change
what the calls read.

``race(callers, meddlers, seconds)`` starts every function of both lists on
threads of its own, each in a loop, together (a barrier lines them up), for
``seconds`` or until one fails. A caller returns normally when its answer
was one that the plain steps could give under some interleaving, and raises
(usually AssertionError) otherwise; a meddler changes something and puts it
back. The first failure of any thread is raised in the test.

On a build with the interpreter lock the threads still interleave, but only
at the points where the interpreter switches threads; the switch interval
is made as short as it goes for the race. On a free-threaded build they run
at once.
"""

import contextlib
import sys
import sysconfig
import threading
import time

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def gil_enabled():
    """Whether the interpreter lock is on now (always, before 3.13)."""
    return getattr(sys, "_is_gil_enabled", lambda: True)()


@contextlib.contextmanager
def frequent_switches():
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(saved)


def race(callers, meddlers=(), seconds=1.0):
    """Runs ``callers`` and ``meddlers`` in loops on threads of their own."""
    workers = list(callers) + list(meddlers)
    stop = threading.Event()
    failures = []
    barrier = threading.Barrier(len(workers))
    rounds = [0] * len(workers)

    def loop(index, work):
        try:
            barrier.wait()
            while not stop.is_set():
                work()
                rounds[index] += 1
        except BaseException as error:  # noqa: BLE001 - raised in the test
            failures.append(error)
            stop.set()

    threads = [threading.Thread(target=loop, args=(i, w), daemon=True)
               for i, w in enumerate(workers)]
    with frequent_switches():
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + seconds
        while not stop.is_set() and time.monotonic() < deadline:
            time.sleep(0.01)
        stop.set()
        for thread in threads:
            thread.join()
    if failures:
        raise failures[0]
    # every caller got going: a race in which one never ran proves nothing
    assert all(rounds[: len(callers)]), rounds
    return rounds
