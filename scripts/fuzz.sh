#!/bin/sh
# Builds the fuzz harnesses (clang 14, libFuzzer, address + undefined
# behaviour sanitizers) in build-fuzz/ and runs them.
#
#   scripts/fuzz.sh <harness|all> <seconds>   fuzz each for that long
#   scripts/fuzz.sh replay                     run every corpus once
#
# Harnesses: raster ppd ticket stream settings args monitor scheduler env
# ticket_job.
#
# A run starts from the corpus in fuzz/corpus/<harness> and keeps what it
# finds new in build-fuzz/corpus-new/<harness> (merge the interesting inputs
# into fuzz/corpus with -merge=1 when they add coverage). A crash leaves its
# input in build-fuzz/findings/ and the fuzzing goes on; the script ends with
# a non-zero status when there are findings.
# Runs are niced; the filter's log lines are not shown (-close_fd_mask=3).
set -eu
cd "$(dirname "$0")/.."
what=${1:-}
seconds=${2:-60}
dir=${KV_FUZZ_BUILD_DIR:-build-fuzz}
harnesses="raster ppd ticket stream settings args monitor scheduler env ticket_job"

case "$what" in
raster | ppd | ticket | stream | settings | args | monitor | scheduler | env | ticket_job) list=$what ;;
all) list=$harnesses ;;
replay) list= ;;
*)
    echo "usage: $0 <raster|ppd|ticket|stream|settings|args|monitor|scheduler|env|ticket_job|all> <seconds> | $0 replay" >&2
    exit 2
    ;;
esac

./scripts/setup.sh
./scripts/build.sh "$dir" -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 ${KV_FUZZ_CMAKE_ARGS:-}

if [ "$what" = replay ]; then
    ctest --test-dir "$dir" -L fuzz --output-on-failure
    exit 0
fi

# libcups' own PPD leaks (fuzz/lsan.supp) are only recognised with full
# stacks. libcups allocates a line of the raster's cupsBytesPerLine (up to
# 4 GB) before the filter sees the header: allocations beyond 2 GB (more
# than any page of the filter) fail, as they may on a real system, instead
# of costing seconds each under the sanitizer.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0:allocator_may_return_null=1:max_allocation_size_mb=2048
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
mkdir -p "$dir/findings"
# Why a job harness stopped (thread, descriptor or spool file left behind,
# malformed printer stream): libFuzzer keeps only the input.
export KV_FUZZ_FINDINGS_LOG="$PWD/$dir/findings/reasons.log"
found=0
for h in $list; do
    mkdir -p "$dir/corpus-new/$h"
    echo "== fuzz_$h for $seconds s ($(date -u '+%F %T') UTC)"
    # One worker process at a time (-fork=1) that is restarted after a
    # crash, so that a finding does not end the run.
    nice -n 19 "$dir/fuzz/fuzz_$h" -fork=1 -ignore_crashes=1 -max_total_time="$seconds" -close_fd_mask=3 \
        -rss_limit_mb=4096 -malloc_limit_mb=4096 -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$dir/findings/$h-" "$dir/corpus-new/$h" "fuzz/corpus/$h" || true
    echo "== fuzz_$h done ($(date -u '+%F %T') UTC)"
    if ls "$dir/findings/$h-"* >/dev/null 2>&1; then
        [ -f "$dir/findings/reasons.log" ] && cat "$dir/findings/reasons.log"
        echo "== findings of fuzz_$h:"
        ls -l "$dir/findings/$h-"*
        found=1
    fi
done
exit $found
