#!/usr/bin/env bash
# tools/smoke.py under valgrind memcheck, child interpreter included.
#
#   VPY=.venv/python3.10/bin/python bash tools/valgrind.sh
#
# SMOKE_ROUNDS (default 5) sets the number of rounds of the smoke run; the
# long inputs and the tokenizer loads happen in the first.  The run fails
# when the smoke run reports an unexpected outcome or when memcheck reports
# any error in any process; the errors whose stacks (or the origin stacks of
# uninitialised values) go through the module are listed on their own.
#
# No suppressions: with PYTHONMALLOC=malloc the interpreter, re, unicodedata
# and tiktoken run clean under memcheck, so every report is worth reading.
# A fault of the module also often shows in the interpreter's code only (it
# reads a freed object, or a value the module left uninitialised), which is
# why an error without the module on its stack fails the run as well.
set -euo pipefail

vpy=${VPY:-.venv/python3.10/bin/python}
case $vpy in
    /*) ;;
    */*) vpy=$PWD/$vpy ;;
esac
cd "$(dirname "$0")/.."
root=$PWD
rounds=${SMOKE_ROUNDS:-5}

command -v valgrind >/dev/null || { echo "valgrind: not installed (apt-get install valgrind)" >&2; exit 2; }
[ -x "$vpy" ] || { echo "valgrind: no interpreter $vpy (make install-test)" >&2; exit 2; }

site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
so=$(ls "$site"/norquill/utils/text.*.so 2>/dev/null | head -1 || true)
[ -n "$so" ] || { echo "valgrind: norquill.utils.text is not installed for $vpy" >&2; exit 2; }
if readelf -d "$so" | grep -q libasan; then
    echo "valgrind: $so is a sanitizer build; valgrind needs the plain one" >&2
    exit 2
fi

logs=$root/build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"

started=$(date +%s)
echo "== $so"
echo "== smoke run ($rounds rounds) under valgrind memcheck; logs in $logs"
# Every allocation of the interpreter goes straight to malloc, so memcheck
# sees each Python object as a heap block of its own (no pymalloc arenas, no
# reads of arena headers that look uninitialised to it).
export PYTHONMALLOC=malloc
set +e
valgrind --tool=memcheck --error-exitcode=99 --trace-children=yes \
    --track-origins=yes --num-callers=40 --leak-check=no \
    --log-file="$logs/memcheck.%p.log" \
    "$vpy" tools/smoke.py --rounds "$rounds"
status=$?
set -e

elapsed=$(( $(date +%s) - started ))
total=0
processes=0
for log in "$logs"/memcheck.*.log; do
    processes=$((processes + 1))
    n=$(sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
    if [ -z "$n" ]; then
        echo "valgrind: $log has no ERROR SUMMARY (the process did not end normally)" >&2
        n=1
    fi
    echo "   $(basename "$log"): ERROR SUMMARY $n"
    total=$((total + n))
done

failed=0
if [ "$processes" -lt 2 ]; then
    echo "valgrind: expected the smoke run and its child under memcheck, found $processes log(s)" >&2
    failed=1
fi
if [ "$total" -ne 0 ]; then
    # Each report is a run of "==pid== " lines that ends at an empty one.
    module_reports=$(awk '/^==[0-9]+== (Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination|Argument .* fishy|Jump to the invalid|Process terminating)/ {block = ""; on = 1}
         on {block = block $0 "\n"}
         on && /^==[0-9]+== $/ {
             if (block ~ /text\.cpython|norquill|(text|binding|normalise|tokens|paths)\.cpp/) printf "%s", block
             on = 0
         }' \
        "$logs"/memcheck.*.log)
    echo "== $(grep -c -E '^==[0-9]+== [A-Z]' <<<"$module_reports" || true) report(s) go through the module:"
    printf '%s\n' "$module_reports"
    echo "== every report: $logs"
    failed=1
fi

echo "== valgrind: smoke exit status $status, ERROR SUMMARY $total errors over $processes processes, ${elapsed}s"
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    exit 1
fi
