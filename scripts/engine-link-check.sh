#!/bin/bash
# The engine links without the full screen: a program of run_otp and the serial line alone
# (built from the torvek_engine library only) needs no console, CP866 or screen symbol, nor
# the message catalog's set-up (the serial line's open-failure reasons still go through tr).
set -euo pipefail
bin=${1:?usage: engine-link-check.sh ENGINE_ONLY_BINARY}
symbols=$(nm -C "$bin")
bad=$(grep -E ' (con_[a-z_]+|messages_init|console_[a-z_]+|cp866_[a-z_]+|.*TerminalBackend|.*ScreenState|.*CONSOLE_IDLE)' <<<"$symbols" || true)
if [ -n "$bad" ]; then
    echo "the engine pulls in the screen:" >&2
    echo "$bad" >&2
    exit 1
fi
grep -q ' run_otp(' <<<"$symbols" || { echo "run_otp is not in $bin" >&2; exit 1; }
echo "engine-only program: no console, CP866 or screen symbol"
