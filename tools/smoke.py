"""A short, deterministic run through every path of norquill.utils.text.

Made for memory checkers (tools/valgrind.sh runs it under memcheck): every
entry of tests/paths_catalogue.py -- main paths and error paths of the six
functions: binding errors, exact-type refusals, rebound and deleted globals,
callbacks that raise or return the wrong type, surrogates, long text, the
real tiktoken and the estimate, path checks in a temporary tree with links
-- is called for a number of rounds, and every outcome (value and type, or
exception type and message) is compared with the pure-Python model in
tests/model.py, or with the outcome the entry gives where the model leaves
the binding layer out.  Around them: the function objects, re-imports, and
the state a call must leave alone (the caller's exception, a list that
changes while it is counted), and the reference counts of the inputs across
rounds. With tiktoken, the first round also takes the native token count
through its proofs and then every part of it (long texts without the lock,
long pieces, markers and surrogates handed to tiktoken), against tiktoken's
own counts.

    python tools/smoke.py [--rounds N]

Exit status 0 when every outcome was as expected.  A child interpreter with
tiktoken blocked covers the import without the tokenizer and the estimate
path (skip it with --no-child).
"""

import argparse
import contextlib
import gc
import importlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import model  # noqa: E402
import paths_catalogue  # noqa: E402  (tests/paths_catalogue.py: the paths walked)
from standins import Boom, StandInEncoder, scripted_tiktoken  # noqa: E402

MODULE = "norquill.utils.text"
UNBOUND = model.UNBOUND


# --------------------------------------------------------------------------
# Outcomes
# --------------------------------------------------------------------------

class Raised:
    def __init__(self, exc):
        self.type, self.message = type(exc), str(exc)

    def __eq__(self, other):
        return (isinstance(other, Raised) and self.type is other.type
                and self.message == other.message)

    def __repr__(self):
        return f"{self.type.__name__}({self.message[:200]!r})"


def outcome(thunk):
    try:
        value = thunk()
    except Exception as exc:  # noqa: BLE001 - every exception is an outcome here
        return Raised(exc)
    return value


def same(got, expected):
    if isinstance(expected, Raised) or isinstance(got, Raised):
        return got == expected
    return type(got) is type(expected) and got == expected


class Tally:
    def __init__(self):
        self.calls = 0
        self.failures = []

    def check(self, label, native, expected):
        """native: a thunk; expected: a thunk of the model or an outcome."""
        self.calls += 1
        got = outcome(native)
        want = outcome(expected) if callable(expected) else expected
        if not same(got, want):
            self.failures.append(f"{label}: got {got!r:.300}, expected {want!r:.300}")


def raises(exc_type, message):
    return Raised(exc_type(message))



# --------------------------------------------------------------------------
# The paths of tests/paths_catalogue.py
# --------------------------------------------------------------------------

def catalogue_cases(m, t, entries, first_round):
    """Every entry of the catalogue, its outcome against the expected one
    (the model's, or the one the entry gives); long inputs in the first
    round only."""
    for path in entries:
        if path.long and not first_round:
            continue
        with paths_catalogue.applied(m, path):
            want = paths_catalogue.expected(path)
            t.calls += 1
            try:
                value, exc = path.call(m)(), None
            except Exception as error:  # noqa: BLE001 - compared with the expected outcome
                value, exc = None, error
            if not paths_catalogue.agrees(want, value, exc):
                got = f"{type(exc).__name__}({exc})" if exc is not None else repr(value)
                t.failures.append(f"{path.label}: got {got:.300}, expected "
                                  f"{paths_catalogue.describe(want)}")
            del value, exc


# --------------------------------------------------------------------------
# The native token count, once its proofs are done
# --------------------------------------------------------------------------

