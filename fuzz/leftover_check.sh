#!/bin/sh
# A fuzz run that ends abruptly leaves nothing behind: runs a job harness
# for a moment, ends it with SIGINT (how a user stops a run), SIGSEGV (how a
# crash ends it: libFuzzer's handler leaves with _Exit) and SIGKILL (a time-out
# of the run's supervisor, nothing runs at all), and checks that neither the
# harness's private folder in /tmp nor the files it keeps in /tmp while a job
# runs are there afterwards, and that the build folder holds nothing new.
#
#   leftover_check.sh <harness binary> <seed corpus> <build folder>
#
# The harness must be fuzz_ticket_job: its jobs keep a ticket file in /tmp
# besides the private folder.
set -u
harness=$1
seeds=$2
build=$3
work=$(mktemp -d /tmp/kvfuzz-leftover-check-XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
ls -A "$build" "$build/fuzz" >"$work/build-before"
# What the harness of process $1 may have left.
leftovers() {
    for f in /tmp/kvfuzz-"$1"-* /tmp/kvfuzz-ticket_job"$1".txt; do
        [ -e "$f" ] && echo "$f"
    done
}
fail=0
for sig in INT SEGV KILL; do
    rm -rf "$work/corpus" "$work/artifacts"
    mkdir "$work/corpus" "$work/artifacts"
    cp "$seeds"/* "$work/corpus/"
    "$harness" -max_total_time=120 -timeout=60 -close_fd_mask=3 -artifact_prefix="$work/artifacts/" \
        "$work/corpus" >"$work/log" 2>&1 &
    pid=$!
    # Until its private folder is there and jobs run (each job writes its
    # ticket file).
    i=0
    while [ $i -lt 600 ] && ! ls -d /tmp/kvfuzz-"$pid"-* >/dev/null 2>&1; do
        sleep 0.1
        i=$((i + 1))
    done
    if ! ls -d /tmp/kvfuzz-"$pid"-* >/dev/null 2>&1; then
        echo "FAIL: the harness (pid $pid) made no private folder /tmp/kvfuzz-$pid-*"
        kill -KILL "$pid"
        wait "$pid"
        fail=1
        continue
    fi
    sleep 2
    kill -"$sig" "$pid"
    wait "$pid"
    status=$?
    # The clean-up runs when the process is gone; give it a moment.
    i=0
    while [ $i -lt 100 ] && [ -n "$(leftovers "$pid")" ]; do
        sleep 0.1
        i=$((i + 1))
    done
    left=$(leftovers "$pid")
    if [ -n "$left" ]; then
        echo "FAIL: SIG$sig (exit status $status) left behind: $left"
        fail=1
    else
        echo "ok: SIG$sig (exit status $status) left nothing in /tmp (after $i tenths of a second)"
    fi
done
ls -A "$build" "$build/fuzz" >"$work/build-after"
if ! cmp -s "$work/build-before" "$work/build-after"; then
    echo "FAIL: new entries in the build folder:"
    diff "$work/build-before" "$work/build-after"
    fail=1
fi
exit $fail
