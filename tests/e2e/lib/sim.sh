# The emulated programmer beside the program under test: torvek-sim from the same build
# directory, served on a link in TM_DIR. Source it after tm_init:
#
#   source "$(dirname "$0")/lib/sim.sh"
#   sim_start ARG...     # (re)starts torvek-sim ARG... on $LINK and waits for the link
#   sim_stop             # stops it and waits for its end (its status is not judged)
#
# SIM_BIN, LINK and SIM_PID are set for the test; the emulator is stopped at exit.

SIM_BIN=$(dirname "$TM_BIN")/torvek-sim
[ -x "$SIM_BIN" ] || { echo "no binary at $SIM_BIN" >&2; exit 1; }
LINK=$TM_DIR/com1
SIM_PID=
trap '[ -z "$SIM_PID" ] || kill "$SIM_PID" 2>/dev/null; tm_cleanup' EXIT

sim_stop() {
    [ -n "$SIM_PID" ] || return 0
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
    SIM_PID=
}

sim_start() {
    sim_stop
    rm -f "$LINK"
    "$SIM_BIN" --link "$LINK" "$@" >"$TM_DIR/sim.out" 2>&1 &
    SIM_PID=$!
    tm_poll 5 test -L "$LINK" || fail "torvek-sim made no link"
}
