#!/usr/bin/env bash
# Runs the end-to-end tests again as an ordinary user when the test command runs as root (CI),
# since users run the program without root's rights on ports, files and locks.
# Usage: scripts/e2e-nonroot.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || exit 0
user=torvek-e2e
if ! id "$user" >/dev/null 2>&1; then
  if ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
    echo "e2e as an ordinary user: skipped (no useradd or runuser here)"
    exit 0
  fi
  useradd --create-home --shell /bin/bash "$user"
fi
work=$(mktemp -d /tmp/torvek-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
cp -a tests scripts "$work/"
cp "$build/torvek" "$work/build/"
[ -x "$build/torvek-sim" ] && cp "$build/torvek-sim" "$work/build/"
chown -R "$user" "$work"
status=0
for script in "$work"/tests/e2e/*.sh; do
  name=$(basename "$script" .sh)
  if runuser -u "$user" -- env -i HOME="/home/$user" PATH="$PATH" LANG=C.UTF-8 \
       bash "$script" "$work/build" >"$work/$name.log" 2>&1; then
    echo "e2e as $user: $name passed"
  else
    echo "e2e as $user: $name FAILED"; cat "$work/$name.log"; status=1
  fi
done
exit $status
