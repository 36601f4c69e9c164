#!/usr/bin/env bash
# Builds and starts torvek in this terminal, in the current directory (TORVEK.CFG and a
# file named on the command line are looked up there).
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
scripts/deps.sh build-essential cmake libncurses-dev libgtest-dev
scripts/build.sh >/dev/null
bin=$PWD/${TORVEK_BUILD_DIR:-build}/torvek
cd "$here"
exec "$bin" "$@"