# Texts that take every part of the native counter: short and long pieces,
# beyond ASCII, a text long enough to be counted without the interpreter
# lock, a marker and a lone surrogate (which go to tiktoken).
NATIVE_TEXTS = ("hello world, it's 12 o'clock", "naïve façade — Привет, мир! 你好，世界",
                "word " * 1200, "a" * 3000, " " * 500 + "x", "<|endoftext|> is refused",
                "lone \ud800 surrogate", "\r\n\t/ /\n/  '' 'LL")


def native_counts(m, t):
    """count_tokens against tiktoken's own count, on both encodings and the
    fallback, after enough counts for the module to prove each encoding."""
    import tiktoken
    for name in ("gpt-4o", "gpt-4", "no-such-model"):
        for _ in range(100):
            m.count_tokens("warm", name)
        try:
            encoding = tiktoken.encoding_for_model(name)
        except KeyError:
            encoding = tiktoken.get_encoding("cl100k_base")
        for text in NATIVE_TEXTS:
            t.check(f"count_tokens({text[:20]!r}, {name!r})",
                    lambda text=text, name=name: m.count_tokens(text, name),
                    lambda text=text, encoding=encoding: len(encoding.encode(text)))


# --------------------------------------------------------------------------
# What is not a repeatable call: state around the calls
# --------------------------------------------------------------------------

def stateful_cases(m, t):
    ct = m.count_tokens
    # Defaults come from the binding layer, not from __defaults__.
    saved = ct.__defaults__
    try:
        ct.__defaults__ = ("no-such-model",)
    except (AttributeError, TypeError):
        pass
    t.check("ct default after __defaults__", lambda: ct("hello there"),
            lambda: model.count_tokens("hello there"))
    with contextlib.suppress(AttributeError, TypeError):
        ct.__defaults__ = saved

    # A KeyError handled inside count_tokens leaves the caller's exception state alone.
    try:
        raise Boom("outer")
    except Boom:
        with paths_catalogue.rebound(m, {"_HAS_TIKTOKEN": True, "tiktoken": scripted_tiktoken(
                None, lambda *a: KeyError("m"), StandInEncoder(result=[1]))}):
            t.check("count_tokens inside an except", lambda: m.count_tokens("x"), 1)
        t.check("exception state kept", lambda: str(sys.exc_info()[1]), "outer")

    # The list changes while it is counted.
    class Appends:
        def __init__(self, target, times):
            self.target, self.times = target, times

        def get(self, key, default):
            if self.times:
                self.times -= 1
                self.target.append(self)
            return "abcd"

    class Clears:
        def __init__(self, target):
            self.target = target

        def get(self, key, default):
            del self.target[:]
            return "abcd"

    with paths_catalogue.rebound(m, {"_HAS_TIKTOKEN": False}):
        grow = []
        grow.append(Appends(grow, 3))
        t.check("count_messages_tokens(list that grows)",
                lambda: m.count_messages_tokens(grow), 8)
        shrink = [None, None, None]
        shrink[0] = Clears(shrink)
        t.check("count_messages_tokens(list that shrinks)",
                lambda: m.count_messages_tokens(shrink), 2)


def introspection(m, t):
    import inspect
    for name in ("validate_file_path", "normalize_term", "normalize_items",
                 "extract_concepts", "count_tokens", "count_messages_tokens"):
        fn = getattr(m, name)
        t.check(f"{name}.__name__", lambda f=fn: (f.__name__, f.__qualname__, f.__module__),
                (name, name, MODULE))
        t.check(f"{name} attributes", lambda f=fn: (type(f.__doc__), type(f.__annotations__),
                                                    repr(f).count(name) > 0), (str, dict, True))  # noqa: B023 (called within the same iteration)
        t.check(f"{name} signature", lambda f=fn: str(inspect.signature(f)).count("(") >= 1, True)
    t.check("__test__ keys", lambda: list(m.__test__),
            ["normalize_term (line 135)", "extract_concepts (line 204)"])


