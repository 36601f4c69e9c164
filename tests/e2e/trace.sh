# The serial trace and the port in a real terminal against torvek-sim: the trace reaches
# its file when a signal ends the program mid-operation; a trace FIFO nobody reads and a
# trace pipe whose reader has gone cost neither the operation nor the program; the
# program's own terminal given as COM1 is refused and nothing is sent to it.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"
source "$(dirname "$0")/lib/sim.sh"

TRACE=$TM_DIR/trace.log
start_sim() { sim_start --chip Z86E08 "$@"; }

has_port_open() {  # PID: the process holds the emulator's tty
    local slave fd
    slave=$(readlink "$LINK")
    for fd in /proc/"$1"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" != "$slave" ] || return 0
    done
    return 1
}
# PID holds the port and waits (the sync's time limit): the port is set up and traced.
waits_with_port_open() {
    has_port_open "$1" && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = S ]
}

# A Z86E08, topmark STANDARD, OTP zone 0..7FFh (about 4000 trace lines), COM1.
CFG=$'2\r\n0\r\n0\r\n2047\r\n0\r\n0\r\n'
printf '%s' "$CFG" >"$TM_WORK/TORVEK.CFG"

# 1. SIGTERM while the handshake with a silent device goes on: what was traced is in the
# file (the lines are buffered until the operation ends).
start_sim --silent
TM_ENV="TORVEK_COM1=$LINK TORVEK_TRACE=$TRACE"
tm_run
tm_wait_text "Mode: RDY"
pid=$(tm_pid)
tm_keys F5
tm_poll 10 waits_with_port_open "$pid" || fail "the program did not open the port"
kill -TERM "$pid"
tm_wait_exit >/dev/null
check_contains "trace after SIGTERM" "COM1 open $LINK 9600 baud 8N1" "$(cat "$TRACE")"
sim_stop

# 2. A trace FIFO that nobody reads: F5 runs as without a trace.
start_sim
mkfifo "$TM_DIR/trace.fifo"
TM_ENV="TORVEK_COM1=$LINK TORVEK_TRACE=$TM_DIR/trace.fifo"
tm_run
tm_wait_text "Mode: RDY"
tm_keys F5
tm_wait_text "CRC_OTP: F800" 20
check_eq "mode after the blank test" "RDY" "$(tm_text_at 17 1 3)"
tm_keys M-x Enter
check_eq "exit code" 0 "$(tm_wait_exit)"

# 3. A trace pipe whose reader stops after 300 bytes: the run ends normally, and so does
# the program, with its settings saved.
printf '%s' "$CFG" >"$TM_WORK/TORVEK.CFG"
tm_run_cmd "TORVEK_COM1=$(printf '%q' "$LINK") TORVEK_TRACE=>(head -c 300 >/dev/null) \"\$TM_BIN\""
tm_wait_text "Mode: RDY"
tm_keys F5
tm_wait_text "CRC_OTP: F800" 20
tm_keys M-x Enter
check_eq "exit code with the trace reader gone" 0 "$(tm_wait_exit)"
printf '%s' "$CFG" | cmp -s - "$TM_WORK/TORVEK.CFG" || fail "the settings were not saved"
sim_stop

# 4. The program's own terminal as COM1: refused like a port that does not open.
rm -f "$TRACE"
TM_ENV="TORVEK_COM1=/dev/tty TORVEK_TRACE=$TRACE"
tm_run
tm_wait_text "Mode: RDY"
tm_keys F5
tm_wait_text "Нет Взаимодействия c Устройством"
check_contains "trace for /dev/tty" "COM1 open /dev/tty failed: it is the terminal the program runs in" "$(cat "$TRACE")"
tm_keys Escape
tm_wait_gone "ОШИБКА"
tm_wait_text "Mode: RDY"
tm_keys M-x Enter
check_eq "exit code after /dev/tty" 0 "$(tm_wait_exit)"
echo "trace: all passed"
