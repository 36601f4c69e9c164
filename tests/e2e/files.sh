# Files in a real terminal: a load picked from the chooser, a save checked by srecord,
# and the command-line load.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"

# A Z86E02 (memory 0000-01FF).
printf '0\r\n0\r\n0\r\n511\r\n0\r\n0\r\n' >"$TM_WORK/TORVEK.CFG"
printf ':0400000011223344AA\r\n:00000001FF\n' >"$TM_WORK/ALPHA.HEX"
printf ':0400100055667788BA\n:00000001FF\n' >"$TM_WORK/prog.hex"
printf 'not a code file\n' >"$TM_WORK/notes.txt"

tm_run
tm_wait_text "Mode: RDY"
tm_wait_text " 0000 FF FF"

# F4, Enter on Intel_hex, Enter on the mask, Down to the second name, Enter.
tm_keys F4
tm_wait_text "Intel_hex"
tm_keys Enter
tm_wait_text " Имя файла: "
check_eq "mask preselected" "*.hex" "$(tm_text_at 34 2 5)"
tm_keys Enter
tm_wait_text " *.HEX "
check_eq "first name" "ALPHA.HEX" "$(tm_text_at 41 2 9)"
check_eq "second name" "prog.hex" "$(tm_text_at 41 3 8)"
check_contains "no other files" "Home End" "$(tm_row 4)"
tm_keys Down Enter
tm_wait_gone " *.HEX "
tm_wait_text " 0010 55 66 77 88 FF"
tm_wait_text "prog.hex"
check_eq "the rest untouched" " 0000 FF FF" "$(tm_text_at 25 8 11)"

# F3, Intel_hex, name "out", two empty answers: the whole memory as OUT.hex.
tm_keys F3
tm_wait_text "Intel_hex"
tm_keys Enter
tm_wait_text " Имя файла: "
tm_type "out"
tm_keys Enter
tm_wait_text "введите начальный адрес"
tm_keys Enter
tm_wait_text "введите конечный адрес"
tm_keys Enter
tm_wait_gone "введите конечный адрес"
tm_wait_gone "Intel_hex"
for _ in $(seq 50); do [ -s "$TM_WORK/OUT.hex" ] && break; sleep 0.1; done
[ -f "$TM_WORK/OUT.hex" ] || fail "OUT.hex was not written"
srec_info "$TM_WORK/OUT.hex" -intel >/dev/null || fail "srec_info refuses OUT.hex"
check_eq "range written" "Data:   0000 - 01FF" "$(srec_info "$TM_WORK/OUT.hex" -intel | grep Data)"
srec_cat "$TM_WORK/OUT.hex" -intel -o "$TM_DIR/out.bin" -binary
check_eq "bytes at 0010" "55667788ff" "$(od -An -tx1 -j16 -N5 "$TM_DIR/out.bin" | tr -d ' \n')"

# Leave, then start with a name without a dot: CODE.HEX is loaded.
tm_keys M-x
tm_wait_text "Выход в MS DOS"
tm_keys Enter
check_eq "exit code" 0 "$(tm_wait_exit)"
printf ':02002000ABCD06\n:00000001FF\n' >"$TM_WORK/CODE.HEX"
tm_run CODE
tm_wait_text "Mode: RDY"
tm_wait_text " 0020 AB CD FF"
tm_wait_text "CODE.HEX"
echo "files: ok"
