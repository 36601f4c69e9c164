# The command line in a real terminal: an option selects the batch mode (which never
# starts the full screen), and "--" lets a file whose name starts with "-" be loaded.
set -euo pipefail
source "$(dirname "$0")/lib/tmux.sh"
tm_init "$1"

# One line, the version and what it was built with.
tm_run_cmd '"$TM_BIN" --version >"$TM_DIR/version.out"'
check_eq "--version exit code" 0 "$(tm_wait_exit)"
version=$(cat "$TM_DIR/version.out")
check_eq "--version lines" 1 "$(wc -l <"$TM_DIR/version.out")"
case "$version" in "torvek 1.01 (built with "*ncursesw*")") ;; *) fail "--version: $version" ;; esac

# The synopsis, every option, the exit codes, under 40 lines; the screen stays the shell's.
tm_run_cmd '"$TM_BIN" --help >"$TM_DIR/help.out"; echo "help done"'
check_eq "--help exit code" 0 "$(tm_wait_exit)"
tm_wait_text "help done"
[ "$(tm_pane '#{alternate_on}')" = 0 ] || fail "--help started the full screen"
lines=$(wc -l <"$TM_DIR/help.out")
[ "$lines" -lt 40 ] || fail "--help has $lines lines"
for option in --help --version --blank --write --verify --read --checksum --port --chip --topmark \
              --zone --options --format --base --lenient --quiet --log --repeat --serial --serial-file --json \
              --project --expect-sum --max-failures --stop-yield; do
    grep -q -- "$option" "$TM_DIR/help.out" || fail "--help does not list $option"
done
for code in "0 all" "1 out of memory" "2 bad" "4 a file" "5 no contact" "6 not blank" "128+N" "129 SIGHUP" \
    "130 Ctrl+C" "143 SIGTERM"; do
    grep -q -- "$code" "$TM_DIR/help.out" || fail "--help lacks exit code $code"
done

# A bad option: status 2 and a one-line hint.
tm_run_cmd '"$TM_BIN" --blank --no-such 2>"$TM_DIR/bad.err"'
check_eq "bad option exit code" 2 "$(tm_wait_exit)"
check_eq "bad option hint" "torvek: unknown option --no-such (see torvek --help)" "$(cat "$TM_DIR/bad.err")"

# An option after a file name is the batch mode too: the file is an unexpected argument.
tm_run_cmd '"$TM_BIN" fw.hex --blank 2>"$TM_DIR/mixed.err"'
check_eq "file then option exit code" 2 "$(tm_wait_exit)"
check_eq "file then option hint" "torvek: unexpected argument fw.hex (see torvek --help)" "$(cat "$TM_DIR/mixed.err")"

# "--" then a name starting with "-": the full screen loads it.
printf ':0400000012345678F0\r\n:00000001FF\n' >"$TM_WORK/-fw.hex"
tm_run -- -fw.hex
tm_wait_text " 0000 12 34 56 78 FF"
check_eq "file label" "-fw.hex" "$(tm_text_at 6 23 7)"
tm_keys M-x Enter
check_eq "exit code of the full screen" 0 "$(tm_wait_exit)"
echo "command line e2e: ok"
