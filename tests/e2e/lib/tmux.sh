# End-to-end helpers: run the real binary in an 80x25 pane of a private tmux server.
# Source it from a test script (run as `bash script.sh BUILD_DIR`):
#
#   source "$(dirname "$0")/lib/tmux.sh"
#   tm_init "$1"                  # TM_BIN, TM_DIR (temp, removed at exit), TM_WORK (the
#                                 # program's working directory, empty), TM_TERM
#   tm_run [ARG...]               # start torvek ARG... in TM_WORK (env from TM_ENV, e.g.
#                                 # TM_ENV="TERM=xterm"); any earlier run is ended first
#   tm_run_cmd 'SHELL LINE'       # run any command line in the pane instead (in TM_WORK;
#                                 # $TM_BIN is set there), e.g. '"$TM_BIN" </dev/null 2>err'
#   tm_keys KEY...                # tmux key names one at a time: M-o Escape Enter F2 C-Left
#   tm_type TEXT                  # literal text
#   tm_screen                     # the screen as text, 25 lines
#   tm_screen_e                   # the same with colour escapes (capture-pane -e)
#   tm_row N                      # screen row N (1-based) as text
#   tm_text_at COL ROW LEN        # LEN characters from column COL of row ROW
#   tm_colors COL ROW             # "FG BG" of a cell in DOS palette numbers (bold on an
#                                 # 8-colour terminal counts as bright)
#   tm_cells                      # every cell as glyph:FG:BG, blanks' FG as "-": compare
#                                 # screens with this (erased blanks differ in FG only)
#   tm_wait_text TEXT [SECS]      # wait until TEXT is on the screen, else fail
#   tm_wait_gone TEXT [SECS]      # wait until TEXT is not on the screen, else fail
#   tm_wait_colors COL ROW "FG BG" [SECS]
#   tm_wait_cursor COL ROW [SECS] # wait until the terminal cursor is at the cell
#   tm_wait_screen CELLS [SECS]   # wait until tm_cells gives exactly CELLS
#   tm_wait_exit [SECS]           # wait for the program's end; prints its exit code
#   tm_pid                        # the program's process id while it runs
#   tm_pane FORMAT                # tmux format of the pane: '#{alternate_on}' ...
#   tm_resize COLS ROWS
#   check_eq WHAT EXPECTED ACTUAL / check_contains WHAT NEEDLE HAYSTACK / fail MSG
#
# Failures print the screen and exit 1. Works without a controlling terminal (CI) and
# as any user: the server's socket and all files live in TM_DIR.

export LC_ALL=C.UTF-8
unset TMUX

TM_DEFAULT_WAIT=10

tm_init() {
    local build=${1:?usage: tm_init BUILD_DIR}
    TM_BIN=$(cd "$build" && pwd)/torvek
    [ -x "$TM_BIN" ] || { echo "no binary at $TM_BIN" >&2; exit 1; }
    command -v tmux >/dev/null || { echo "tmux is not installed" >&2; exit 1; }
    TM_DIR=$(mktemp -d "${TMPDIR:-/tmp}/torvek-e2e.XXXXXX")
    TM_WORK=$TM_DIR/work
    mkdir -p "$TM_WORK"
    trap tm_cleanup EXIT
    if infocmp tmux-256color >/dev/null 2>&1; then TM_TERM=tmux-256color; else TM_TERM=screen-256color; fi
    cat >"$TM_DIR/tmux.conf" <<EOF
set -g escape-time 0
set -g status off
set -g default-terminal $TM_TERM
set -g history-limit 0
EOF
    TM_STARTED=0
}

tm_cleanup() {
    [ -n "${TM_DIR:-}" ] || return 0
    tm_tmux kill-server 2>/dev/null || true
    rm -rf "$TM_DIR"
}

tm_tmux() { tmux -S "$TM_DIR/sock" -f "$TM_DIR/tmux.conf" "$@"; }

tm_run() {
    local line="env ${TM_ENV:-} sh -c 'echo \$\$ >\"\$TM_DIR/pid\"; exec \"\$0\" \"\$@\"' \"\$TM_BIN\""
    local a
    for a in "$@"; do line+=" $(printf '%q' "$a")"; done
    tm_run_cmd "$line"
}

tm_run_cmd() {
    rm -f "$TM_DIR/exit" "$TM_DIR/pid"
    cat >"$TM_DIR/pane.sh" <<EOF
cd $(printf '%q' "$TM_WORK") || exit 1
# Ctrl+C reaches this shell too: it must outlive a program that Ctrl+C ends, to record
# the status (the command itself starts with the default action).
trap : INT QUIT
export TM_BIN=$(printf '%q' "$TM_BIN") TM_DIR=$(printf '%q' "$TM_DIR")
$1
echo \$? >"\$TM_DIR/exit.tmp" && mv "\$TM_DIR/exit.tmp" "\$TM_DIR/exit"
exec sleep 100000
EOF
    if [ "$TM_STARTED" = 1 ]; then
        tm_tmux respawn-pane -k -t torvek "bash $TM_DIR/pane.sh"
    else
        tm_tmux new-session -d -s torvek -x 80 -y 25 "bash $TM_DIR/pane.sh"
        TM_STARTED=1
    fi
}

tm_keys() {
    local k
    for k in "$@"; do
        tm_tmux send-keys -t torvek "$k"
        sleep 0.05  # longer than the program's key-sequence pause, so keys never merge
    done
}

tm_type() { tm_tmux send-keys -t torvek -l "$1"; }

tm_screen() { tm_tmux capture-pane -p -t torvek; }
tm_screen_e() { tm_tmux capture-pane -p -e -N -t torvek; }
tm_row() { tm_tmux capture-pane -p -N -t torvek -S $(($1 - 1)) -E $(($1 - 1)); }

