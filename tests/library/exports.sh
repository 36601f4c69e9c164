#!/usr/bin/env bash
# The shared library exports torvek_* and nothing else, carries its SONAME, and says what
# it still needs (the libraries, and whether the terminal library is among them).
# Usage: exports.sh LIBRARY SYMBOLS_FILE
set -euo pipefail
lib=$1
symbols=$2
status=0
soname=$(readelf -dW "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
echo "SONAME: $soname"
[ "$soname" = libtorvek.so.1 ] || { echo "FAILED: SONAME is '$soname', not libtorvek.so.1" >&2; status=1; }
defined=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort)
echo "exported: $(echo "$defined" | wc -l) symbols"
if others=$(echo "$defined" | grep -v '^torvek_'); then
  echo "FAILED: symbols beside torvek_* exported:" >&2
  echo "$others" | head -50 >&2
  status=1
fi
for name in torvek_open torvek_close torvek_set_zone torvek_set_options torvek_set_progress torvek_cancel \
  torvek_blank torvek_read torvek_write torvek_verify torvek_checksum torvek_last_address torvek_strerror \
  torvek_load_file torvek_last_mismatch; do
  grep -qx "$name" <<<"$defined" || { echo "FAILED: $name is not exported" >&2; status=1; }
done
# The Debian symbols file names every call exported, and nothing else.
listed=$(sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$symbols" | sort)
if [ "$listed" != "$defined" ]; then
  echo "FAILED: $symbols and the library's calls differ:" >&2
  diff <(echo "$listed") <(echo "$defined") >&2 || true
  status=1
fi
echo "needed: $(readelf -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
curses=$(nm -D --undefined-only "$lib" | awk '{ print $NF }' | grep -Ec '^(initscr|newterm|wgetch|endwin|tigetstr|setupterm|cur_term|stdscr|keypad|wrefresh|doupdate|getmouse|curs_set|start_color)(@|$)' || true)
echo "terminal-library symbols still referenced: $curses"
exit $status
