#!/usr/bin/env bash
# The whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer
# build of the extension.
#
#   PYTHON_EXE=/path/to/python3.X bash tools/sanitize.sh [pytest arguments]
#
# The instrumented module goes into a venv and a build directory of its own
# (.venv/sanitize-<python>, build/sanitize-<python>), so the ordinary venvs
# and builds are never touched.  The run fails when pytest fails or when any
# process of the run -- pytest itself, the interpreters that the tests start
# with subprocess and the children they fork -- wrote a sanitizer report.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

py=${PYTHON_EXE:-python3.10}
py=$(command -v "$py" || echo "$py")
name=$(basename "$py")
venv=$root/.venv/sanitize-$name
build=$root/build/sanitize-$name
vpy=$venv/bin/python
logs=$build/sanitizer-logs

started=$(date +%s)

if [ ! -x "$vpy" ]; then
    "$py" -m venv "$venv"
    "$vpy" -m pip install --quiet --upgrade pip
fi

# The CMake option NORQUILL_SANITIZE adds -fsanitize=address,undefined (with
# -fno-sanitize-recover=undefined, so any UB report aborts the process) and
# -g; install.strip=false keeps that debug information in the installed
# module, so that reports name the module's functions and lines.
echo "== building the sanitized module for $name into $venv"
NORQUILL_SANITIZE=ON "$vpy" -m pip install --quiet \
    --config-settings=build-dir="$build" --config-settings=install.strip=false \
    ".[tokens,test]"

# Make sure the module that the suite will import is the instrumented one.
site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
so=$(ls "$site"/norquill/utils/text.*.so 2>/dev/null | head -1 || true)
if [ -z "$so" ] || ! readelf -d "$so" | grep -q 'libasan'; then
    echo "sanitize: the installed module ($so) is not linked against libasan" >&2
    exit 2
fi

# The interpreter is not built with -fsanitize, so the sanitizer runtimes
# must be loaded before anything else (ASan refuses to start otherwise).
cxx=${CXX:-g++}
asan_rt=$("$cxx" -print-file-name=libasan.so)
ubsan_rt=$("$cxx" -print-file-name=libubsan.so)
for rt in "$asan_rt" "$ubsan_rt"; do
    [ -e "$rt" ] || { echo "sanitize: no sanitizer runtime $rt" >&2; exit 2; }
done

rm -rf "$logs"
mkdir -p "$logs"

# GCC's UBSan runtime takes its log_path from UBSAN_OPTIONS but hands it to
# __sanitizer_set_report_path through the dynamic linker, which binds that
# name to the copy in libasan (loaded first): with both runtimes in one
# process UBSan's own reports always go to stderr, where a test that captures
# a child's output would hide them.  This preloaded constructor calls
# libubsan's own copy, so that UBSan too writes <logs>/ubsan.<pid>.
helper=$build/ubsan-log-path.so
mkdir -p "$build"
cat >"$build/ubsan-log-path.c" <<'EOF_C'
#include <dlfcn.h>
#include <stdlib.h>

__attribute__((constructor)) static void set_ubsan_log_path(void)
{
    const char *path = getenv("NQ_UBSAN_LOG_PATH");
    if (path == NULL || *path == '\0')
        return;
    void *ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (ubsan == NULL)
        return;
    void (*set_path)(const char *) =
        (void (*)(const char *))dlsym(ubsan, "__sanitizer_set_report_path");
    if (set_path != NULL)
        set_path(path);
}
EOF_C
"${CC:-gcc}" -shared -fPIC -O1 -o "$helper" "$build/ubsan-log-path.c" -ldl

# For the self-check of the detection below: an instrumented library with one
# heap overflow and one signed overflow.
canary=$build/canary
cat >"$canary.c" <<'EOF_C'
#include <limits.h>
#include <stdlib.h>

int heap_overflow(int n)
{
    volatile char *p = malloc(n);
    int r = p[n];
    free((void *)p);
    return r;
}

int signed_overflow(int x) { return x + INT_MAX; }
EOF_C
"${CC:-gcc}" -shared -fPIC -g -O0 -fsanitize=address,undefined -fno-sanitize-recover=undefined \
    -o "$canary.so" "$canary.c"

# Every allocation of the interpreter goes straight to malloc, so each Python
# object is an ASan heap block with red zones of its own: a read or write past
# the end of a str's data, a tuple's items or a freed object by the module's
# (instrumented) code is reported, not hidden inside a pymalloc arena.
# _testcapi.set_nomemory works above that allocator, so the allocation-failure
# sweeps run unchanged.
export PYTHONMALLOC=malloc
# detect_leaks=0: CPython 3.10 does not free its interned strings, static
# types' caches and the like at exit, so LeakSanitizer would report thousands
# of the interpreter's own blocks in every process.  The module's leaks are
# what `make leaks` and the allocated-blocks checks of the suite measure.
# log_path: each process writes its reports to a file of its own
# (<logs>/asan.<pid>), children and forked grandchildren included, whatever
# the test does with their stderr.  The exit codes 86 (ASan) and 87 (UBSan)
# make a child killed by a report fail the test that started it.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export NQ_UBSAN_LOG_PATH=$logs/ubsan
# Tells tests/test_scale.py to take terms of 10^5 code points instead of 10^6.
export NORQUILL_SANITIZED_RUN=1
# Instrumented frames are several times larger than plain ones, while the
# interpreter's C recursion limit (3.12 and later) counts calls, not bytes:
# deep recursion through the module would overflow the usual 8 MiB stack
# before RecursionError. The run's processes get 64 MiB.
ulimit -s 65536 2>/dev/null || ulimit -s unlimited 2>/dev/null || true
# Only the interpreters get the runtimes (the tests' child processes inherit
# them); tee, grep and the compilers run as they are.
preload="$asan_rt $ubsan_rt $helper${LD_PRELOAD:+ $LD_PRELOAD}"

# Self-check: each canary runs in a child interpreter and both reports must
# land in the log directory, or a clean run below would prove nothing.
for fn in heap_overflow signed_overflow; do
    LD_PRELOAD=$preload "$vpy" -c "import ctypes; ctypes.CDLL('$canary.so').$fn(8)" 2>/dev/null && {
        echo "sanitize: the canary $fn was not stopped by its sanitizer" >&2; exit 2; }
done
for kind in asan ubsan; do
    if ! ls "$logs/$kind".* >/dev/null 2>&1; then
        echo "sanitize: the canary's $kind report did not reach $logs" >&2
        exit 2
    fi
done
rm -f "$logs"/*

echo "== pytest under ASan + UBSan ($(basename "$asan_rt"), PYTHONMALLOC=$PYTHONMALLOC)"
out=$build/pytest-output.txt
set +e
LD_PRELOAD=$preload "$vpy" -m pytest -p no:cacheprovider "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
set -e

reports=$(find "$logs" -type f | sort)
failed=0
if [ -n "$reports" ]; then
    echo "== sanitizer reports:"
    for f in $reports; do
        echo "---- $f"
        cat "$f"
    done
    failed=1
fi
# A report that reached a stream instead of a log file (a runtime that could
# not open its log, say) still shows in what pytest printed.
if grep -E -q 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$out"; then
    echo "== sanitizer output in the pytest log ($out)"
    grep -E -n 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$out" | head -20
    failed=1
fi

elapsed=$(( $(date +%s) - started ))
echo "== sanitize: pytest exit status $status, $(echo "$reports" | grep -c . || true) sanitizer report file(s), ${elapsed}s"
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    exit 1
fi
