# Emulators for the library's tests: torvek-sim from the build directory, each on a link in
# $work. Source it with BUILD and work set:
#   sim_start NAME ARG...   starts torvek-sim ARG... on $work/NAME and waits for the link
# Every emulator started is stopped at exit, and $work removed.
SIM_BIN=$BUILD/torvek-sim
[ -x "$SIM_BIN" ] || { echo "no torvek-sim at $SIM_BIN" >&2; exit 1; }
sim_pids=()
sims_cleanup() {
  local pid
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${sim_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap sims_cleanup EXIT

sim_start() {
  local name=$1
  shift
  "$SIM_BIN" --link "$work/$name" "$@" >"$work/$name.out" 2>&1 &
  sim_pids+=($!)
  local i
  for i in $(seq 100); do
    [ -L "$work/$name" ] && return 0
    sleep 0.05
  done
  echo "torvek-sim $* made no link" >&2
  exit 1
}
