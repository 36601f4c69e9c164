#!/usr/bin/env bash
# Lints the manual pages with groff (every warning on, UTF-8 device for the Russian texts)
# and mandoc; any message fails. Exits 77 (skipped) when neither tool is installed.
# Usage: scripts/man-lint.sh [PAGE...]   (default: man/*.1)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- man/*.1
have=0 status=0
for page in "$@"; do
  if command -v groff >/dev/null; then
    have=1
    out=$(groff -k -Tutf8 -man -ww -z "$page" 2>&1) || status=1
    [ -z "$out" ] || { echo "groff: $out"; status=1; }
  fi
  if command -v mandoc >/dev/null; then
    have=1
    out=$(mandoc -T lint -W style "$page" 2>&1) || status=1
    [ -z "$out" ] || { echo "$out"; status=1; }
  fi
done
if [ "$have" -eq 0 ]; then
  echo "man pages: neither groff nor mandoc installed; not checked"
  exit 77
fi
[ "$status" -eq 0 ] && echo "man pages: groff -ww and mandoc -T lint clean: $*"
exit "$status"
