# The terminal backend under tmux: a window too small and back, an 8-colour terminal,
# and the terminal restored on every way the program can be stopped.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"

# Too small: a note instead of the screen; large enough again: the same screen, whole.
tm_run
tm_wait_text "Mode: RDY"
before=$(tm_cells)
tm_resize 70 20
tm_wait_text "80x25"
tm_wait_gone "Mode: RDY"
tm_resize 80 25
tm_wait_text "Mode: RDY"
check_eq "screen after the resize" "$before" "$(tm_cells)"
# While the box of Alt-X waits for its key, too.
tm_keys M-x
tm_wait_text "<Esc> Отменить Выход"
tm_resize 80 24
tm_wait_text "80x25"
tm_resize 80 25
tm_wait_text "<Esc> Отменить Выход"
tm_keys Escape
tm_wait_gone "<Esc> Отменить Выход"
check_eq "screen after the box" "$before" "$(tm_cells)"

# TERM=xterm has 8 colours and 64 pairs: the bright foregrounds come out bold.
TM_ENV="TERM=xterm" tm_run
tm_wait_text "Mode: RDY"
check_eq "8-colour main frame" "11 5" "$(tm_colors 1 1)"
check_eq "8-colour hint key" "10 7" "$(tm_colors 25 2)"
check_eq "8-colour hint text" "0 7" "$(tm_colors 31 2)"
check_contains "8-colour escapes" $'\e[1m' "$(tm_screen_e)"
tm_keys M-o
tm_wait_colors 25 4 "8 7"

# TERM=linux has no alternate screen: what stays after the exit is the cleared screen.
TM_ENV="TERM=linux" tm_run
tm_wait_text "Mode: RDY"
tm_keys M-x
tm_wait_text "<Esc> Отменить Выход"
tm_keys Enter
check_eq "exit code without an alternate screen" 0 "$(tm_wait_exit)"
tm__lacks_text "Опции" || fail "the program's screen stayed after the exit"

# Signals: the terminal comes back (normal screen, cursor on) and the exit code says which
# (the shell's 128 + n for a program the signal ended).
for case in "TERM 143" "HUP 129" "INT 130" "QUIT 131" "SEGV 139" "ABRT 134" "USR1 138" "USR2 140" \
    "PIPE 141" "ALRM 142" "XCPU 152" "VTALRM 154" "PROF 155" "SYS 159" "TRAP 133" "PWR 158" "RTMIN 162"; do
    set -- $case
    tm_run
    tm_wait_text "Mode: RDY"
    tm_keys M-x  # the cursor is hidden while the box is up
    tm_wait_text "<Esc> Отменить Выход"
    kill -"$1" "$(tm_pid)"
    check_eq "SIG$1 exit code" "$2" "$(tm_wait_exit)"
    check_eq "SIG$1: normal screen, cursor visible" "0 1" "$(tm_pane '#{alternate_on} #{cursor_flag}')"
done

# Ctrl+C interrupts as the terminal's interrupt key.
tm_run
tm_wait_text "Mode: RDY"
tm_keys C-c
check_eq "Ctrl+C exit code" 130 "$(tm_wait_exit)"
check_eq "Ctrl+C: normal screen" 0 "$(tm_pane '#{alternate_on}')"

echo "terminal_backend: ok"
