# Whole sessions of a user, start to exit, in a real terminal against torvek-sim:
#  1. a HEX file named on the command line, a byte edited, blank test, write, compare, the
#     buffer cleared with Fill and read back from the chip, the checksums agreeing;
#  2. the programmed chip refused by the blank test, and a write over programmed bits
#     failing with the buffer's and the chip's values;
#  3. an option chosen in the options window reaching the chip;
#  4. the parameters changed, the program left and started again with them kept;
#  5. the buffer saved, cleared and loaded back through the chooser.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"
SIM_BIN=$(cd "$1" && pwd)/torvek-sim
[ -x "$SIM_BIN" ] || { echo "no binary at $SIM_BIN" >&2; exit 1; }
DATA=$(cd "$(dirname "$0")/../data" && pwd)

LINK=$TM_DIR/com1
IMAGE=$TM_DIR/chip.img
"$SIM_BIN" --chip Z86E08 --image "$IMAGE" --link "$LINK" >"$TM_DIR/sim.out" 2>&1 &
SIM_PID=$!
trap 'kill "$SIM_PID" 2>/dev/null; tm_cleanup' EXIT
tm_poll 5 test -L "$LINK" || fail "torvek-sim made no link"
TM_ENV="TORVEK_COM1=$LINK TORVEK_TRACE=$TM_DIR/trace"

image_bytes() { od -An -tx1 -v -j "$1" -N "$2" "$IMAGE" 2>/dev/null | tr -d ' \n'; }
image_is__() { [ "$(image_bytes "$1" "$2")" = "$3" ]; }
expect_image() { tm_poll 5 image_is__ "$1" "$2" "$3" || fail "$4: chip at $1 is [$(image_bytes "$1" "$2")], not [$3]"; }
# Each operation closes the port once. Keys typed before an operation has ended are
# discarded, so a key that follows one whose end shows nothing new waits for the close.
port_closes() { grep -c ' close$' "$TM_DIR/trace" 2>/dev/null || true; }
run_operation() {
    local before
    before=$(port_closes)
    tm_keys "$1"
    tm_poll 20 bash -c '[ "$(grep -c " close\$" "$0" 2>/dev/null)" -gt "$1" ]' "$TM_DIR/trace" "${before:-0}" ||
        fail "$1: the operation did not end"
}
crc_buf() { tm_text_at 15 18 4; }
crc_otp() { tm_text_at 15 19 4; }
dismiss() {
    tm_wait_text "$1"
    tm_keys Escape
    tm_wait_gone "ОШИБКА"
}

# A Z86E08, topmark STANDARD, the whole 2 KB as the OTP zone, COM1.
printf '2\r\n0\r\n0\r\n2047\r\n0\r\n0\r\n' >"$TM_WORK/TORVEK.CFG"
cp "$DATA/pub_8051_hx12c013_crlf.hex" "$TM_WORK/CLOCK.HEX"

# --- 1. Load, edit, blank test, write, compare, clear, read back.
tm_run CLOCK
tm_wait_text "CLOCK.HEX"
first_row=$(tm_text_at 25 8 53)
tm_type "5a"
tm_wait_text " 0000 5A"
check_eq "CRC_BUF after the edit" "####" "$(crc_buf)"
tm_keys F9
tm_poll 5 bash -c '[ "$0" != "####" ]' "$(crc_buf)" || true
tm_wait_gone "CRC_BUF: ####"
sum=$(crc_buf)
tm_keys F5
tm_wait_text "CRC_OTP: F800"
tm_keys F6
tm_wait_text "CRC_OTP: $sum"
expect_image 0 1 "5a" "after the write"
run_operation F8
tm_wait_text "CRC_BUF: $sum"
check_eq "CRC_OTP after compare" "$sum" "$(crc_otp)"
# Fill 0000-07FF with FFh: the buffer is cleared, its checksum stale.
tm_keys F2
tm_wait_text " Меню "
tm_keys Down Enter
tm_wait_text "введите шаблон заполнения"
tm_type "ff"
tm_keys Enter
tm_wait_text "введите начальный адрес"
tm_keys Enter
tm_wait_text "введите конечный адрес"
tm_keys Enter
tm_wait_text " 0000 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
check_eq "CRC_BUF after Fill" "####" "$(crc_buf)"
# Read back into the cleared buffer.
tm_keys F7
tm_wait_text " 0000 5A"
tm_wait_text "CRC_BUF: $sum"
check_eq "CRC_OTP after the read" "$sum" "$(crc_otp)"
check_eq "the first row as loaded and edited" "${first_row/0000 ??/0000 5A}" "$(tm_text_at 25 8 53)"

