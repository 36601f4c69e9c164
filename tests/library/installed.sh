#!/usr/bin/env bash
# Installs the build into a scratch prefix with `cmake --install`, builds a C99 and a C++
# program against the installed header with nothing but `pkg-config --cflags --libs torvek`,
# and runs them against emulators. Usage: installed.sh BUILD_DIR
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
"$work/c_program" "$work/plain" "$work/silent" "$work/stuck" "$work/timed" "$work/files" >"$work/c.out" 2>&1 || status=1
cat "$work/c.out"
sim_start plain4 --chip Z86E04
sim_start timed2 --chip Z86E08 --line-timing
"$work/cxx_program" "$work/plain4" "$work/timed2" >"$work/cxx.out" 2>&1 || status=1
cat "$work/cxx.out"
exit $status
