#!/usr/bin/env bash
# Builds torvek and starts it in this terminal and directory (TORVEK.CFG lives there), on an
# emulated programmer unless TORVEK_COM1 names a real port (see scripts/start.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/deps.sh" build-essential cmake libncurses-dev libgtest-dev
(cd "$repo" && scripts/build.sh >/dev/null)
exec "$repo/scripts/start.sh" "$repo/${TORVEK_BUILD_DIR:-build}" "$@"
