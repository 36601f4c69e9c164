#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (also as an ordinary user), the
# Debian package and its checks, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build-essential cmake libncurses-dev nlohmann-json3-dev libgtest-dev tmux ncurses-term srecord clang libclang-rt-dev \
  lintian mandoc groff-base man-db dpkg-dev bash-completion file pkgconf gettext locales chromium python3 python3-pytest \
  libpq-dev postgresql
scripts/locale.sh
jobs=$(nproc)

scripts/include-graph.sh
scripts/build.sh
(cd build && ctest --output-on-failure -j"$jobs")
scripts/e2e-nonroot.sh build
scripts/package.sh

TORVEK_BUILD_DIR=build-asan scripts/build.sh -DTORVEK_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs")
scripts/fuzz.sh 20
