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

# Runs a program that loads the library, with the sanitizers' runtimes first when the build
# is sanitized (TORVEK_TEST_PRELOAD); preloaded_python without a leak report, since the
# interpreter keeps its own memory to the end.
preloaded() {
  if [ -n "${TORVEK_TEST_PRELOAD:-}" ]; then LD_PRELOAD=$TORVEK_TEST_PRELOAD "$@"; else "$@"; fi
}
preloaded_python() {
  if [ -n "${TORVEK_TEST_PRELOAD:-}" ]; then
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" LD_PRELOAD=$TORVEK_TEST_PRELOAD "$@"
  else
    "$@"
  fi
}
