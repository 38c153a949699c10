"""Helpers shared by test_module.py and test_binding.py.

* ``run_json`` runs a snippet of Python in a fresh interpreter (the venv's own
  ``sys.executable``) and returns what the snippet passed to ``emit(...)``.
  Import behaviour (tiktoken variants, re-imports, subinterpreters) and deep
  recursion are only trustworthy in a process of their own.
* ``NamespaceGuard`` records the module namespace and ``builtins`` and puts
  both back exactly, key order included (the namespace order is part of the
  module's contract, so a restore that re-appends a deleted name would break
  later checks).
"""

import builtins
import json
import os
import subprocess
import sys
import tempfile
import textwrap

_MARK = "@@norquill-result@@"

# Code every snippet starts with.
PRELUDE = textwrap.dedent(
    r'''
    import json as _json, sys as _sys

    def emit(**values):
        _sys.stdout.write("\n%s" + _json.dumps(values) + "\n")
        _sys.stdout.flush()

    def tb_entries(exc):
        """(filename, function name) of every traceback entry, outermost first."""
        out = []
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            out.append([code.co_filename, code.co_name])
            tb = tb.tb_next
        return out

    class BlockTiktoken:
        """Meta-path finder that makes tiktoken unimportable."""
        def find_spec(self, name, path=None, target=None):
            if name == "tiktoken" or name.startswith("tiktoken."):
                raise ModuleNotFoundError("No module named %%r (blocked)" %% name, name=name)
            return None

    def block_tiktoken_meta_path():
        _sys.meta_path.insert(0, BlockTiktoken())
    '''
    % _MARK
)

def run_python(code, *, timeout=300):
    """Run PRELUDE + code with -c in a fresh interpreter; return CompletedProcess."""
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.pop("PYTHONSTARTUP", None)
    with tempfile.TemporaryDirectory(prefix="nq-snippet-") as cwd:
        # An empty working directory: nothing in it can shadow a module.
        return subprocess.run(
            [sys.executable, "-c", PRELUDE + "\n" + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=env,
            cwd=cwd,
        )


def run_json(code, *, timeout=300):
    """Run a snippet that calls emit(...) once; return the emitted dict.

    Fails the calling test, showing the snippet's stderr, when the process
    exits with a non-zero status or emits nothing.
    """
    proc = run_python(code, timeout=timeout)
    assert proc.returncode == 0, (
        f"snippet exited with {proc.returncode}\n--- stdout\n{proc.stdout}\n"
        f"--- stderr\n{proc.stderr}"
    )
    results = [line[len(_MARK):] for line in proc.stdout.splitlines() if line.startswith(_MARK)]
    assert len(results) == 1, f"expected one result line\n{proc.stdout}\n{proc.stderr}"
    return json.loads(results[0])


class NamespaceGuard:
    """Records a module's namespace and builtins; restore() puts both back.

    set()/delete() change a module global, set_builtin()/delete_builtin() a
    name in builtins; everything is undone by restore(), which also repairs
    changes made directly (for instance by a test that rebinds an attribute).
    """

    def __init__(self, module):
        self.module = module
        self.ns = vars(module)
        self._saved = list(self.ns.items())
        self._saved_builtins = dict(vars(builtins))

    def set(self, name, value):
        self.ns[name] = value

    def delete(self, name):
        self.ns.pop(name, None)

    def set_builtin(self, name, value):
        setattr(builtins, name, value)

    def delete_builtin(self, name):
        vars(builtins).pop(name, None)

    def restore(self):
        current = list(self.ns.items())
        same = len(current) == len(self._saved) and all(
            k1 == k2 and v1 is v2 for (k1, v1), (k2, v2) in zip(current, self._saved)
        )
        if not same:
            # Same dict object (the functions hold it as __globals__), same
            # order as before.  The values are kept alive by _saved, so
            # nothing is finalised between clear() and update().
            self.ns.clear()
            self.ns.update(self._saved)
        bvars = vars(builtins)
        for name in [n for n in bvars if n not in self._saved_builtins]:
            del bvars[name]
        for name, value in self._saved_builtins.items():
            if bvars.get(name, _MISSING) is not value:
                bvars[name] = value


_MISSING = object()
