#!/usr/bin/env bash
# Runs the end-to-end tests again as an ordinary user when the test command runs as root (CI),
# since users run the program without root's rights on ports, files and locks; so do the unit
# tests that root's rights make pointless (unreadable files, read-only directories).
# Every script and test binary runs under a time limit (TORVEK_TEST_LIMIT seconds, 300 by
# default, as CTest gives an end-to-end test), so a hang fails with the name of what hung.
# The user torvek-e2e is created for the run and removed at its end (with its home), unless
# it was there before the run (TORVEK_E2E_KEEP_USER=1 keeps it for the next run).
# Usage: scripts/e2e-nonroot.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || exit 0
user=torvek-e2e
created=0
if ! id "$user" >/dev/null 2>&1; then
  if ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
    echo "e2e as an ordinary user: skipped (no useradd or runuser here)"
    exit 0
  fi
  useradd --create-home --shell /bin/bash "$user"
  created=1
fi
work=$(mktemp -d /tmp/torvek-e2e.XXXXXX)
cleanup() {
  rm -rf "$work"
  if [ "$created" -eq 1 ] && [ "${TORVEK_E2E_KEEP_USER:-0}" != 1 ]; then
    userdel --remove "$user" 2>/dev/null || echo "e2e: the user $user could not be removed (userdel $user)"
  fi
}
trap cleanup EXIT
mkdir -p "$work/build"
cp -a tests scripts README.md "$work/"  # batch_make runs the README's Makefile
cp "$build/torvek" "$work/build/"
[ -x "$build/torvek-sim" ] && cp "$build/torvek-sim" "$work/build/"
chown -R "$user" "$work"
limit=${TORVEK_TEST_LIMIT:-300}
status=0
# Runs COMMAND... as the user with LOG as its output, within the time limit; on a hang,
# names the last test the log shows started (a test binary prints "[ RUN      ] NAME").
as_user() {
  local log=$1 rc=0
  shift
  timeout --kill-after=10 "$limit" runuser -u "$user" -- "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "TIMED OUT after ${limit}s$(grep -o '^\[ RUN      \] .*' "$log" | tail -n 1 | sed 's/^\[ RUN      \]/ in/')" >>"$log"
  fi
  return "$rc"
}
for script in "$work"/tests/e2e/*.sh; do
  name=$(basename "$script" .sh)
  if as_user "$work/$name.log" env -i HOME="/home/$user" PATH="$PATH" LANG=C.UTF-8 \
       bash "$script" "$work/build"; then
    echo "e2e as $user: $name passed"
  else
    echo "e2e as $user: $name FAILED"; cat "$work/$name.log"; status=1
  fi
done
# Unit tests that skip themselves under root, and those that also run here as a real user.
for t in "settings_test SettingsFile.UnwritableDirectoryIsSilent" \
         "file_reader_test LoadCodeFile.UnreadableFileWhenNotRoot" \
         "file_writer_test SaveCodeFile.ReadOnlyDirectoryWhenNotRoot:TestFolders.AReadOnlyFolderInsideIsRemovedWithTheRest" \
         "batch_mode_test BatchMode.PortTheUserMayNotOpenSaysWhy:BatchMode.ThePortStaysLockedBetweenChipsAndIsLeftAsFound" \
         "serial_ports_test SerialPorts.PermissionAdviceNamesTheNodesGroup" \
         "settings_test SettingsFile.OddFilesWithTheTestsOwnRights:SettingsFile.AFileThatCouldNotBeReadIsNotWrittenAtExit" \
         "file_save_test FileSave.EachKindOfFileWithTheTestsOwnRights:FileSave.ReadOnlyDirectoryRewritesTheFileInPlace:FileSave.ARewriteCutShortPutsTheOldBytesBack:FileSave.APathNearPathMaxIsSaved:Signals/*" \
         "preflight_checks_test PreflightChecks.WhatCanTakeALogLineAndWhatASaveCouldCreate" \
         "serial_port_test SerialPort.NoOtherProgramOpensThePortWhileItIsOpen:SerialPort.AHeldPort*"; do
  read -r bin filter <<<"$t"
  cp "$build/$bin" "$work/build/"
  chown "$user" "$work/build/$bin"
  if (cd "$work" && as_user "$work/$bin.log" env -i HOME="/home/$user" PATH="$PATH" \
        "$work/build/$bin" --gtest_filter="$filter") &&
     ! grep -q SKIPPED "$work/$bin.log"; then
    echo "as $user: $filter passed"
  else
    echo "as $user: $filter FAILED"; cat "$work/$bin.log"; status=1
  fi
done
exit $status
