"""Sorts the reports of a ThreadSanitizer run into the module's and the
interpreter's own, and those inside other packages.

    python tools/tsan_reports.py LOG_FILE...

A report is inside another package when the access it reports, and the
earlier access it races with (where TSan could restore that stack), are
both made by the code of a compiled library that is neither the
interpreter nor this module: a race between two threads inside that
library, which any caller of it meets (tiktoken's special-token check runs
the `regex` package's search on one compiled pattern from every thread).
Prints each report, the other package's first; exits 1 when any report is
not of that kind, 0 otherwise.
"""

import re
import sys

OWN = ("python3.13t", "libpython3", "text.cpython-")
FRAME = re.compile(r"^\s+#\d+ .*\((?P<lib>[^()+]+)\+0x[0-9a-f]+\)\s*$")


def first_library(stack):
    """The library of the first frame that is not the sanitizer's own, or
    None when the stack could not be restored or names no library."""
    for line in stack:
        if "failed to restore the stack" in line:
            return None
        m = FRAME.match(line)
        if m and "libtsan" not in m["lib"]:
            return m["lib"].rsplit("/", 1)[-1]
        if m is None and re.match(r"^\s+#\d+ ", line) and "libtsan" not in line:
            return ""  # a frame of the interpreter or the module, with a source line
    return None


def reports(text):
    blocks = text.split("==================")
    return [b for b in blocks if "WARNING: ThreadSanitizer" in b]


def elsewhere(block):
    lines = block.splitlines()
    stacks, current = [], None
    for line in lines:
        if re.match(r"^\s+(Previous )?(Write|Read|Atomic)", line, re.IGNORECASE):
            current = []
            stacks.append(current)
        elif current is not None:
            if not line.strip():
                current = None
            else:
                current.append(line)
    if not stacks:
        return False
    libraries = [first_library(s) for s in stacks[:2]]
    if not libraries[0] or any(lib.startswith(OWN) for lib in libraries if lib):
        return False
    # the earlier access, when known, is in the same library
    return all(lib in (None, libraries[0]) for lib in libraries[1:])


def main(paths):
    theirs, ours = [], []
    for path in paths:
        with open(path, errors="replace") as f:
            for block in reports(f.read()):
                (theirs if elsewhere(block) else ours).append(block)
    for block in theirs:
        print("---- inside another package" + block)
    for block in ours:
        print("---- the module's or the interpreter's" + block)
    print(f"tsan reports: {len(ours)} of the module or the interpreter, "
          f"{len(theirs)} inside other packages")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
