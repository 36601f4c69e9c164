# The fixed screen at start, window switching, the exit box and the exit, and the starts
# that cannot have a terminal.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"

tm_run
tm_wait_text "Mode: RDY"

# Texts and frames.
check_eq "mode indicator" "╣ TORVEK Mode: RDY ╠" "$(tm_text_at 2 1 20)"
check_eq "top frame line" "╔" "$(tm_text_at 1 1 1)"
check_eq "top right corner" "═╗" "$(tm_text_at 79 1 2)"
check_eq "bottom right corner" "═╝" "$(tm_text_at 79 25 2)"
check_eq "options title" "╔═══════ Опции ═══════╗" "$(tm_text_at 1 2 23)"
check_eq "options frame bottom" "╚" "$(tm_text_at 1 25 1)"
check_contains "title on row 25" "TORVEK" "$(tm_text_at 32 25 39)"
check_eq "Alt-O hint" 'Alt-O Окно "Опции"' "$(tm_text_at 25 2 18)"
check_eq "Alt-D hint" 'Alt-D Окно "Дамп Буфера"' "$(tm_text_at 25 3 24)"
check_eq "Alt-S hint" "Alt-S Установка Параметров" "$(tm_text_at 25 4 26)"
check_eq "Alt-X hint" "Alt-X Выход в MS DOS" "$(tm_text_at 25 5 20)"
check_eq "F1 hint" "F1 Помощь" "$(tm_text_at 53 3 9)"
check_eq "F2 hint" "F2 Меню Операций" "$(tm_text_at 53 4 16)"
check_eq "dump frame" "╔" "$(tm_text_at 24 6 1)"
check_eq "dump header" "0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F" "$(tm_text_at 31 7 46)"

# Colours: the main frame 11 on 5, the hints 10 and 0 on 7, the frames of the two windows.
check_eq "main frame colours" "11 5" "$(tm_colors 1 1)"
check_eq "main frame right" "11 5" "$(tm_colors 80 13)"
check_eq "title colours" "10 5" "$(tm_colors 33 25)"
check_eq "mode indicator colours" "15 1" "$(tm_colors 4 1)"
check_eq "Alt-O key colours" "10 7" "$(tm_colors 25 2)"
check_eq "Alt-O text colours" "0 7" "$(tm_colors 31 2)"
check_eq "Alt-S key colours" "10 7" "$(tm_colors 25 4)"
check_eq "Alt-S text colours" "0 7" "$(tm_colors 31 4)"
check_eq "F2 key colours" "10 7" "$(tm_colors 53 4)"
check_eq "options frame inactive" "0 7" "$(tm_colors 1 10)"
check_eq "dump frame active" "15 1" "$(tm_colors 24 10)"

# Alt-O: the options window takes the keyboard; Alt-S and F2 are dimmed.
tm_keys M-o
tm_wait_colors 1 10 "15 1"
check_eq "dump frame inactive" "0 7" "$(tm_colors 24 10)"
check_eq "Alt-S dimmed" "8 7" "$(tm_colors 25 4)"
check_eq "Alt-S text dimmed" "8 7" "$(tm_colors 31 4)"
check_eq "F2 dimmed" "8 7" "$(tm_colors 53 4)"
check_eq "F2 text dimmed" "8 7" "$(tm_colors 56 4)"
check_eq "Alt-O unchanged" "10 7" "$(tm_colors 25 2)"
check_eq "F1 unchanged" "10 7" "$(tm_colors 53 3)"

# Alt-D: back to the dump window, the hints whole again.
tm_keys M-d
tm_wait_colors 24 10 "15 1"
check_eq "options frame inactive again" "0 7" "$(tm_colors 1 10)"
check_eq "Alt-S restored" "10 7" "$(tm_colors 25 4)"
check_eq "F2 restored" "10 7" "$(tm_colors 53 4)"
check_eq "F2 text restored" "0 7" "$(tm_colors 56 4)"

# Alt-X then Esc: the box goes and the screen under it is as it was.
before=$(tm_cells)
tm_keys M-x
tm_wait_text "Для Подтверждения Нажмите <Enter>"
check_eq "exit box colours" "15 4" "$(tm_colors 27 10)"
tm_keys Escape
tm_wait_gone "Для Подтверждения Нажмите"
check_eq "screen after the cancelled exit" "$before" "$(tm_cells)"

# Alt-X then Enter: exit code 0, the settings written, the terminal as it was.
tm_keys M-x
tm_wait_text "Для Подтверждения Нажмите <Enter>"
tm_keys Enter
check_eq "exit code" 0 "$(tm_wait_exit)"
printf '0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n' >"$TM_DIR/expected.cfg"
cmp "$TM_DIR/expected.cfg" "$TM_WORK/TORVEK.CFG" || fail "TORVEK.CFG differs from six lines of 0"
check_eq "normal screen, cursor visible" "0 1" "$(tm_pane '#{alternate_on} #{cursor_flag}')"
tm_wait_text "TORVEK"  # the banner, on the normal screen

# No terminal to work with: one line on standard error, a non-zero exit, nothing drawn.
for start in '"$TM_BIN" </dev/null 2>"$TM_DIR/err"' \
             'TERM=nonexistent-term "$TM_BIN" 2>"$TM_DIR/err"'; do
    rm -f "$TM_WORK/TORVEK.CFG"
    tm_run_cmd "$start"
    code=$(tm_wait_exit)
    [ "$code" -ne 0 ] || fail "$start: exit code 0"
    check_eq "$start: lines on stderr" 1 "$(wc -l <"$TM_DIR/err")"
    check_eq "$start: screen" "" "$(tm_screen | tr -d ' \n')"
    check_eq "$start: normal screen" 0 "$(tm_pane '#{alternate_on}')"
    [ ! -e "$TM_WORK/TORVEK.CFG" ] || fail "$start: TORVEK.CFG written"
done

echo "startup_screen: ok"
