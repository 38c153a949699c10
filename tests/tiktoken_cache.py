"""Where the tests find the tokenizer's encodings.

tiktoken fetches an encoding from the network the first time one is asked
for and keeps the file in the folder named by ``TIKTOKEN_CACHE_DIR``. The
tests never fetch anything. They take the encodings from

1. ``TIKTOKEN_CACHE_DIR``, when it is set;
2. otherwise ``../shared/tiktoken-cache`` beside the clone, when that folder
   exists (CI lays it there), which is then exported as ``TIKTOKEN_CACHE_DIR``;
3. otherwise nowhere: every case of the real tokenizer skips, all with the
   one reason that ``unavailable()`` gives, on one line of pytest's summary
   (``fold_skip``).

"Tokenizer data offline" in docs/packaging.md says how to fill such a folder.
"""

import contextlib
import functools
import importlib
import os
import pathlib

#: The encodings the tests count with: gpt-4o's and the fallback's.
ENCODINGS = ("o200k_base", "cl100k_base")

#: The folder CI lays beside the clone.
SHARED_CACHE = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "tiktoken-cache"

_ENV = "TIKTOKEN_CACHE_DIR"
_HOW = "see 'Tokenizer data offline' in docs/packaging.md"


def choose(environ=os.environ):
    """(folder or None, where it came from or why there is none)."""
    given = environ.get(_ENV)
    if given is not None:
        return given, f"{_ENV}={given}"
    if SHARED_CACHE.is_dir():
        return str(SHARED_CACHE), f"{SHARED_CACHE} (CI's shared folder)"
    return None, (f"no tokenizer encodings: {_ENV} is unset and {SHARED_CACHE} "
                  f"does not exist ({_HOW})")


def configure():
    """Export the chosen folder to tiktoken, before anything loads an encoding."""
    folder, _ = choose()
    if folder is not None:
        os.environ[_ENV] = folder


def describe():
    """One line for pytest's header."""
    folder, where = choose()
    return f"tokenizer encodings: {where}" if folder is not None else where


@contextlib.contextmanager
def _no_downloads(tiktoken):
    """tiktoken reads a cached file itself and asks ``tiktoken.load.read_file``
    only for what is missing; refusing URLs there keeps the check offline."""
    try:
        load = importlib.import_module("tiktoken.load")
    except ImportError:
        load = None
    read_file = getattr(load, "read_file", None)
    if read_file is None:
        yield
        return

    def local_only(blobpath):
        if "://" in blobpath:
            raise FileNotFoundError(f"not in the cache folder: {blobpath.rsplit('/', 1)[-1]}")
        return read_file(blobpath)

    load.read_file = local_only
    try:
        yield
    finally:
        load.read_file = read_file


@functools.lru_cache(maxsize=None)
def unavailable():
    """None when the real tokenizer can count offline, else the one reason why not.

    Loading the encodings here also leaves them in tiktoken's registry, so
    the tests that follow never read the folder again."""
    try:
        import tiktoken
    except ImportError:
        return "tiktoken is not installed in this environment"
    folder, where = choose()
    if folder is None:
        return where
    if not os.path.isdir(folder):
        return f"no tokenizer encodings: {where} is not a directory ({_HOW})"
    missing = []
    with _no_downloads(tiktoken):
        for name in ENCODINGS:
            try:
                tiktoken.get_encoding(name)
            except Exception as error:  # noqa: BLE001 - reported as the reason
                missing.append(f"{name} ({type(error).__name__}: {error})")
    if missing:
        return f"no tokenizer encodings in {where}: {', '.join(missing)} ({_HOW})"
    return None


def fold_skip(report):
    """Give every skip for want of encodings this module's own location, so
    that pytest's summary folds them into one line (it folds by place and
    reason, and a skip from a fixture is placed at each test)."""
    longrepr = report.longrepr
    if not (report.skipped and isinstance(longrepr, tuple) and len(longrepr) == 3):
        return
    # asked only once the fixture has asked, never to decide a report alone
    reason = unavailable() if unavailable.cache_info().currsize else None
    if reason is not None and longrepr[2].removeprefix("Skipped: ") == reason:
        line = unavailable.__wrapped__.__code__.co_firstlineno
        report.longrepr = (__file__, line, longrepr[2])
