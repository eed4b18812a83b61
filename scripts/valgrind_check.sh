#!/bin/bash
# Runs one representative job through the filter under valgrind's memcheck:
# the shipped three-page sample, rendered by CUPS's own filter chain, printed
# in duplex (so the spool file, the sheet order and the blank back side are
# used). Not part of the test suite: it takes minutes.
#
# Usage: scripts/valgrind_check.sh [OPTION=VALUE ...]   (default sides=two-sided-long-edge)
# Environment: KV_BUILD_DIR another build folder (default build).
# The report lands in out/valgrind/; the script fails when memcheck finds an
# invalid access, a use of undefined memory, or a leak of the filter's own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

command -v valgrind > /dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
build=${KV_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
[ -x "$build/rastertopwg2" ] || ./scripts/build.sh "$build"
# The PPD the build generates from its template and the paper table.
ppd=$build/ppd/kestrel-kv-m600.ppd
[ -f "$ppd" ] || ninja -C "$build" kv_ppds

out=$root/out/valgrind
rm -rf "$out"
mkdir -p "$out"
opts=("$@")
[ ${#opts[@]} -gt 0 ] || opts=(sides=two-sided-long-edge)
cupsfilter_opts=()
for o in "${opts[@]}"; do cupsfilter_opts+=(-o "$o"); done

ps2pdf -sPAPERSIZE=a4 samples/sample.ps "$out/sample.pdf"
cupsfilter -p "$ppd" -m application/vnd.cups-raster "${cupsfilter_opts[@]}" \
    "$out/sample.pdf" > "$out/sample.ras" 2> "$out/cupsfilter.log"

# Leaks inside libcups' own PPD cache are not the filter's: the suppression
# file names the same one the sanitizer runs leave out.
rc=0
env PPD="$ppd" RASTERTOPWG2_SETTINGS="$root/config/settings.conf" CUPS_SERVER="$out/no-scheduler.sock" \
    bash -c 'exec -a "$0" "$@"' kv-valgrind \
    valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --error-exitcode=99 \
    --suppressions="$root/tests/support/libcups-leaks.valgrind.supp" \
    --log-file="$out/memcheck.txt" \
    "$build/rastertopwg2" 1 "${USER:-user}" sample.pdf 1 "${opts[*]}" "$out/sample.ras" \
    > "$out/sample.prn" 2> "$out/filter.log" || rc=$?
"$build/tools/kvgdi-inspect" --settings config/settings.conf "$out/sample.prn" > "$out/inspect.txt" 2>&1 || true
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|total heap usage" \
    "$out/memcheck.txt" || true
if [ "$rc" -ne 0 ]; then
    echo "memcheck found errors (exit $rc); see $out/memcheck.txt" >&2
    exit 1
fi
echo "memcheck clean; report in $out/memcheck.txt"
