# What the terminal shows while the program waits for the device: RUN during the
# handshake with a device that never answers, and the bar's last cell during the wait
# for the option answer. Neither wait reads a key, so only the waits themselves can show it.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"
source "$(dirname "$0")/lib/sim.sh"
start_sim() { sim_start --chip Z86E02 "$@"; }
now_ms() { date +%s%3N; }

# Polls row 1 until it shows WANT; fails if the message box comes first.
wait_row1_before_box() {  # WANT WHAT
    local end=$((SECONDS + 10)) row
    while [ $SECONDS -lt $end ]; do
        row=$(tm_row 1)
        case "$row" in *"$1"*) return 0 ;; esac
        tm__lacks_text "ОШИБКА" || fail "$2: the message box came first; row 1: $row"
    done
    fail "$2: never shown"
}

TM_ENV="TORVEK_COM1=$LINK"

# A Z86E02 with the whole memory as the zone.
start_sim --silent
printf '0\r\n0\r\n0\r\n511\r\n0\r\n0\r\n' >"$TM_WORK/TORVEK.CFG"
tm_run
tm_wait_text "Mode: RDY"
t0=$(now_ms)
tm_tmux send-keys -t torvek F5
wait_row1_before_box "Mode: RUN" "RUN during the handshake"
echo "device_waits: RUN on the screen $(($(now_ms) - t0)) ms after F5 was sent (tmux round trips included)"
tm_wait_text "ОШИБКА"
check_eq "mode with the message box" "ERR" "$(tm_text_at 17 1 3)"
tm_keys Escape
tm_wait_text "Mode: RDY"

# No answer to the option command: during its 1 s wait the bar is full and RUN shows.
start_sim --no-option-answer
printf '0\r\n0\r\n0\r\n511\r\n0\r\n1\r\n' >"$TM_WORK/TORVEK.CFG"
tm_run
tm_wait_text "Mode: RDY"
tm_keys F6
FULL_BAR="╣$(printf '▒%.0s' $(seq 50))╠"
wait_row1_before_box "Mode: RUN ╠════$FULL_BAR" "the full bar during the option wait"
tm_wait_text "ОШИБКА"
tm_keys Escape
tm_wait_text "Mode: RDY"

echo "device_waits: ok"
