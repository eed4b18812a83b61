#!/bin/sh
# The SIGTERM campaign, on demand (not part of the tests): the filter is
# cancelled at random moments of several kinds of job, RUNS times (default
# 200), four at a time; every cancelled job must end with exit status 0, a
# trailer after whole page blocks (the first pages of the same job run to its
# end), no spool file and no thread left. Prints the figures. Each run takes
# the filter's 5-second cancel pause, so 200 runs take about five minutes.
#   scripts/cancel_campaign.sh [RUNS] [SEED]     (KV_BUILD_DIR: build folder, default build)
set -eu
cd "$(dirname "$0")/.."
build=${KV_BUILD_DIR:-build}
./scripts/build.sh "$build" >/dev/null
export KV_CANCEL_CAMPAIGN="${1:-200}" KV_CANCEL_SEED="${2:-12345}"
exec "$build/tests/e2e_cancel_threads_test" --gtest_filter='*RandomMomentsCampaign*'
