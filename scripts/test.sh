#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build-essential cmake libncurses-dev libgtest-dev tmux srecord clang
scripts/build.sh
scripts/fuzz.sh 20
cd "${TORVEK_BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)"
