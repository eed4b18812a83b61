#!/bin/sh
# Builds the filter and the pipeline benchmark in an optimised build folder
# (build-bench/, or $KV_BENCH_BUILD_DIR) and runs the benchmark. Arguments go
# to the benchmark, e.g. bench/run_bench.sh --repeat 5 --only plain,quality
#
# With --targets the benchmark prints the overlap figures; the peer driver it
# compares with (Debian's printer-driver-splix, a driver of another printer
# family, used for the benchmark only) is installed here when missing, and
# its PPD for a JBIG model in gray (CLP-300) is compiled with ppdc from the
# driver's .drv file.
set -eu
cd "$(dirname "$0")/.."
root=$PWD
build=${KV_BENCH_BUILD_DIR:-build-bench}
case $build in /*) ;; *) build=$root/$build ;; esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j "${KV_BENCH_JOBS:-2}" rastertopwg2 pipeline_bench

peer=""
for arg in "$@"; do
    [ "$arg" = "--targets" ] || continue
    splix=/usr/lib/cups/filter/rastertoqpdl
    drv=/usr/share/cups/drv/splix-samsung.drv
    if [ ! -x "$splix" ] || [ ! -f "$drv" ] || ! command -v ppdc >/dev/null 2>&1; then
        echo "installing the peer driver printer-driver-splix and ppdc (cups-ppdc) for the benchmark" >&2
        apt-get install -y --no-install-recommends printer-driver-splix cups-ppdc >/dev/null
    fi
    ppddir=$build/peer-ppd
    mkdir -p "$ppddir"
    [ -f "$ppddir/clp300.ppd" ] || ppdc -d "$ppddir" "$drv" >/dev/null 2>&1
    peer="--splix $splix --splix-ppd $ppddir/clp300.ppd"
done
# shellcheck disable=SC2086
exec "$build/bench/pipeline_bench" $peer "$@"
