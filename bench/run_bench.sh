#!/bin/sh
# Builds the filter and the pipeline benchmark in an optimised build folder
# (build-bench/, or $KV_BENCH_BUILD_DIR) and runs the benchmark. Arguments go
# to the benchmark, e.g. bench/run_bench.sh --repeat 5 --only plain,quality
set -eu
cd "$(dirname "$0")/.."
root=$PWD
build=${KV_BENCH_BUILD_DIR:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j "${KV_BENCH_JOBS:-2}" rastertopwg2 pipeline_bench
exec "$build/bench/pipeline_bench" "$@"
