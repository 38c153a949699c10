#!/usr/bin/env bash
# The thread tests and the stress tests against a ThreadSanitizer build of
# the extension, on the free-threaded 3.13 built with TSan
# (tools/interpreters.sh ft-tsan).
#
#   bash tools/tsan.sh [pytest arguments]
#
# The instrumented module goes into a venv and a build folder of its own
# (.venv/tsan-python3.13t, build/tsan), so the ordinary ones are never
# touched. Only CPython's own suppressions are used, for races inside the
# interpreter: every other report fails the run, whichever process of the
# run wrote it (pytest, the interpreters the tests start and their forks).
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

bash tools/interpreters.sh ft-tsan
py=$(bash tools/interpreters.sh path-ft-tsan)
suppressions=$(bash tools/interpreters.sh path-tsan-suppressions)
[ -f "$suppressions" ] || { echo "tsan: no suppressions file at $suppressions" >&2; exit 2; }

venv=$root/.venv/tsan-python3.13t
build=$root/build/tsan
vpy=$venv/bin/python
logs=$build/tsan-logs
started=$(date +%s)

if [ ! -x "$vpy" ]; then
    TSAN_OPTIONS="suppressions=$suppressions:exitcode=0:report_bugs=0" "$py" -m venv "$venv"
    TSAN_OPTIONS="suppressions=$suppressions:exitcode=0:report_bugs=0" \
        "$vpy" -m pip install --quiet --upgrade pip
fi

echo "== building the TSan module into $venv"
# pip and the build run on the instrumented interpreter too: its own races
# are suppressed, and no report of theirs may fail the install.
TSAN_OPTIONS="suppressions=$suppressions:exitcode=0:report_bugs=0" NORQUILL_TSAN=ON "$vpy" -m pip install --quiet \
    --config-settings=build-dir="$build" --config-settings=install.strip=false \
    -c tests/free-threaded-constraints.txt ".[tokens,test]"

site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
so=$(ls "$site"/norquill/utils/text.*.so 2>/dev/null | head -1 || true)
if [ -z "$so" ] || ! readelf -d "$so" | grep -q 'libtsan'; then
    echo "tsan: the installed module ($so) is not linked against libtsan" >&2
    exit 2
fi

rm -rf "$logs"
mkdir -p "$logs"
# halt_on_error=0: a run goes on after a report, so that one run shows them
# all; exitcode=66 makes a process with a report fail all the same.
export TSAN_OPTIONS="suppressions=$suppressions:halt_on_error=0:exitcode=66:second_deadlock_stack=1:log_path=$logs/tsan"

# Self-check: a race TSan must see, in a child interpreter, or a clean run
# below would prove nothing.
canary=$build/canary
cat > "$canary.c" << 'EOF_C'
#include <pthread.h>

static int shared;
static void *bump(void *arg) { (void)arg; for (int i = 0; i < 100000; ++i) shared++; return 0; }

int race(void)
{
    pthread_t a, b;
    pthread_create(&a, 0, bump, 0);
    pthread_create(&b, 0, bump, 0);
    pthread_join(a, 0);
    pthread_join(b, 0);
    return shared;
}
EOF_C
"${CC:-gcc}" -shared -fPIC -g -O1 -fsanitize=thread -o "$canary.so" "$canary.c" -lpthread
"$vpy" -c "import ctypes; ctypes.CDLL('$canary.so').race()" 2> /dev/null || true
if ! ls "$logs"/tsan.* > /dev/null 2>&1; then
    echo "tsan: the canary's race did not reach $logs" >&2
    exit 2
fi
rm -f "$logs"/*

# What runs: the tests that start threads (their files' names say so),
# unless arguments say otherwise. Every report fails the run, with one
# exception: the token counter's stress tests make tiktoken count from many
# threads at once, and tiktoken runs the `regex` package's search on one
# compiled pattern from all of them, which races inside that package's own
# code. Those tests run apart, in a process of their own, and
# tools/tsan_reports.py lists such races (both accesses inside a compiled
# library that is neither the interpreter nor this module) without failing
# the run; any other report there fails it as well.
apart=tests/test_free_threading_tokens.py
if [ $# -eq 0 ]; then
    set -- $(ls tests/test_threads*.py tests/test_free_threading*.py | grep -v "^$apart\$")
    run_apart=1
else
    run_apart=0
fi
echo "== pytest under ThreadSanitizer: $*"
out=$build/pytest-output.txt
set +e
"$vpy" -m pytest -p no:cacheprovider "$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
set -e

reports=$(find "$logs" -type f | sort)
failed=0
if [ -n "$reports" ]; then
    echo "== ThreadSanitizer reports:"
    for f in $reports; do
        echo "---- $f"
        cat "$f"
    done
    failed=1
fi
if grep -q 'WARNING: ThreadSanitizer' "$out"; then
    echo "== ThreadSanitizer output in the pytest log ($out)"
    grep -n 'WARNING: ThreadSanitizer' "$out" | head -20
    failed=1
fi

apart_status=0
if [ "$run_apart" = 1 ]; then
    apart_logs=$build/tsan-logs-apart
    rm -rf "$apart_logs" && mkdir -p "$apart_logs"
    echo "== pytest under ThreadSanitizer, in a process of its own: $apart"
    set +e
    TSAN_OPTIONS="suppressions=$suppressions:halt_on_error=0:exitcode=0:second_deadlock_stack=1:log_path=$apart_logs/tsan" \
        "$vpy" -m pytest -p no:cacheprovider "$apart" 2>&1 | tee "$build/pytest-output-apart.txt"
    apart_status=${PIPESTATUS[0]}
    set -e
    if [ -n "$(find "$apart_logs" -type f)" ]; then
        "$vpy" tools/tsan_reports.py "$apart_logs"/* || failed=1
    else
        echo "tsan reports: 0 of the module or the interpreter, 0 inside other packages"
    fi
fi

elapsed=$(( $(date +%s) - started ))
echo "== tsan: pytest exit status $status (apart: $apart_status), $(echo "$reports" | grep -c . || true) report file(s), ${elapsed}s"
if [ "$status" -ne 0 ] || [ "$apart_status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    exit 1
fi
