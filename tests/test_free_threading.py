"""The module on a free-threaded CPython: it leaves the interpreter lock off,
and what each thread's caches hold is let go of in time.

On free-threaded builds every thread keeps caches of its own and holds what
they found strongly, letting go of it once its outermost call returns, and
handing it to the process when the thread ends. On other builds the caches
hold nothing strongly. Either way an object that a global was bound to is
freed once nothing binds it and a call has been made since.
"""

import gc
import subprocess
import sys
import threading
import time
import unicodedata
import warnings
import weakref

import pytest

from threads import FREE_THREADED

pytestmark = pytest.mark.thread_unsafe  # rebinds the module's globals


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build can run without the GIL")
def test_import_leaves_the_gil_off_and_warns_of_nothing():
    code = ("import sys, warnings\n"
            "warnings.simplefilter('error')\n"
            "import norquill.utils.text as t\n"
            "assert t.normalize_term('Carros') == 'carro'\n"
            "print(sys._is_gil_enabled())\n")
    done = subprocess.run([sys.executable, "-X", "gil=0", "-W", "error", "-c", code],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"
    assert done.stderr == ""
    # and without saying anything either way, as users start it
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=False)
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, "False", "")


class StandIn:
    """Answers as unicodedata does, and can be referred to weakly. Not a
    module: 3.13t makes modules immortal once a second thread starts."""

    normalize = staticmethod(unicodedata.normalize)
    category = staticmethod(unicodedata.category)
    combining = staticmethod(unicodedata.combining)


def stand_in_unicodedata():
    return StandIn()


def freed_after_a_call(mod, ref):
    """Whether `ref`'s object is gone once the module has been called. A
    thread that has been joined may still be running its last clean-up
    (what it hands over arrives a moment after the join): a few tries."""
    for _ in range(200):
        mod.normalize_term("Carros")
        gc.collect()
        if ref() is None:
            return True
        time.sleep(0.005)
    return False


# (where the stand-in was met: the calling thread itself, or threads that end)
@pytest.mark.parametrize("threads", [0, 1, 6], ids=["this-thread", "one-thread", "six-threads"])
def test_a_global_once_read_is_freed_when_unbound(mod, threads):
    fake = stand_in_unicodedata()
    ref = weakref.ref(fake)
    mod.unicodedata = fake
    answers = []

    def call():
        answers.append((mod.normalize_term("Ações"), mod.extract_concepts("Quais são as ações?")))

    if threads == 0:
        call()
    else:
        workers = [threading.Thread(target=call) for _ in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    assert answers == [("acao", ["quais", "sao", "acao"])] * max(threads, 1)
    mod.unicodedata = unicodedata
    del fake
    assert freed_after_a_call(mod, ref)


def test_a_global_rebound_inside_a_call_stays_alive_for_it(mod):
    """A call that rebinds a global through code the module runs (here
    unicodedata.normalize itself) lets go of the old object only after it
    has returned: the new object's answers count from then on."""
    fake = stand_in_unicodedata()
    ref = weakref.ref(fake)
    calls = []

    def normalize(form, text):
        calls.append(text)
        mod.unicodedata = unicodedata  # the stand-in is now bound nowhere
        return unicodedata.normalize(form, text)

    fake.normalize = normalize
    mod.unicodedata = fake
    del fake
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert mod.normalize_items(["Ações", "Órgãos", "Ações"]) == {"acao", "orgao"}
    assert calls  # the stand-in answered at least the first item
    assert freed_after_a_call(mod, ref)


def test_a_stop_word_discarded_is_let_go_of(mod):
    """What a thread remembers of STOP_WORDS holds its keys: one discarded
    from the set is let go of once the thread's next call has returned."""
    key = "".join(["zq", "xwv"])  # a str of its own, in no other table
    before = sys.getrefcount(key)
    mod.STOP_WORDS.add(key)
    try:
        assert mod.extract_concepts(f"alpha {key} beta") == ["alpha", "beta"]
    finally:
        mod.STOP_WORDS.discard(key)
    assert mod.extract_concepts(f"alpha {key} beta") == ["alpha", key, "beta"]
    gc.collect()
    assert sys.getrefcount(key) == before
