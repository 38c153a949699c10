"""Threads and fork: the answers do not depend on who else is calling.

The module keeps caches between calls (global lookups, a path walk's
workspace) and lets other threads run while it walks a path natively. Many
threads calling every function at once, with the interpreter switching
threads as often as it can, must get the answers of a lone caller; and a
child forked from a warm process, even while another thread is inside the
path walk, must too.
"""

import contextlib
import json
import os
import sys
import threading
import warnings

import pytest

pytestmark = pytest.mark.thread_unsafe(reason="starts threads of its own and forks")

THREADS = 8
ROUNDS = 150


@pytest.fixture
def tree(tmp_path):
    """A base with links inside, a link out of it and a dangling link, so
    that validate_file_path follows links on most calls."""
    base = tmp_path / "base"
    (base / "notes" / "deep").mkdir(parents=True)
    (base / "notes" / "deep" / "file.md").write_text("x")
    (base / "to-notes").symlink_to("notes")
    (base / "to-deep").symlink_to("to-notes/deep")
    (base / "out").symlink_to(tmp_path)
    (base / "dangling").symlink_to("nowhere/at/all")
    return base


def cases(base):
    """(function name, args): every function, accepted and refused calls."""
    b = str(base)
    paths = [f"{b}/to-deep/file.md", f"{b}/to-notes/./deep", f"{b}/out/base/notes",
             f"{b}/dangling", f"{b}/notes/../x", "to-deep/file.md"]
    return ([("validate_file_path", (p, b)) for p in paths]
            + [("validate_file_path", (p,)) for p in paths]
            + [("normalize_term", (t,)) for t in ["Automóveis", "Carros?", "ações", "Σοφίας", "tokens"]]
            + [("normalize_items", (["Carros", "carro", "Veículos", "?!", 3, "Ações"],)),
               ("extract_concepts", ("Quais são os veículos da empresa? Ações e homens",)),
               ("extract_concepts", ("What did we discuss about AI projects?", 3)),
               ("count_tokens", ("Olá, tudo bem?",)),
               ("count_messages_tokens", ([{"content": "Olá"}, {"role": "x"}],)),
               ("count_tokens", (None,))])


def outcome(mod, name, args):
    """What a call gives, comparable across threads and through a pipe."""
    try:
        value = getattr(mod, name)(*args)
    except Exception as error:  # noqa: BLE001 - the exception is the answer
        return ["raised", type(error).__name__, str(error)]
    return ["value", type(value).__name__, sorted(value) if isinstance(value, set) else value]


def answers(mod, calls):
    return [outcome(mod, name, args) for name, args in calls]


@pytest.fixture
def quiet_tokenizer(mod):
    """The estimate: the counts then need no tokenizer data and no network."""
    mod._HAS_TIKTOKEN = False


@contextlib.contextmanager
def frequent_switches():
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(saved)


def test_threads_get_the_answers_of_a_lone_caller(mod, tree, quiet_tokenizer, monkeypatch):
    monkeypatch.chdir(tree)
    calls = cases(tree)
    expected = answers(mod, calls)
    seen, failures = [], []

    def worker(offset):
        try:
            # each thread starts at another call, so that different calls overlap
            order = calls[offset:] + calls[:offset]
            for _ in range(ROUNDS):
                got = answers(mod, order)
                if got != expected[offset:] + expected[:offset]:
                    seen.append(got)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    with frequent_switches():
        threads = [threading.Thread(target=worker, args=(i * 3 % len(calls),))
                   for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not failures
    assert not seen


def in_child(mod, calls):
    """The answers of a forked child, read back through a pipe."""
    read, write = os.pipe()
    with warnings.catch_warnings():
        # 3.12 and later warn about fork in a process with threads
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child never returns into the test
        status = 1
        try:
            os.close(read)
            os.write(write, json.dumps(answers(mod, calls)).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(data)


@pytest.mark.parametrize("busy_thread", [False, True], ids=["quiet", "thread-in-path-walk"])
def test_a_forked_child_carries_on(mod, tree, quiet_tokenizer, monkeypatch, busy_thread):
    monkeypatch.chdir(tree)
    calls = cases(tree)
    expected = json.loads(json.dumps(answers(mod, calls)))  # warm, and as the pipe gives it
    stop = threading.Event()

    def walk():
        # keeps the native walk (which lets go of the interpreter's lock) busy
        while not stop.is_set():
            mod.validate_file_path(f"{tree}/to-deep/file.md", str(tree))

    walker = threading.Thread(target=walk) if busy_thread else None
    try:
        if walker is not None:
            walker.start()
        for _ in range(5):
            assert in_child(mod, calls) == expected
    finally:
        stop.set()
        if walker is not None:
            walker.join()
    assert json.loads(json.dumps(answers(mod, calls))) == expected
