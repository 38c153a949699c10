#!/usr/bin/env bash
# Compiles every source of the module for syntax and warnings only
# (-fsyntax-only -Werror), against the headers of one interpreter, with
# extra definitions: `Py_GIL_DISABLED=1` checks the free-threaded build of a
# version that has no free-threaded interpreter here.
#
#   bash tools/syntax_check.sh python3.14 -DPy_GIL_DISABLED=1
set -euo pipefail
cd "$(dirname "$0")/.."
python=$1
shift
include=$("$python" -c 'import sysconfig; print(sysconfig.get_path("include"))')
cxx=${CXX:-g++}
failed=0
for source in $(find src -name '*.cpp' | sort); do
    "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -fno-exceptions -fno-rtti \
        -isystem "$include" -Isrc/norquill/utils "$@" "$source" || failed=1
done
[ $failed = 0 ] && echo "syntax check: every source compiles against $python's headers with $*"
exit $failed
