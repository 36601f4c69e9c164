#!/usr/bin/env bash
# Starts the built torvek in this terminal and directory. Without TORVEK_COM1, COM1 is an
# emulated programmer: torvek-sim with a Z86E08 whose chip image persists in
# $TORVEK_SIM_DIR (by default ~/.torvek-sim); it is stopped when torvek ends.
# Usage: scripts/start.sh BUILD_DIR [ARG...]
set -euo pipefail
build=$(cd "${1:?usage: start.sh BUILD_DIR [ARG...]}" && pwd)
shift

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
