#!/usr/bin/env bash
# Starts the built torvek in this terminal and directory. Without TORVEK_COM1, COM1 is an
# emulated programmer: torvek-sim with a Z86E08 whose chip image persists in
# $TORVEK_SIM_DIR (by default ~/.torvek-sim); it is stopped when torvek ends.
# Each start has its own emulator and link, in a temporary directory removed at the end.
# One start at a time owns the persistent chip (a lock beside it): a start made while
# another holds it gets a blank chip of its own that is discarded at its end.
# Usage: scripts/start.sh BUILD_DIR [ARG...]
set -euo pipefail
build=$(cd "${1:?usage: start.sh BUILD_DIR [ARG...]}" && pwd)
shift

if [ -n "${TORVEK_COM1:-}" ]; then
  exec "$build/torvek" "$@"
fi

sim_dir=${TORVEK_SIM_DIR:-$HOME/.torvek-sim}
mkdir -p "$sim_dir"
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/torvek-start.XXXXXX")
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    # torvek-sim saves the chip at each disconnection and says so on failure.
    wait "$sim_pid" 2>/dev/null || grep '^torvek-sim:' "$run_dir/torvek-sim.log" >&2 || true
  fi
  rm -rf "$run_dir"
}
trap stop_sim EXIT

# Two emulators must not write one image: the lock is held by this shell and torvek-sim
# for as long as the chip is in use, and released even when both are killed.
exec {lock_fd}>>"$sim_dir/Z86E08.lock"
if flock -n "$lock_fd"; then
  image=$sim_dir/Z86E08.img
else
  exec {lock_fd}>&-
  image=$run_dir/Z86E08.img
  echo "torvek: $sim_dir/Z86E08.img is in use by another start; this one has a blank chip of its own, discarded at the end." >&2
fi

link=$run_dir/COM1
"$build/torvek-sim" --chip Z86E08 --image "$image" --link "$link" >"$run_dir/torvek-sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do
  [ -e "$link" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -e "$link" ]; then
  echo "torvek-sim did not start:" >&2
  cat "$run_dir/torvek-sim.log" >&2
  exit 1
fi
# torvek itself does not keep the lock: only the emulator writes the image.
TORVEK_COM1="$link" "$build/torvek" "$@" {lock_fd}>&-
