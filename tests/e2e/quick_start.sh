# The quick start: the program on the emulated programmer that scripts/start.sh brings up
# (what the README's run command does after building), a blank test against it, and nothing
# left running or linked after leaving; the chip image stays for the next start.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"
START=$(cd "$(dirname "$0")/../../scripts" && pwd)/start.sh
SIM_DIR=$TM_DIR/sim

# Any process whose command line names this test's chip image (without procps).
sim_running() {
    local c line
    for c in /proc/[0-9]*/cmdline; do
        line=$(tr '\0' ' ' <"$c" 2>/dev/null) || continue
        [[ $line == *"--image $SIM_DIR/Z86E08.img"* ]] && return 0
    done
    return 1
}
sim_gone() { ! sim_running; }

printf '2\r\n0\r\n0\r\n15\r\n0\r\n0\r\n' >"$TM_WORK/TORVEK.CFG"
tm_run_cmd "TORVEK_SIM_DIR='$SIM_DIR' bash '$START' '$(dirname "$TM_BIN")'"
tm_wait_text "Mode: RDY"
sim_running || fail "no torvek-sim behind the program"
tm_keys F5
tm_wait_text "CRC_OTP: 0FF0"
tm_keys M-x Enter
check_eq "exit code" 0 "$(tm_wait_exit)"
tm_poll 5 sim_gone || fail "torvek-sim still running after the program ended"
[ ! -e "$SIM_DIR/COM1" ] || fail "the link to the emulator is left behind"
[ -f "$SIM_DIR/Z86E08.img" ] || fail "no chip image kept"
echo "quick start e2e: ok"
