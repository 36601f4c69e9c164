# Keys as a terminal sends them reach the program as the right key codes, whatever the
# terminal description knows (screen-256color has no entries for Ctrl+arrows).
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"

for term in "$TM_TERM" screen-256color xterm; do
    TM_ENV="TERM=$term" tm_run
    tm_wait_text "Mode: RDY"
    # The edit cursor starts on the high digit of byte 0 of the first dump row.
    tm_wait_cursor 31 8
    tm_keys Right;   tm_wait_cursor 32 8   # low digit
    tm_keys C-Right; tm_wait_cursor 34 8   # next byte, high digit
    tm_keys End;     tm_wait_cursor 77 8   # byte 15, low digit
    tm_keys Home;    tm_wait_cursor 31 8
    tm_keys Down;    tm_wait_cursor 31 9
    tm_keys C-Left;  tm_wait_cursor 76 8   # from byte 0: the row above, byte 15
    tm_keys Left;    tm_wait_cursor 74 8   # byte 14, low digit
    tm_keys Down Up; tm_wait_cursor 74 8
    # Unknown and unused keys change nothing; typed digits edit.
    before=$(tm_cells)
    tm_keys Insert M-Up S-F5 C-Up F12
    tm_keys Home; tm_wait_cursor 31 8
    check_eq "$term: screen after keys without codes" "$before" "$(tm_cells)"
    tm_type "a"
    tm_wait_text "0000 AF FF"
    # F1 opens the help and Esc (a lone ESC) closes it, the screen as it was.
    before=$(tm_cells)
    tm_keys F1
    tm_poll 10 tm__lacks_text "0000 AF FF" || fail "$term: F1 did not open the help"
    tm_keys Escape
    tm_wait_screen "$before"
    tm_keys M-x; tm_wait_text "<Esc> Отменить Выход"; tm_keys Enter
    check_eq "$term: exit code" 0 "$(tm_wait_exit)"
done

echo "keys: ok"
