#!/bin/sh
# Configures and builds the project in build/ (or $1) with extra CMake options
# from the remaining arguments. Usage: scripts/build.sh [dir] [cmake options]
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build}
[ $# -gt 0 ] && shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
