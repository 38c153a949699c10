"""The fingerprint by which the module recognises this interpreter's
posixpath.realpath, and the line of the table in
src/norquill/utils/paths/realpath_shapes.cpp that would make the native walk
repeat it.

The module follows the functions that os.path.realpath reaches through the
names its code mentions (posixpath's own functions, nested code included),
and fingerprints each: its name, defaults, keyword defaults and code (the
argument counts, flags, bytecode, names, variable names and constants,
nested code included), hashed with FNV-1a 64 and summed over the
functions.  This computes the same number from Python; the suite checks
that the two agree.

    python tools/realpath_fingerprint.py        # the table line
    python tools/realpath_fingerprint.py --walk one_loop
"""

from __future__ import annotations

import argparse
import posixpath
import sys
import types

MASK = (1 << 64) - 1


class Fnv:
    def __init__(self) -> None:
        self.value = 0xCBF29CE484222325

    def bytes(self, data: bytes) -> None:
        h = self.value
        for byte in data:
            h = ((h ^ byte) * 0x100000001B3) & MASK
        self.value = h

    def tag(self, t: str) -> None:
        self.bytes(t.encode("ascii"))

    def number(self, n: int) -> None:
        self.bytes((n & MASK).to_bytes(8, "little"))

    def blob(self, data: bytes) -> None:
        self.number(len(data))
        self.bytes(data)


def add_object(h: Fnv, o: object, depth: int = 0) -> None:
    if depth == 16:
        raise ValueError("nested too deep")
    depth += 1
    if o is None or o is True or o is False or o is Ellipsis:
        h.tag({None: "N", True: "T", False: "F"}.get(o, "E") if o is not Ellipsis else "E")
    elif type(o) is str:
        h.tag("s")
        h.blob(o.encode("utf-8"))
    elif type(o) is bytes:
        h.tag("b")
        h.blob(o)
    elif type(o) in (int, float, complex):
        h.tag("n")
        h.blob(repr(o).encode("utf-8"))
    elif type(o) is tuple:
        h.tag("t")
        h.number(len(o))
        for item in o:
            add_object(h, item, depth)
    elif type(o) is frozenset:
        total = 0
        for item in o:
            one = Fnv()
            add_object(one, item, depth)
            total += one.value
        h.tag("f")
        h.number(len(o))
        h.number(total)
    elif isinstance(o, types.CodeType):
        h.tag("C")
        for name in ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags",
                     "co_code", "co_names", "co_varnames", "co_consts"):
            add_object(h, getattr(o, name), depth)
    else:
        raise ValueError(f"a constant of type {type(o).__name__}")


def add_function(h: Fnv, f: types.FunctionType) -> None:
    h.tag("P")
    add_object(h, f.__name__)
    add_object(h, f.__defaults__)
    if f.__kwdefaults__ is None:
        h.tag("N")
    else:
        h.tag("d")
        h.number(len(f.__kwdefaults__))
        for key, value in f.__kwdefaults__.items():
            add_object(h, key)
            add_object(h, value)
    add_object(h, f.__code__)


def reached_functions(module=posixpath) -> list:
    """posixpath's functions that realpath reaches, as the module records them."""
    found: list = []

    def name(n: str) -> None:
        value = vars(module).get(n)
        if isinstance(value, types.FunctionType):
            function(value)

    def function(f: types.FunctionType) -> None:
        if any(f is g for g in found):
            return
        found.append(f)
        names(f.__code__)

    def names(code: types.CodeType) -> None:
        for n in code.co_names:
            name(n)
        for c in code.co_consts:
            if isinstance(c, types.CodeType):
                names(c)

    for n in ("path", "realpath", "sep"):
        name(n)
    function(module.realpath)
    return found


def fingerprint(functions: list | None = None) -> int:
    functions = reached_functions() if functions is None else functions
    total = 0
    for f in functions:
        one = Fnv()
        add_function(one, f)
        total += one.value
    h = Fnv()
    h.number(len(functions))
    h.number(total)
    return h.value


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--walk", default="one_loop" if sys.version_info >= (3, 13) else "in_parts")
    args = parser.parse_args()
    version = ".".join(map(str, sys.version_info[:3]))
    print(f"    {{0x{fingerprint():016x}ULL, RealpathWalk::{args.walk}}},  // {version}")


if __name__ == "__main__":
    main()
