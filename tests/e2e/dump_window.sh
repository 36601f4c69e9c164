# The dump window in a real terminal: cursor keys, paging, editing, the checksum, the
# help screen and a Fill through the operations menu.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"

# A Z86E04 with the OTP zone over its whole memory.
printf '1\r\n0\r\n0\r\n1023\r\n0\r\n0\r\n' >"$TM_WORK/TORVEK.CFG"
tm_run
tm_wait_text "Mode: RDY"
tm_wait_text " 00F0 FF"

cursor() { tm_pane '#{cursor_x},#{cursor_y}'; }
# The cursor as screen column and row (1-based), waited for.
cursor_is__() { [ "$(cursor)" = "$(($1 - 1)),$(($2 - 1))" ]; }
expect_cursor() {
    tm_poll 5 cursor_is__ "$1" "$2" || fail "$3: cursor at $(cursor) (0-based), expected column $1 row $2"
}
first_row_is__() { [ "$(tm_text_at 26 8 4)" = "$1" ]; }
expect_page() {
    tm_poll 5 first_row_is__ "$1" || fail "$2: page starts at $(tm_text_at 26 8 4), expected $1"
}

check_eq "first row" " 0000 FF FF" "$(tm_text_at 25 8 11)"
check_eq "dump title" " Дамп Буфера " "$(tm_text_at 45 6 13)"
check_eq "dump rows colours" "0 7" "$(tm_colors 31 8)"
expect_cursor 31 8 "start"

# Cursor keys.
tm_keys Left;    expect_cursor 31 8 "Left at the start of the buffer"
tm_keys Up;      expect_cursor 31 8 "Up at the start of the buffer"
tm_keys Right;   expect_cursor 32 8 "Right"
tm_keys C-Right; expect_cursor 34 8 "Ctrl-Right"
tm_keys Right;   expect_cursor 35 8 "Right to the low digit"
tm_keys C-Left;  expect_cursor 31 8 "Ctrl-Left"
tm_keys End;     expect_cursor 77 8 "End"
tm_keys Right;   expect_cursor 31 9 "Right from the last digit of a row"
tm_keys Left;    expect_cursor 77 8 "Left from the first digit of a row"
tm_keys Home;    expect_cursor 31 8 "Home"
tm_keys C-End;   expect_cursor 31 23 "Ctrl-End"
tm_keys Down;    expect_page 0010 "Down on row 16"; expect_cursor 31 23 "Down on row 16"
check_eq "new row 16" " 0100 FF FF" "$(tm_text_at 25 23 11)"
tm_keys C-Home;  expect_cursor 31 8 "Ctrl-Home"
tm_keys Up;      expect_page 0000 "Up on row 1"; expect_cursor 31 8 "Up on row 1"
tm_keys Down;    expect_cursor 31 9 "Down"
tm_keys PgDn;    expect_page 0100 "PgDn"; expect_cursor 31 9 "PgDn keeps the row"
tm_keys PgUp;    expect_page 0000 "PgUp"
tm_keys C-PgDn;  expect_page 0300 "Ctrl-PgDn"; expect_cursor 77 23 "Ctrl-PgDn"
tm_keys PgDn;    expect_cursor 77 23 "PgDn on the last page"
tm_keys Down;    expect_cursor 77 23 "Down at the end of the buffer"
tm_keys C-PgUp;  expect_page 0000 "Ctrl-PgUp"; expect_cursor 31 8 "Ctrl-PgUp"
tm_keys PgUp;    expect_cursor 31 8 "PgUp on the first page"

# Keys that do nothing: letters beyond F, Enter, Esc, and plain characters whose codes
# are scan codes ("s" is Ctrl-Left's, "-" Alt-X's).
before=$(tm_screen_e)
tm_keys Right
tm_type "gsxz-;="
tm_keys Enter Escape BSpace
expect_cursor 32 8 "ignored keys"
check_eq "screen after ignored keys" "$before" "$(tm_screen_e)"
tm_keys Left

# F9 computes the buffer checksum; two typed digits change the byte and invalidate it.
check_eq "checksum at start" "CRC_BUF: ####" "$(tm_text_at 6 18 13)"
tm_keys F9
tm_wait_text "CRC_BUF: FC00"
tm_type "1"
tm_type "2"
tm_wait_text " 0000 12 FF"
tm_wait_text "CRC_BUF: ####"
expect_cursor 34 8 "after two digits"
tm_keys F9
tm_wait_text "CRC_BUF: FB13"

# F1 shows the help; any key closes it and the screen is as it was.
before=$(tm_screen_e)
tm_keys F1
tm_wait_text "КЛАВИШИ ДВИЖЕНИЯ ПО ОКНУ:"
check_contains "help F6 line" "<F6>  - Запись Буфера в OTP-память." "$(tm_row 14)"
check_eq "help heading colours" "10 2" "$(tm_colors 32 4)"
tm_type "q"
tm_wait_gone "КЛАВИШИ ДВИЖЕНИЯ"
check_eq "screen after the help" "$before" "$(tm_screen_e)"
expect_cursor 34 8 "after the help"

# F2, Down, Enter: Fill with pattern 5a over 0010-001F.
tm_keys F2
tm_wait_text " Заплонение      "
check_eq "menu item 1 highlighted" "10 0" "$(tm_colors 5 3)"
tm_keys Down
tm_wait_colors 5 4 "10 0"
tm_keys Enter
tm_wait_text "введите шаблон заполнения ( 0-ff hex ) >"
tm_type "5a"; tm_keys Enter
tm_wait_text "введите начальный адрес ( 0000-03FF hex ) >"
tm_type "10"; tm_keys Enter
tm_wait_text "введите конечный адрес  ( 0000-03FF hex ) >"
tm_type "1f"; tm_keys Enter
tm_wait_text " 0010 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A"
tm_wait_gone "введите"
check_eq "row above the fill" " 0000 12 FF FF" "$(tm_text_at 25 8 14)"
check_eq "row below the fill" " 0020 FF FF" "$(tm_text_at 25 10 11)"
check_eq "checksum after the fill" "CRC_BUF: ####" "$(tm_text_at 6 18 13)"
check_eq "menu gone" "Alt-O" "$(tm_text_at 25 2 5)"

# A refused Copy: the message, then the screen as before.
before=$(tm_screen_e)
tm_keys F2 Down Down Enter
tm_wait_text "введите начальный адрес"
tm_type "5"; tm_keys Enter
tm_type "5"; tm_keys Enter
tm_type "20"; tm_keys Enter
tm_wait_text "Неверно введены адреса границ"
tm_keys Escape
tm_wait_gone "Неверно введены"
check_eq "screen after the refused copy" "$before" "$(tm_screen_e)"

# Alt-S opens the parameters dialog; Esc brings back the same page and cursor.
tm_keys C-PgDn
expect_page 0300 "Ctrl-PgDn before Alt-S"
before=$(tm_screen_e)
tm_keys M-s
tm_wait_text "Нижняя Граница Зоны OTP"
tm_keys Escape
tm_wait_gone "Нижняя Граница Зоны OTP"
check_eq "screen after the parameters dialog" "$before" "$(tm_screen_e)"
expect_cursor 77 23 "after the parameters dialog"

tm_keys M-x
tm_wait_text "Для Подтверждения Нажмите <Enter>"
tm_keys Enter
check_eq "exit code" 0 "$(tm_wait_exit)"
echo "dump_window: ok"
