#!/usr/bin/env bash
# Configures and builds everything, tests included, into build/ (or $TORVEK_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TORVEK_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEK_TESTS=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