def import_cases(m, t):
    t.check("reload returns the module", lambda: importlib.reload(m) is m, True)
    saved = sys.modules.pop(MODULE)
    try:
        t.check("re-import returns the same object", lambda: importlib.import_module(MODULE) is m,
                True)
    finally:
        sys.modules[MODULE] = saved
    try:
        import _testcapi
        run = _testcapi.run_in_subinterp
    except (ImportError, AttributeError):
        return
    r, w = os.pipe()
    code = ("import os, sys\n"
            f"sys.path[:] = {sys.path!r}\n"
            "try:\n"
            "    import norquill.utils.text\n"
            "    msg = 'imported'\n"
            "except ImportError as e:\n"
            "    msg = str(e)\n"
            f"os.write({w}, msg.encode())\n")
    run(code)
    os.close(w)
    message = os.read(r, 4096).decode()
    os.close(r)
    t.check("subinterpreter import refused", lambda: message,
            "Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.")


def run_child(t, rounds):
    """A fresh interpreter with tiktoken blocked: the import's fallback and
    the estimate path."""
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--blocked",
                           "--rounds", str(rounds), "--no-child"],
                          capture_output=True, text=True, env=dict(os.environ),
                          # Nothing to close: and under valgrind, closing every
                          # descriptor number warns about the ones it keeps.
                          close_fds=False)
    t.calls += 1
    if proc.returncode != 0:
        t.failures.append(f"child with tiktoken blocked exited {proc.returncode}:\n"
                          f"{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")
    else:
        sys.stdout.write(proc.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--blocked", action="store_true",
                        help="make tiktoken unimportable before the module's import")
    parser.add_argument("--no-child", action="store_true")
    args = parser.parse_args()

    if args.blocked:
        sys.modules["tiktoken"] = None
        model.TIKTOKEN, model.HAS_TIKTOKEN = UNBOUND, False
    m = importlib.import_module(MODULE)
    with_tiktoken = bool(m._HAS_TIKTOKEN)
    if with_tiktoken != model.HAS_TIKTOKEN:
        print(f"smoke: the module says _HAS_TIKTOKEN={m._HAS_TIKTOKEN}, the model "
              f"{model.HAS_TIKTOKEN}", file=sys.stderr)
        return 1
    if args.blocked and "tiktoken" in vars(m):
        print("smoke: tiktoken bound although blocked", file=sys.stderr)
        return 1

    t = Tally()
    with tempfile.TemporaryDirectory(prefix="nq-smoke-") as root:
        root = os.path.realpath(root)
        paths_catalogue.make_tree(root)
        catalogue = paths_catalogue.catalogue(root, with_tiktoken)
        entries = [p for func in paths_catalogue.FUNCTIONS for p in catalogue[func]]
        # Texts of one character or none are the interpreter's shared singletons.
        watched = [m.STOP_WORDS, m.IRREGULAR_PLURALS, m._EDGE_PUNCTUATION,
                   *(a for p in entries for a in p.args if type(a) is str and len(a) > 1)]
        refcounts = None
        for round_no in range(args.rounds):
            first = round_no == 0
            catalogue_cases(m, t, entries, first)
            stateful_cases(m, t)
            if first:
                if with_tiktoken:
                    native_counts(m, t)
                introspection(m, t)
                if not args.blocked:
                    import_cases(m, t)
            gc.collect()
            if round_no == 0:
                refcounts = [sys.getrefcount(o) for o in watched]
        if args.rounds > 1:
            after = [sys.getrefcount(o) for o in watched]
            changed = [(repr(o)[:40], b, a) for o, b, a in zip(watched, refcounts, after)
                       if a != b]
            t.calls += 1
            if changed:
                t.failures.append(f"reference counts changed across rounds: {changed[:10]}")
        del watched, refcounts

    if not args.no_child:
        run_child(t, max(1, args.rounds // 4))

    what = "tiktoken blocked" if args.blocked else (
        "with tiktoken" if with_tiktoken else "without tiktoken")
    for failure in t.failures[:50]:
        print("FAIL", failure)
    print(f"smoke ({what}): {args.rounds} rounds, {t.calls} calls, {len(t.failures)} unexpected")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
