"""The compiled peers of the bench, built on first use and cached.

* ``plain_mypyc``: bench/plain.py, unchanged, compiled by mypyc under that
  module name (so it never shadows bench/plain.py).
* ``nq_bench_floor``: bench/floor.c, the lower bound of each workload.

Both go to build/bench-<python tag>/, next to a stamp that records what they
were built from (the sources' hashes, the interpreter, mypy's version).  A
later run with the same inputs imports them as they are; a change to
plain.py or floor.c rebuilds the one that changed.
"""

import hashlib
import importlib
import json
import os
import shutil
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TAG = "%s-%d.%d" % (sys.implementation.name, *sys.version_info[:2])
BUILD = os.path.join(ROOT, "build", f"bench-{TAG}")
EXT = sysconfig.get_config_var("EXT_SUFFIX")

PLAIN_SOURCE = os.path.join(HERE, "plain.py")
FLOOR_SOURCE = os.path.join(HERE, "floor.c")
MYPYC_NAME = "plain_mypyc"
FLOOR_NAME = "nq_bench_floor"
# The native module's release build: CMake's Release flags plus its own.
FLOOR_FLAGS = ["-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-std=c11",
               "-Wall", "-Wextra", "-Werror"]


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _recipe(source, extra):
    return {"source": _digest(source), "python": sys.version, "executable": sys.executable,
            **extra}


def _cached(name, recipe):
    stamp = os.path.join(BUILD, name + ".stamp.json")
    target = os.path.join(BUILD, name + EXT)
    try:
        with open(stamp, encoding="utf-8") as f:
            return os.path.exists(target) and json.load(f) == recipe
    except (OSError, ValueError):
        return False


def _stamp(name, recipe):
    with open(os.path.join(BUILD, name + ".stamp.json"), "w", encoding="utf-8") as f:
        json.dump(recipe, f, indent=1)


def _run(command, cwd, log):
    with open(log, "w", encoding="utf-8") as out:
        done = subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
    if done.returncode:
        with open(log, encoding="utf-8") as f:
            tail = f.read()[-4000:]
        sys.exit(f"building with {' '.join(command)} failed (log {log}):\n{tail}")


def build_mypyc():
    try:
        import mypy.version
    except ImportError:
        sys.exit("mypy is not installed in this interpreter; `make bench` installs it "
                 "in its own venv")
    recipe = _recipe(PLAIN_SOURCE, {"mypy": mypy.version.__version__})
    if _cached(MYPYC_NAME, recipe):
        return False
    work = os.path.join(BUILD, "mypyc-work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copyfile(PLAIN_SOURCE, os.path.join(work, MYPYC_NAME + ".py"))
    mypyc = os.path.join(os.path.dirname(sys.executable), "mypyc")
    _run([mypyc, MYPYC_NAME + ".py"], work, os.path.join(BUILD, "mypyc.log"))
    built = os.path.join(work, MYPYC_NAME + EXT)
    if not os.path.exists(built):
        sys.exit(f"mypyc left no {built}; see {os.path.join(BUILD, 'mypyc.log')}")
    shutil.copyfile(built, os.path.join(BUILD, MYPYC_NAME + EXT))
    _stamp(MYPYC_NAME, recipe)
    return True


def build_floor():
    cc = os.environ.get("CC", "gcc")
    recipe = _recipe(FLOOR_SOURCE, {"cc": cc, "flags": FLOOR_FLAGS})
    if _cached(FLOOR_NAME, recipe):
        return False
    include = sysconfig.get_paths()["include"]
    target = os.path.join(BUILD, FLOOR_NAME + EXT)
    _run([cc, *FLOOR_FLAGS, "-shared", f"-I{include}", FLOOR_SOURCE, "-o", target],
         BUILD, os.path.join(BUILD, "floor.log"))
    _stamp(FLOOR_NAME, recipe)
    return True


def load():
    """(plain_mypyc, nq_bench_floor), building whichever is missing or stale."""
    os.makedirs(BUILD, exist_ok=True)
    for name, build in ((MYPYC_NAME, build_mypyc), (FLOOR_NAME, build_floor)):
        print(f"{'built' if build() else 'cached'} {name} in {os.path.relpath(BUILD)}",
              flush=True)
    if BUILD not in sys.path:
        sys.path.insert(0, BUILD)
    modules = tuple(importlib.import_module(n) for n in (MYPYC_NAME, FLOOR_NAME))
    for m in modules:
        if not m.__file__.endswith(EXT):
            sys.exit(f"{m.__name__} was imported from {m.__file__}, not the compiled module")
    return modules
