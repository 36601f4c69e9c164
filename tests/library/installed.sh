#!/usr/bin/env bash
# Installs the build into a scratch prefix with `cmake --install`, builds a C99 and a C++
# program against the installed header with nothing but `pkg-config --cflags --libs torvek`,
# and runs them against emulators; then the C and the Python example of the README's
# "Library and Python" section, as a user would. Usage: installed.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/torvek-library.XXXXXX)
source "$here/sims.sh"

prefix=$work/prefix
cmake --install "$BUILD" --prefix "$prefix" >"$work/install.log"
pc=$(dirname "$(find "$prefix" -name torvek.pc)")
export PKG_CONFIG_PATH=$pc
echo "pkg-config: $(pkg-config --cflags --libs torvek)"
# The installed files only: no include path into the source tree, no library of the build.
cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/c_program" "$here/c_program.c" $(pkg-config --cflags --libs torvek)
c++ -std=c++17 -Wall -Wextra -Werror -pedantic -o "$work/cxx_program" "$here/cxx_program.cpp" \
  $(pkg-config --cflags --libs torvek) -pthread
libdir=$(pkg-config --variable=libdir torvek)
export LD_LIBRARY_PATH=$libdir
ldd "$work/c_program" | grep -q "$libdir/libtorvek.so.1" || { echo "c_program does not load the installed library" >&2; exit 1; }

sim_start plain --chip Z86E08
sim_start silent --chip Z86E02 --silent
sim_start stuck --chip Z86E08 --stuck 0x42=0x00 --no-option-answer
sim_start timed --chip Z86E08 --line-timing
mkdir "$work/files"
status=0
preloaded "$work/c_program" "$work/plain" "$work/silent" "$work/stuck" "$work/timed" "$work/files" >"$work/c.out" 2>&1 || status=1
cat "$work/c.out"
# Nothing but the program's own lines: the library writes nothing on stdout or stderr.
if grep -Ev '^(cancelled by SIGALRM at [0-9A-F]{4}|passed|FAILED)$|check failed|gave -?[0-9]+ ' "$work/c.out"; then
  echo "the library wrote the lines above" >&2
  status=1
fi
sim_start plain4 --chip Z86E04
sim_start timed2 --chip Z86E08 --line-timing
preloaded "$work/cxx_program" "$work/plain4" "$work/timed2" >"$work/cxx.out" 2>&1 || status=1
cat "$work/cxx.out"

# The README's examples: the first ```c and the first ```python block of the section.
readme=$here/../../README.md
example() {
  awk -v lang="$1" '/^## Library and Python/ { on = 1; next } on && /^## / { exit }
    on && !done && $0 == "```" lang { inside = 1; next } inside && /^```/ { inside = 0; done = 1 } inside' "$readme"
}
example c >"$work/burn.c"
example python >"$work/burn.py"
[ -s "$work/burn.c" ] && [ -s "$work/burn.py" ] || { echo "no C or Python example in the README" >&2; exit 1; }
cc -Wall -Wextra -Werror -o "$work/burn" "$work/burn.c" $(pkg-config --cflags --libs torvek)
printf ':0400100001020304E2\n:00000001FF\n' >"$work/fw.hex"
sim_start burn1 --chip Z86E08
sim_start burn2 --chip Z86E08
sim_start burn3 --chip Z86E08 --stuck 0x11=0xFF
sim_start burn4 --chip Z86E08 --stuck 0x11=0xFF
preloaded "$work/burn" "$work/burn1" E08 "$work/fw.hex" >"$work/burn.out" 2>"$work/burn.err" ||
  { echo "the README's C example failed:" >&2; cat "$work/burn.err" >&2; status=1; }
grep -q '^passed, checksum ' "$work/burn.out" || { echo "the C example did not pass" >&2; status=1; }
if preloaded "$work/burn" "$work/burn3" E08 "$work/fw.hex" >"$work/burn.out" 2>"$work/burn.err" ||
  ! grep -q 'address 0011: expected 02, the chip has FF' "$work/burn.err"; then
  echo "the C example did not report the stuck cell:" >&2
  cat "$work/burn.err" >&2
  status=1
fi
module=$(dirname "$(dirname "$(find "$prefix" -path '*/torvek/__init__.py')")")
PYTHONPATH=$module preloaded_python /usr/bin/python3 "$work/burn.py" "$work/burn2,$work/burn4" E08 "$work/fw.hex" \
  >"$work/py.out" 2>"$work/py.err" && { echo "the Python example passed a stuck cell" >&2; status=1; }
cat "$work/py.out"
grep -qx "$work/burn2: passed, checksum F40E" "$work/py.out" &&
  grep -qx "$work/burn4: mismatch at 0011: expected 02, chip FF" "$work/py.out" ||
  { echo "the README's Python example gave other results:" >&2; cat "$work/py.err" >&2; status=1; }
exit $status
