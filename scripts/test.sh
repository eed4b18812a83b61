#!/bin/sh
# Sets the machine up, builds everything and runs every test: the plain build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build, and the threaded
# tests under ThreadSanitizer, and a replay of the fuzz corpora through the
# fuzz harnesses.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=${KV_TEST_JOBS:-2}

# The status-monitor tests install their stand-in library in folders of their
# own under /opt/Vellisar and remove them again; the parent folder is shared by
# tests running in parallel, so it is removed here, once, if this run made it
# and it is empty.
if [ ! -e /opt/Vellisar ]; then
    trap 'rmdir /opt/Vellisar 2>/dev/null || true' EXIT
fi

echo "== plain build"
./scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== address + undefined behaviour sanitizers"
./scripts/build.sh build-asan -DKV_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE slow

echo "== thread sanitizer (threaded tests)"
./scripts/build.sh build-tsan -DKV_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads -LE slow

echo "== fuzz corpora replayed through the fuzz harnesses (clang, libFuzzer, ASan + UBSan)"
./scripts/build.sh build-fuzz -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz

echo "== all tests passed"
