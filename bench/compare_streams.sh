#!/bin/bash
# Runs two builds of the filter on the same jobs and compares what they write:
# the printer stream byte for byte (the job header's job name and time of
# day masked) and the filter protocol lines on standard error (DEBUG lines
# left out). Meant for changes that must not change the output, e.g. a
# reshaping of the code.
#
#   bench/compare_streams.sh REFERENCE_FILTER [NEW_FILTER]
#
# NEW_FILTER defaults to build/rastertopwg2. The jobs: the shipped sample
# document rendered by CUPS's filter chain with each row of option sets below
# on both PPDs as the build generates them (the ppd/ folder of NEW_FILTER's
# build, or $KV_COMPARE_PPD_DIR), and on copies of them whose installable
# options are switched on (checksum, encryption, accounting, 1200 dpi engine,
# fine modes). Rasters are kept in $KV_COMPARE_DIR (default out/compare) and made
# again only when missing. Exit status 1 when any job differs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ref=$1
new=${2:-build/rastertopwg2}
case $ref in /*) ;; *) ref=$root/$ref ;; esac
case $new in /*) ;; *) new=$root/$new ;; esac
out=${KV_COMPARE_DIR:-out/compare}
case $out in /*) ;; *) out=$root/$out ;; esac
mkdir -p "$out/ppd" "$out/raster" "$out/run"
# The PPDs are generated at build time (ninja kv_ppds): take those of the new
# filter's build.
ppds=${KV_COMPARE_PPD_DIR:-$(dirname "$new")/ppd}
case $ppds in /*) ;; *) ppds=$root/$ppds ;; esac
for model in kestrel-kv-m600 kestrel-kv-t3200; do
    [ -f "$ppds/$model.ppd" ] || { echo "no $ppds/$model.ppd: build the PPDs (ninja -C BUILD kv_ppds) or set KV_COMPARE_PPD_DIR" >&2; exit 2; }
done

[ -f "$out/sample.pdf" ] || ps2pdf -sPAPERSIZE=a4 samples/sample.ps "$out/sample.pdf"

# PPD variants: as shipped, and with every installable option switched on.
make_ppds() {
    local base name
    for base in "$ppds/kestrel-kv-m600.ppd" "$ppds/kestrel-kv-t3200.ppd"; do
        name=$(basename "$base" .ppd)
        cp "$base" "$out/ppd/$name.ppd"
        sed -e 's/^\*DefaultPageChecksum: False/*DefaultPageChecksum: True/' \
            -e 's/^\*DefaultEngine1200dpi: False/*DefaultEngine1200dpi: True/' \
            -e 's/^\*DefaultFineMode: None/*DefaultFineMode: Smoothing/' \
            "$base" > "$out/ppd/$name-checksum.ppd"
        sed -e 's/^\*DefaultFineMode: None/*DefaultFineMode: TwoBit/' \
            -e 's/^\*DefaultAccountingSupport: False/*DefaultAccountingSupport: True/' \
            "$base" > "$out/ppd/$name-twobit.ppd"
        sed -e 's/^\*DefaultPageEncryption: False/*DefaultPageEncryption: True/' \
            "$base" > "$out/ppd/$name-encrypted.ppd"
    done
}
make_ppds

# Option sets, one job each (CUPS options as the scheduler passes them).
option_sets=(
    ""
    "sides=two-sided-long-edge"
    "sides=two-sided-short-edge Collate=True copies=2"
    "copies=3"
    "Density=6 TonerSave=True"
    "Density=1 EdgeEnhance=True"
    "Resolution=1200dpi"
    "OutputMode=Fine"
    "PageSize=Letter MediaType=Thick InputSlot=Manual"
    "PageSize=A5 MirrorImage=True NegativeImage=True"
    "ZeroEdge=True PageScale=50"
    "ColorModel=RedBlack RedMargin=16"
    "ColorModel=Gray"
)

settings=$root/config/settings.conf
jobs=0
diffs=0
for ppd in "$out"/ppd/*.ppd; do
    pname=$(basename "$ppd" .ppd)
    for i in "${!option_sets[@]}"; do
        opts=${option_sets[$i]}
        ras=$out/raster/$pname-$i.ras
        if [ ! -s "$ras" ]; then
            cf=()
            for o in $opts; do cf+=(-o "$o"); done
            cupsfilter -p "$ppd" -m application/vnd.cups-raster "${cf[@]}" "$out/sample.pdf" \
                > "$ras" 2> /dev/null || { rm -f "$ras"; continue; }
        fi
        for which in ref new; do
            bin=$ref
            [ "$which" = new ] && bin=$new
            env -i PATH=/usr/bin:/bin PPD="$ppd" RASTERTOPWG2_SETTINGS="$settings" \
                CUPS_SERVER="$out/run/no-scheduler.sock" \
                bash -c 'exec -a "$0" "$@"' "kv-compare" "$bin" \
                7 user "sample.pdf" 1 "$opts" "$ras" \
                > "$out/run/$which.prn" 2> "$out/run/$which.err" || true
            perl -0777 -pe 's/\@PJL JOB NAME="\d+"/\@PJL JOB NAME="-"/; s/\@PJL COMMENT \d{4}\/\d\d\/\d\d\r\n/\@PJL COMMENT date\r\n/; s/\@PJL COMMENT \d\d:\d\d:\d\d:00\r\n/\@PJL COMMENT time\r\n/' \
                "$out/run/$which.prn" > "$out/run/$which.masked"
            grep -v '^DEBUG' "$out/run/$which.err" > "$out/run/$which.protocol" || true
        done
        jobs=$((jobs + 1))
        if ! cmp -s "$out/run/ref.masked" "$out/run/new.masked" ||
            ! cmp -s "$out/run/ref.protocol" "$out/run/new.protocol"; then
            diffs=$((diffs + 1))
            echo "DIFFERENT: $pname [$opts]"
            cp "$out/run/ref.masked" "$out/run/$pname-$i.ref.prn"
            cp "$out/run/new.masked" "$out/run/$pname-$i.new.prn"
        fi
    done
done
echo "$jobs jobs, $diffs different"
[ "$diffs" -eq 0 ]
