"""Shared fixtures.

``mod``      the module norquill.utils.text (session scope).
``real_tiktoken``  the real ``tiktoken`` with both encodings loadable
             offline; skips with the suite's one reason otherwise.
``tok``      the same, checked to be the module's own ``tiktoken``.
``guard``    a context-manager factory: ``with guard(): ...`` restores the
             module namespace and ``builtins`` on exit; usable inside a
             hypothesis example, where function-scoped fixtures do not reset.

Every test runs inside such a guard (autouse ``_restore_globals``), so a test
that rebinds, deletes or adds a module attribute or a built-in -- directly or
from a callback the module calls -- cannot leak that into later tests; a
test just rebinds what it needs (``mod.tiktoken = fake``).  The
namespace's insertion order is restored too, and so are the contents of
the tables themselves (a test may add to STOP_WORDS or IRREGULAR_PLURALS).
"""

import builtins
import contextlib
import importlib

import pytest

import tiktoken_cache

MODULE_NAME = "norquill.utils.text"


def pytest_configure(config):
    tiktoken_cache.configure()


def pytest_report_header(config):
    return tiktoken_cache.describe()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    tiktoken_cache.fold_skip(outcome.get_result())


def _restore(ns, saved):
    if list(ns) == list(saved) and all(ns[k] is v for k, v in saved.items()):
        return
    for key in [k for k in ns if k not in saved]:
        del ns[key]
    for key, value in saved.items():
        if key not in ns or ns[key] is not value:
            ns[key] = value
    if list(ns) != list(saved):
        ns.clear()
        ns.update(saved)


def _contents(ns):
    """Copies of the module's own tables (plain set/dict/list values)."""
    return {key: (value, type(value)(value)) for key, value in ns.items()
            if type(value) in (set, dict, list)}


@contextlib.contextmanager
def guarded_globals(module):
    """Restore ``vars(module)`` and ``vars(builtins)`` on exit, and the
    contents of the module's tables (STOP_WORDS, IRREGULAR_PLURALS, ...)
    in place, in case a test mutated the objects themselves."""
    ns, bns = vars(module), vars(builtins)
    saved, saved_builtins = dict(ns), dict(bns)
    tables = _contents(ns)
    try:
        yield module
    finally:
        for table, copy in tables.values():
            if type(table) is dict:
                if list(table.items()) != list(copy.items()):
                    table.clear()
                    table.update(copy)
            elif table != copy:
                table.clear()
                if type(table) is set:
                    table.update(copy)
                else:
                    table.extend(copy)
        # builtins first (never cleared: only changed keys are put back)
        for key in [k for k in bns if k not in saved_builtins]:
            del bns[key]
        for key, value in saved_builtins.items():
            if key not in bns or bns[key] is not value:
                bns[key] = value
        _restore(ns, saved)


@pytest.fixture(scope="session")
def mod():
    return importlib.import_module(MODULE_NAME)


@pytest.fixture(scope="session")
def guard(mod):
    return lambda: guarded_globals(mod)


@pytest.fixture(scope="session")
def real_tiktoken():
    reason = tiktoken_cache.unavailable()
    if reason is not None:
        pytest.skip(reason)
    import tiktoken
    return tiktoken


@pytest.fixture
def tok(mod, real_tiktoken):
    """The module's tokenizer path, on the real package."""
    if mod.__dict__.get("_HAS_TIKTOKEN") is not True:
        pytest.skip("the module was imported without tiktoken")
    assert mod.tiktoken is real_tiktoken
    return real_tiktoken


@pytest.fixture(autouse=True)
def _restore_globals(mod):
    with guarded_globals(mod):
        yield
