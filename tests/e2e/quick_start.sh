# The quick start: the program on the emulated programmer that scripts/start.sh brings up
# (what the README's run command does after building), and nothing left running or linked
# after leaving; the chip image stays for the next start. Two starts at once (two
# terminals, here two tmux servers) each talk to an emulator of their own: the second gets
# a blank chip of its own while the first holds the persistent one, and the first keeps
# its emulator after the second has ended.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"
START=$(cd "$(dirname "$0")/../../scripts" && pwd)/start.sh
SIM_DIR=$TM_DIR/sim
TEMP=$TM_DIR/tmp   # the starts' own temporary directories go here
mkdir -p "$SIM_DIR" "$TEMP"

# Session B: a second tmux server beside tm_init's, run in a subshell so a failure there
# ends this script through its own trap.
A_DIR=$TM_DIR
B_DIR=$TM_DIR/b
mkdir -p "$B_DIR"
cp "$A_DIR/tmux.conf" "$B_DIR/"
trap 'TM_DIR=$B_DIR tm_tmux kill-server 2>/dev/null; TM_DIR=$A_DIR; tm_cleanup' EXIT
on_b() (
    TM_DIR=$B_DIR
    TM_STARTED=0
    [ -e "$B_DIR/pane.sh" ] && TM_STARTED=1
    "$@"
)

# The persistent chip: 0000 programmed to 00, the rest and the option byte blank.
{ printf '\000'; head -c 2048 /dev/zero | tr '\000' '\377'; } >"$SIM_DIR/Z86E08.img"
printf '2\r\n0\r\n0\r\n15\r\n0\r\n0\r\n' >"$TM_WORK/TORVEK.CFG"
START_CMD="TMPDIR='$TEMP' TORVEK_SIM_DIR='$SIM_DIR' bash '$START' '$(dirname "$TM_BIN")'"

# The image argument of every torvek-sim these starts run, one a line (without procps).
sim_images() {
    local c line
    for c in /proc/[0-9]*/cmdline; do
        line=$(tr "\0" " " 2>/dev/null <"$c") || continue
        [[ $line == *torvek-sim*" $TM_DIR/"* ]] || continue
        line=${line#*--image }
        echo "${line%% *}"
    done
}
sims_are() { [ "$(sim_images | wc -l)" = "$1" ]; }

tm_run_cmd "$START_CMD"
tm_wait_text "Mode: RDY"
check_eq "emulator of the first start" "$SIM_DIR/Z86E08.img" "$(sim_images)"
tm_keys F10
tm_wait_text "CRC_OTP: 0EF1"

on_b tm_run_cmd "$START_CMD"
on_b tm_wait_text "Mode: RDY"
tm_poll 10 sims_are 2 || fail "two starts, not two emulators: $(sim_images)"
on_b tm_keys F10

on_b tm_wait_text "CRC_OTP: 0FF0"
# While the second runs, the first still reads its own chip.
tm_keys F7
tm_wait_text "0000 00 FF FF"
on_b tm_keys M-x Enter
check_eq "exit code of the second start" 0 "$(on_b tm_wait_exit)"
on_b check_contains "the second start's note" "blank chip of its own" "$(on_b tm_screen)"
tm_poll 10 sims_are 1 || fail "the second start's emulator outlived it: $(sim_images)"

# After the second has ended, the first's operations still reach its own emulator.
tm_type 12
tm_keys F8
tm_wait_text "Адрес: 0000 Буфер: 12 OTP-память: 00"
tm_keys Enter
tm_wait_gone "OTP-память: 00"
tm_keys M-x Enter
check_eq "exit code" 0 "$(tm_wait_exit)"
tm_poll 10 sims_are 0 || fail "torvek-sim still running after the program ended"
check_eq "temporary files left behind" "" "$(ls -A "$TEMP")"
check_eq "chip image kept" 2049 "$(wc -c <"$SIM_DIR/Z86E08.img")"

# The chip is free again for the next start.
tm_run_cmd "$START_CMD"
tm_wait_text "Mode: RDY"
tm_keys F10
tm_wait_text "CRC_OTP: 0EF1"
tm_keys M-x Enter
check_eq "exit code of the next start" 0 "$(tm_wait_exit)"
tm_poll 10 sims_are 0 || fail "torvek-sim still running after the next start"
echo "quick start e2e: ok"
