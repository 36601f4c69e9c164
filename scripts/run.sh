#!/usr/bin/env bash
# Builds torvek and torvek-sim (nothing else) and starts torvek in this terminal and
# directory (TORVEK.CFG lives there), on an emulated programmer unless TORVEK_COM1 names a
# real port (see scripts/start.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEK_BUILD_DIR:-build}
[[ $build == /* ]] || build=$repo/$build
echo "run.sh: checking the packages the build needs (build-essential cmake libncurses-dev nlohmann-json3-dev gettext libpq-dev)"
"$repo/scripts/deps.sh" build-essential cmake libncurses-dev nlohmann-json3-dev gettext libpq-dev

# A build directory the test command made keeps its tests; a new one is made without them,
# so GTest is not needed. scripts/build.sh turns them on again.
tests=()
[ -f "$build/CMakeCache.txt" ] || tests=(-DTORVEK_TESTS=OFF)
echo "run.sh: configuring the build in $build"
if ! log=$(cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
echo "run.sh: building torvek and torvek-sim in $build"
cmake --build "$build" -j"$(nproc)" --target torvek torvek-sim
echo "run.sh: starting torvek"
exec "$repo/scripts/start.sh" "$build" "$@"
