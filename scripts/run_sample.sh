#!/bin/bash
# Prints the shipped sample document through the driver the way CUPS does and
# leaves the printer stream and one PNG per page in out/sample/:
#
#   1. samples/sample.ps becomes a PDF (ps2pdf), as an application sends it;
#   2. CUPS's own filter chain (cupsfilter with the shipped PPD) renders the
#      PDF to CUPS raster, filling the raster header from the PPD's options;
#   3. the filter runs on that raster exactly as the scheduler runs it: queue
#      name as argv[0], job id, user, title, copies, options and the file, the
#      PPD named by the environment;
#   4. kvgdi-inspect decodes the printer stream back to one image per page,
#      and pnmtopng turns each into a PNG.
#
# Usage: scripts/run_sample.sh [OPTION=VALUE ...]
#   e.g. scripts/run_sample.sh sides=two-sided-long-edge Density=6 TonerSave=True
# Environment: KV_SAMPLE_PPD picks another PPD (default the build's generated
# <build>/ppd/kestrel-kv-m600.ppd); KV_BUILD_DIR another build folder (default
# build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/setup.sh
build=${KV_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
# Only what the sample needs: the filter, the inspector and the PPDs, not the
# tests.
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" rastertopwg2 kvgdi-inspect kv_ppds

ppd=${KV_SAMPLE_PPD:-$build/ppd/kestrel-kv-m600.ppd}
case $ppd in /*) ;; *) ppd=$root/$ppd ;; esac
out=$root/out/sample
queue=kv-sample
rm -rf "$out"
mkdir -p "$out"

cupsfilter_opts=()
for o in "$@"; do cupsfilter_opts+=(-o "$o"); done
job_options="$*"

echo "== 1. PostScript to PDF"
ps2pdf -sPAPERSIZE=a4 samples/sample.ps "$out/sample.pdf"

echo "== 2. PDF to CUPS raster through CUPS's filter chain ($(basename "$ppd"))"
if ! cupsfilter -p "$ppd" -m application/vnd.cups-raster "${cupsfilter_opts[@]}" \
        "$out/sample.pdf" > "$out/sample.ras" 2> "$out/cupsfilter.log"; then
    echo "cupsfilter failed; see $out/cupsfilter.log" >&2
    exit 1
fi

echo "== 3. CUPS raster to the printer stream (rastertopwg2)"
# The scheduler's environment: the queue's PPD and the settings file. The
# scheduler address points nowhere, so the run does not depend on (or touch)
# the queues of a scheduler that may run on this machine.
rc=0
env PPD="$ppd" RASTERTOPWG2_SETTINGS="$root/config/settings.conf" \
    CUPS_SERVER="$out/no-scheduler.sock" \
    bash -c 'exec -a "$0" "$@"' "$queue" "$build/rastertopwg2" \
    1 "${USER:-user}" "sample.pdf" 1 "$job_options" "$out/sample.ras" \
    > "$out/sample.prn" 2> "$out/filter.log" || rc=$?
if [ "$rc" -ne 0 ]; then
    echo "the filter exited with $rc; see $out/filter.log" >&2
    exit 1
fi

echo "== 4. Decoding the printer stream"
if ! "$build/tools/kvgdi-inspect" --settings config/settings.conf --out-dir "$out" "$out/sample.prn" \
        > "$out/inspect.txt" 2>&1; then
    echo "the printer stream did not decode; see $out/inspect.txt" >&2
    exit 1
fi
shopt -s nullglob
pages=0
for img in "$out"/page-*.pbm "$out"/page-*.pgm; do
    pnmtopng "$img" > "${img%.*}.png" 2>/dev/null
    rm -f "$img"
    pages=$((pages + 1))
done
rm -f "$out/sample.ras" "$out/no-scheduler.sock"

echo
echo "Printer stream:   $out/sample.prn ($(stat -c %s "$out/sample.prn") bytes, $pages page images)"
echo "Pages:            $(cd "$out" && ls page-*.png | tr '\n' ' ')"
echo "Stream contents:  $out/inspect.txt"
echo "Filter log:       $out/filter.log"
