#!/bin/sh
# Builds the Debian binary packages with dpkg-buildpackage from a copy of the
# source tree (the work tree stays as it is) and checks them with lintian,
# which must report neither errors nor warnings.
# Usage: scripts/build_deb.sh [output folder]   (default: out/deb)
# The packages, .changes and .buildinfo land in the output folder; the copy
# of the tree is built in <output folder>/src and removed afterwards.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
./scripts/setup.sh

out=${1:-$top/out/deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Results of an earlier build go: the folder then holds this build's only.
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo

pkg=$(sed -n 's/^Source: *//p' debian/control)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)

# The copy always has the same path for one output folder, so that a compiler
# cache finds the objects of an earlier build (the path is part of the flags).
work="$out/src"
rm -rf "$work"
src="$work/$pkg-$version"
mkdir -p "$src"
trap 'rm -rf "$work"' EXIT

# The files git tracks plus new ones it does not ignore; without git, the tree
# less build and output folders.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$top" ls-files -z --cached --others --exclude-standard |
        (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\n" "$f"; done' sh) |
        tar -C "$top" -cf - -T - | tar -C "$src" -xf -
else
    tar -C "$top" --exclude='./build*' --exclude=./out --exclude=./.git -cf - . | tar -C "$src" -xf -
fi

if command -v ccache >/dev/null 2>&1; then
    # debhelper gives the build a HOME of its own: name the usual cache.
    CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
    CMAKE_C_COMPILER_LAUNCHER=ccache
    CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_DIR CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
fi
DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
export DEB_BUILD_OPTIONS

(cd "$src" && dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
    tail -n 60 "$out/build.log" >&2
    echo "build_deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}

arch=$(dpkg --print-architecture)
changes="${pkg}_${version}_${arch}.changes"
files=$(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* [^ ]* [^ ]* //p' "$work/$changes")
for f in $files $changes; do
    mv -f "$work/$f" "$out/"
done

echo "== lintian"
lintian --fail-on error,warning "$out/$changes"
echo "build_deb: packages in $out:"
for f in $files; do
    case "$f" in *.deb) echo "  $f" ;; esac
done
