"""Running snippets of Python in a fresh interpreter (test_module.py,
test_binding.py, test_hostile.py).

* ``run_json`` runs a snippet of Python in a fresh interpreter (the venv's own
  ``sys.executable``) and returns what the snippet passed to ``emit(...)``.
  Import behaviour (tiktoken variants, re-imports, subinterpreters) and deep
  recursion are only trustworthy in a process of their own.
"""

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

def run_python(code, *, timeout=300, env_extra=None):
    """Run PRELUDE + code with -c in a fresh interpreter; return CompletedProcess.
    ``env_extra`` adds variables to its environment."""
    env = dict(os.environ, **(env_extra or {}))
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


def run_json(code, *, timeout=300, env_extra=None):
    """Run a snippet that calls emit(...) once; return the emitted dict.

    Fails the calling test, showing the snippet's stderr, when the process
    exits with a non-zero status or emits nothing.
    """
    proc = run_python(code, timeout=timeout, env_extra=env_extra)
    assert proc.returncode == 0, (
        f"snippet exited with {proc.returncode}\n--- stdout\n{proc.stdout}\n"
        f"--- stderr\n{proc.stderr}"
    )
    results = [line[len(_MARK):] for line in proc.stdout.splitlines() if line.startswith(_MARK)]
    assert len(results) == 1, f"expected one result line\n{proc.stdout}\n{proc.stderr}"
    return json.loads(results[0])
