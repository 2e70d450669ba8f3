#!/usr/bin/env bash
# Runs every fuzz program of a fuzz build for a set time, some at once, and prints one summary
# line per program. Fails when any program found an input that breaks a check or crashes.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [JOBS]
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=$2
jobs=${3:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
runs="$build/fuzz-runs"
mkdir -p "$runs"

run_one() {
    local prog=$1 seconds=$2 here=$3 runs=$4
    local name=${prog##*/fuzz_}
    local dir="$runs/$name"
    mkdir -p "$dir/corpus" "$dir/crashes"
    local dict=()
    [ -f "$here/dict/$name.dict" ] && dict=(-dict="$here/dict/$name.dict")
    # New inputs go to the build folder; the committed seeds are only read.
    local rc=0
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$prog" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
        "${dict[@]}" -artifact_prefix="$dir/crashes/" "$dir/corpus" "$here/corpus/$name" \
        >"$dir/log" 2>&1 || rc=$?
    local runs_done cov ft
    runs_done=$(grep -a 'stat::number_of_executed_units' "$dir/log" | awk '{print $2}' | tail -1)
    cov=$(grep -a -o 'cov: [0-9]*' "$dir/log" | tail -1 | awk '{print $2}')
    ft=$(grep -a -o 'ft: [0-9]*' "$dir/log" | tail -1 | awk '{print $2}')
    if [ "$rc" -eq 0 ]; then
        printf 'fuzz %-18s ok     %9s runs  cov %5s  ft %6s\n' "$name" "${runs_done:-?}" \
            "${cov:-?}" "${ft:-?}"
    else
        printf 'fuzz %-18s FAILED %9s runs  cov %5s  ft %6s  (exit %s, log %s)\n' "$name" \
            "${runs_done:-?}" "${cov:-?}" "${ft:-?}" "$rc" "$dir/log"
        grep -a -E 'check failed|ERROR: |SUMMARY|Test unit written' -A1 "$dir/log" | head -20 |
            sed 's/^/    /'
        return 1
    fi
}
export -f run_one

programs=$(find "$build" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ -z "$programs" ]; then
    echo "no fuzz programs under $build" >&2
    exit 1
fi
status=0
printf '%s\n' $programs |
    xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$here" "$runs" || status=1
exit $status