tm_text_at() {
    local line
    line=$(tm_row "$2")
    printf '%s\n' "${line:$(($1 - 1)):$3}"
}

# Every cell of the screen as "glyph:FG:BG" in DOS palette numbers, one row per line; a
# blank's foreground shows as "-" (terminals erase runs of blanks with any foreground).
tm_cells() { tm_tmux capture-pane -p -e -N -t torvek | tm__cells_of_stdin; }

tm__cells_of_stdin() {
    perl -CSD -e '
        my $dos = sub { my $c = shift; ($c & 10) | (($c & 1) << 2) | (($c >> 2) & 1) };
        my $pal = sub { my $c = shift; $c =~ /^\d+$/ && $c < 16 ? $dos->($c & 7) | ($c & 8) : $c };
        while (my $line = <STDIN>) {
            chomp $line;
            my ($fg, $bg, $bold) = ("default", "default", 0);
            my @cells;
            while (length $line) {
                if ($line =~ s/^\e\[([0-9;:]*)([A-Za-z])//) {
                    next unless $2 eq "m";
                    my @p = split /[;:]/, $1; @p = (0) unless @p;
                    while (@p) {
                        my $n = shift @p; $n = 0 if $n eq "";
                        if ($n == 0) { ($fg, $bg, $bold) = ("default", "default", 0) }
                        elsif ($n == 1) { $bold = 1 } elsif ($n == 22) { $bold = 0 }
                        elsif ($n >= 30 && $n <= 37) { $fg = $n - 30 } elsif ($n == 39) { $fg = "default" }
                        elsif ($n >= 40 && $n <= 47) { $bg = $n - 40 } elsif ($n == 49) { $bg = "default" }
                        elsif ($n >= 90 && $n <= 97) { $fg = $n - 90 + 8 } elsif ($n >= 100 && $n <= 107) { $bg = $n - 100 + 8 }
                        elsif (($n == 38 || $n == 48) && @p) {
                            my $kind = shift @p; my $v = "rgb";
                            if ($kind == 5) { $v = shift @p } else { splice @p, 0, 3 }
                            if ($n == 38) { $fg = $v } else { $bg = $v }
                        }
                    }
                    next;
                }
                $line =~ s/^(\e[^\[]|.)//s;
                my $ch = $1;
                next if substr($ch, 0, 1) eq "\e";
                my $f = $fg; $f += 8 if $bold && $f =~ /^\d+$/ && $f < 8;
                push @cells, $ch . ":" . ($ch eq " " ? "-" : $pal->($f)) . ":" . $pal->($bg);
            }
            print join(" ", @cells), "\n";
        }'
}

# "FG BG" of one cell, blanks included.
tm_colors() {
    tm_tmux capture-pane -p -e -N -t torvek -S $(($2 - 1)) -E $(($2 - 1)) |
        sed 's/ /x/g' | tm__cells_of_stdin | awk -v c="$1" '{ split($c, f, ":"); print f[2], f[3] }'
}
tm_fail_screen() {
    echo "---- screen ----" >&2
    tm_screen >&2 || true
    echo "----------------" >&2
}

fail() {
    echo "FAIL: $*" >&2
    tm_fail_screen
    exit 1
}

check_eq() {
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

check_contains() {
    case "$3" in *"$2"*) ;; *) fail "$1: [$2] not found in [$3]" ;; esac
}

# Polls every 50 ms until the command succeeds or SECS pass.
tm_poll() {
    local secs=$1
    shift
    local end=$((SECONDS + secs))
    while ! "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.05
    done
}

tm__has_text() { tm_screen | grep -qF -- "$1"; }
tm__lacks_text() { ! tm__has_text "$1"; }
tm__colors_are() { [ "$(tm_colors "$1" "$2")" = "$3" ]; }

tm_wait_text() {
    tm_poll "${2:-$TM_DEFAULT_WAIT}" tm__has_text "$1" || fail "text did not appear: $1"
}

tm_wait_gone() {
    tm_poll "${2:-$TM_DEFAULT_WAIT}" tm__lacks_text "$1" || fail "text did not go: $1"
}

tm_wait_colors() {
    tm_poll "${4:-$TM_DEFAULT_WAIT}" tm__colors_are "$1" "$2" "$3" ||
        fail "cell ($1,$2): expected colours $3, got $(tm_colors "$1" "$2")"
}

tm__cursor_at() { [ "$(tm_pane '#{cursor_x} #{cursor_y}')" = "$(($1 - 1)) $(($2 - 1))" ]; }
tm__screen_is() { [ "$(tm_cells)" = "$1" ]; }

tm_wait_cursor() {
    tm_poll "${3:-$TM_DEFAULT_WAIT}" tm__cursor_at "$1" "$2" ||
        fail "cursor: expected at ($1,$2), got 0-based $(tm_pane '#{cursor_x},#{cursor_y}')"
}

tm_wait_screen() {
    tm_poll "${2:-$TM_DEFAULT_WAIT}" tm__screen_is "$1" || fail "the screen is not the one expected"
}

tm_wait_exit() {
    tm_poll "${1:-$TM_DEFAULT_WAIT}" test -f "$TM_DIR/exit" || fail "the program did not end"
    cat "$TM_DIR/exit"
}

tm_pid() {
    tm_poll "$TM_DEFAULT_WAIT" test -s "$TM_DIR/pid" || fail "no process id"
    cat "$TM_DIR/pid"
}

tm_pane() { tm_tmux display-message -p -t torvek "$1"; }

tm_resize() { tm_tmux resize-window -t torvek -x "$1" -y "$2"; }
