#!/bin/sh
# Installs everything the filter and the printer application need to build,
# run and be tested on a Debian 12 machine. Safe to run any number of times.
set -eu

PKGS="build-essential cmake ninja-build pkg-config \
libcups2-dev libcupsimage2-dev libjbig-dev \
libgtest-dev googletest libbenchmark-dev \
ghostscript cups cups-client cups-filters cups-ppdc jbigkit-bin openssl libssl-dev \
netpbm poppler-utils \
debhelper dpkg-dev fakeroot lintian adduser \
clang-14 libclang-rt-14-dev \
libpappl-dev cups-ipp-utils chromium"

missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # The tests start a private scheduler of their own; a system cupsd, if
    # the package scripts start one, is not used.
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
