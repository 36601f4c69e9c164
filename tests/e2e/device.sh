# The device operations in a real terminal against torvek-sim on a pseudo-terminal:
# blank test, write, compare, read back, OTP checksum, an option bit chosen in the
# options window and programmed; the chip kept in its image file between runs.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"
source "$(dirname "$0")/lib/sim.sh"

IMAGE=$TM_DIR/chip.img
start_sim() { sim_start --chip Z86E04 --image "$IMAGE" "$@"; }
stop_sim() {  # [SIGNAL]: TERM unless given
    kill -"${1:-TERM}" "$SIM_PID"
    wait "$SIM_PID" || fail "torvek-sim ended with $? on SIG${1:-TERM}"
    SIM_PID=
    [ ! -e "$LINK" ] || fail "the link outlived torvek-sim (SIG${1:-TERM})"
}

# Bytes of the image file from OFFSET, as hex pairs.
image_bytes() { od -An -tx1 -v -j "$1" -N "$2" "$IMAGE" 2>/dev/null | tr -d ' \n'; }
image_is__() { [ "$(image_bytes "$1" "$2")" = "$3" ]; }
expect_image() {
    tm_poll 5 image_is__ "$1" "$2" "$3" || fail "$4: image at $1 is [$(image_bytes "$1" "$2")], expected [$3]"
}
# The slave tty is open in no process: no port left open, no lock held.
port_is_closed() {
    local slave fd
    slave=$(readlink "$LINK")
    for fd in /proc/[0-9]*/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" != "$slave" ] || return 1
    done
}
expect_port_closed() { tm_poll 5 port_is_closed || fail "$1: the port is still open"; }
dismiss_message() {
    tm_wait_text "ОШИБКА"
    tm_keys Escape
    tm_wait_gone "ОШИБКА"
}

start_sim
# A Z86E04, topmark STANDARD, OTP zone 0..FFh, COM1.
printf '1\r\n0\r\n0\r\n255\r\n0\r\n0\r\n' >"$TM_WORK/TORVEK.CFG"
TM_ENV="TORVEK_COM1=$LINK"
tm_run
tm_wait_text "Mode: RDY"
check_eq "checksums at start" "CRC_OTP: ####" "$(tm_text_at 6 19 13)"

# Blank test of a new chip: 256 x FFh.
tm_keys F5
tm_wait_text "CRC_OTP: FF00"
check_eq "mode after the blank test" "RDY" "$(tm_text_at 17 1 3)"
expect_port_closed "after the blank test"

# Two bytes typed into the buffer, written and verified.
tm_type "12"
tm_type "34"
tm_wait_text " 0000 12 34 FF"
tm_keys F6
tm_wait_text "CRC_OTP: FD48"
expect_image 0 3 "1234ff"
expect_image 1024 1 "ff"  # options 0: nothing programmed

# Compare: equal, both checksums valid and the same.
tm_keys F8
tm_wait_text "CRC_BUF: FD48"
check_eq "CRC_OTP after compare" "CRC_OTP: FD48" "$(tm_text_at 6 19 13)"

# A changed buffer byte: compare stops with both bytes.
tm_keys Home
tm_type "00"
tm_wait_text " 0000 00 34 FF"
tm_keys F8
tm_wait_text "Адрес: 0000 Буфер: 00 OTP-память: 12"
dismiss_message

# Read back: the chip's bytes replace the buffer's.
tm_keys F7
tm_wait_text " 0000 12 34 FF"
tm_wait_text "CRC_BUF: FD48"

# The blank test now stops at the first programmed byte.
tm_keys F5
tm_wait_text "Адрес: 0000 OTP-память: 12"
dismiss_message

# The options window: EPROM Protect toggled, then F6 writes it after the code and F10
# sums the chip, all without leaving the window.
tm_keys M-o
tm_wait_colors 1 2 "15 1"
tm_keys Enter
tm_wait_text "EPROM Protect   [*]"
tm_keys F10
tm_wait_text "CRC_OTP: FD48"
# The full bar ends the checksum; keys typed before its end would be discarded.
tm_wait_text "╣$(printf '▒%.0s' $(seq 50))╠"
tm_keys F6
expect_image 1024 1 "01"
tm_wait_text "CRC_OTP: FD48"
expect_port_closed "after the write from the options window"
tm_keys M-d
tm_wait_colors 1 2 "0 7"

tm_keys M-x Enter
check_eq "exit code" 0 "$(tm_wait_exit)"
stop_sim

# A second run against a new torvek-sim on the same image, with 9600-baud line timing:
# the chip kept its content, and the port opens again (no stale lock).
start_sim --line-timing
TM_ENV="TORVEK_COM1=$LINK"
tm_run
tm_wait_text "Mode: RDY"
tm_keys F7
tm_wait_text " 0000 12 34 FF"
tm_wait_text "CRC_OTP: FD48"
tm_keys F7
tm_wait_text "CRC_BUF: FD48"
expect_port_closed "after the second run"
tm_keys M-x Enter
check_eq "exit code of the second run" 0 "$(tm_wait_exit)"

# With no programmer at the port: five tries, then the message, and RDY again.
stop_sim INT
TM_ENV="TORVEK_COM1=$LINK"
tm_run
tm_wait_text "Mode: RDY"
tm_keys F5
tm_wait_text "Нет Взаимодействия c Устройством"
check_eq "mode while the message shows" "ERR" "$(tm_text_at 17 1 3)"
tm_keys Escape
tm_wait_text "Mode: RDY"
tm_keys M-x Enter
check_eq "exit code of the third run" 0 "$(tm_wait_exit)"
echo "device e2e: ok"
