#!/usr/bin/env bash
# The README's `torvek --help` block must be what the program prints. Without --update it
# fails on any difference (the readme_help test); with --update it rewrites the block, so
# a changed option is one command: scripts/readme-help.sh --update
# Usage: scripts/readme-help.sh [--update] [TORVEK]   (default: build/torvek)
set -euo pipefail
cd "$(dirname "$0")/.."
update=0
if [ "${1:-}" = --update ]; then update=1; shift; fi
torvek=${1:-${TORVEK_BUILD_DIR:-build}/torvek}
marker='<!-- torvek --help (scripts/readme-help.sh --update writes this block) -->'
grep -qxF -- "$marker" README.md || { echo "README.md: no line $marker"; exit 1; }
help=$(LC_ALL=C.UTF-8 LANGUAGE= "$torvek" --help)
# The fenced block right after the marker line, and the README with it replaced.
block=$(awk -v m="$marker" '$0 == m { on = 1; next } on == 1 && /^```/ { on = 2; next } on == 2 && /^```/ { exit } on == 2' README.md)
if [ "$block" = "$help" ]; then
  echo "README.md: the --help block is the program's"
  exit 0
fi
if [ "$update" -eq 0 ]; then
  diff -u <(printf '%s\n' "$block") <(printf '%s\n' "$help") --label README.md --label "torvek --help" || true
  echo "FAIL: README.md's --help block differs from torvek --help (scripts/readme-help.sh --update writes it)"
  exit 1
fi
tmp=$(mktemp README.md.XXXXXX)
trap 'rm -f "$tmp"' EXIT
HELP=$help awk -v m="$marker" '
  $0 == m { print; on = 1; next }
  on == 1 && /^```/ { print; print ENVIRON["HELP"]; on = 2; next }
  on == 2 && /^```/ { print; on = 0; next }
  on == 2 { next }
  { print }' README.md >"$tmp"
chmod --reference=README.md "$tmp"
mv "$tmp" README.md
trap - EXIT
echo "README.md: the --help block rewritten from $torvek --help"
