#!/usr/bin/env bash
# Builds and starts torvek in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build-essential cmake libncurses-dev libgtest-dev
scripts/build.sh >/dev/null
exec build/torvek "$@"