# --- 2. The chip is programmed now.
tm_keys F5
dismiss "Адрес: 0000 OTP-память: 5A"
tm_keys Home
tm_type "a5"
tm_wait_text " 0000 A5"
tm_keys F6
dismiss "Адрес: 0000 Буфер: A5 OTP-память: 00"
expect_image 0 1 "00" "after programming A5h over 5Ah"
check_eq "CRC_OTP after the failed write" "####" "$(crc_otp)"

# --- 3. EPROM Protect chosen in the options window and programmed after the code.
tm_keys F7
tm_wait_text " 0000 00"
tm_keys M-o
tm_wait_colors 1 2 "15 1"
tm_keys Enter
tm_wait_text "EPROM Protect   [*]"
run_operation F6
tm_wait_text "CRC_OTP: $(crc_buf)"
expect_image 2048 1 "01" "the option byte"
tm_keys M-d
tm_wait_colors 24 6 "15 1"

# --- 4. COM2 and a Z86E02 chosen, the program left and started again.
tm_keys M-s
tm_wait_text "═ Установка Параметров ═"
tm_keys Enter
tm_wait_text "COM2"
tm_keys Down Enter
tm_wait_text "Z86E02"
tm_wait_text "Верхняя Граница Зоны OTP MK      01FF"
tm_keys Escape
tm_wait_gone "═ Установка Параметров ═"
tm_keys M-x Enter
check_eq "exit code" 0 "$(tm_wait_exit)"
check_eq "settings written" "0 0 0 511 1 1 " "$(tr '\r\n' '  ' <"$TM_WORK/TORVEK.CFG" | tr -s ' ')"
tm_run
tm_wait_text "Mode: RDY"
check_eq "the option mark kept" "EPROM Protect   [*]" "$(tm_text_at 3 11 19)"
tm_keys M-s
tm_wait_text "COM2"
tm_wait_text "Z86E02"
tm_keys Escape

# --- 5. A save, a cleared buffer and a reload through the chooser.
tm_type "c3"
tm_wait_text " 0000 C3"
tm_keys F3
tm_wait_text "Intel_hex"
tm_keys Enter
tm_wait_text " Имя файла: "
tm_type "session"
tm_keys Enter
tm_wait_text "введите начальный адрес"
tm_keys Enter
tm_wait_text "введите конечный адрес"
tm_keys Enter
tm_wait_gone "введите конечный адрес"
[ -f "$TM_WORK/SESSION.hex" ] || fail "no SESSION.hex after the save"
if command -v srec_info >/dev/null; then
    srec_info "$TM_WORK/SESSION.hex" -Intel >/dev/null || fail "srec_info refuses SESSION.hex"
fi
tm_keys F2
tm_wait_text " Меню "
tm_keys Down Enter
tm_wait_text "введите шаблон заполнения"
tm_keys Enter Enter Enter
tm_wait_text " 0000 00 00 00"
tm_keys F4
tm_wait_text "Intel_hex"
tm_keys Enter
tm_wait_text " Имя файла: "
tm_keys Enter
tm_wait_text "SESSION.hex"
check_eq "the first name" "CLOCK.HEX" "$(tm_text_at 41 2 9)"
tm_keys Down Enter
tm_wait_gone " *.HEX "
tm_wait_text " 0000 C3"
check_contains "the label" "SESSION.hex" "$(tm_row 23)"
tm_keys M-x Enter
check_eq "exit code of the second run" 0 "$(tm_wait_exit)"
echo "scenarios e2e: ok"
