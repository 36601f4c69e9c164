#!/usr/bin/env bash
# Builds torvek and starts it in this terminal. Without TORVEK_COM1, COM1 is an emulated
# programmer (torvek-sim, a Z86E08 whose chip image persists in $TORVEK_SIM_DIR, by default
# ~/.torvek-sim). Settings (TORVEK.CFG) live in the directory you start it from.
set -euo pipefail
here=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/deps.sh" build-essential cmake libncurses-dev libgtest-dev
(cd "$repo" && scripts/build.sh >/dev/null)
build="$repo/${TORVEK_BUILD_DIR:-build}"
cd "$here"

if [ -n "${TORVEK_COM1:-}" ]; then
  exec "$build/torvek" "$@"
fi

sim_dir=${TORVEK_SIM_DIR:-$HOME/.torvek-sim}
mkdir -p "$sim_dir"
link="$sim_dir/COM1"
rm -f "$link"
"$build/torvek-sim" --chip Z86E08 --image "$sim_dir/Z86E08.img" --link "$link" >"$sim_dir/torvek-sim.log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -f "$link"' EXIT
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
if [ ! -e "$link" ]; then
  echo "torvek-sim did not start; see $sim_dir/torvek-sim.log" >&2
  exit 1
fi
TORVEK_COM1="$link" "$build/torvek" "$@"
