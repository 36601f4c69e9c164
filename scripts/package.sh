#!/usr/bin/env bash
# Builds the Debian packages the way Debian builds its own (dpkg-buildflags, every hardening
# feature, zero warnings): torvek, libtorvek1, libtorvek-dev and python3-torvek. Checks a
# staged `cmake --install`, lints the packages and the manual pages, installs the packages
# into a scratch root and runs them from there: --version, --help, man on the installed
# pages, the installed completion, a batch blank test against the installed torvek-sim, the
# README's C example built with the installed header and pkg-config file, and the installed
# Python module.
# Usage: scripts/package.sh   (builds in ${TORVEK_PACKAGE_DIR:-build-deb}; the .debs stay there)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${TORVEK_PACKAGE_DIR:-build-deb}
scratch=$(mktemp -d /tmp/torvek-package.XXXXXX)
sim_pid= sim2_pid=
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true; }
  [ -z "$sim2_pid" ] || { kill "$sim2_pid" 2>/dev/null; wait "$sim2_pid" 2>/dev/null || true; }
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=()
fail() { echo "FAILED: $*" >&2; failures+=("$*"); }
step() { echo "== $*"; }
export LC_ALL=C.UTF-8
scripts/deps.sh build-essential cmake libncurses-dev nlohmann-json3-dev libpq-dev \
  lintian mandoc groff-base man-db dpkg-dev bash-completion file pkgconf gettext

step "manual pages: groff -ww and mandoc -T lint"
timeout 120 scripts/man-lint.sh || fail "manual pages have lint messages"

step "hardened build (dpkg-buildflags, hardening=+all) in $build"
# The library in the multiarch folder, as Debian's own (and debhelper's cmake) put it.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DTORVEK_DEBIAN_BUILDFLAGS=ON -DTORVEK_TESTS=OFF \
  -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$scratch/configure.log" ||
  { cat "$scratch/configure.log"; exit 1; }
# A clean build, so that every warning of the shipped code shows, not only the new ones.
cmake --build "$build" --clean-first -j"$(nproc)" --target torvek torvek-sim torvek_docs torvek_shared \
  >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
if grep -q 'warning:' "$scratch/build.log"; then
  grep -B2 -A4 'warning:' "$scratch/build.log"
  fail "the hardened build has warnings"
else
  echo "no warnings"
fi

step "staged install: DESTDIR=… cmake --install --prefix /usr"
DESTDIR="$scratch/stage" cmake --install "$build" --prefix /usr >/dev/null
(cd "$scratch/stage" && find . -type f | LC_ALL=C sort) >"$scratch/staged.txt"
completions=$(pkg-config --variable=completionsdir bash-completion 2>/dev/null ||
  echo /usr/share/bash-completion/completions)
printf '%s\n' ./usr/bin/torvek ./usr/bin/torvek-sim \
  ".$completions/torvek" \
  "./usr/lib/$multiarch/libtorvek.so.1.0.0" "./usr/lib/$multiarch/pkgconfig/torvek.pc" ./usr/include/torvek/torvek.h \
  ./usr/lib/python3/dist-packages/torvek/__init__.py ./usr/lib/python3/dist-packages/torvek/_location.py \
  ./usr/share/doc/torvek/README.md ./usr/share/locale/ru/LC_MESSAGES/torvek.mo \
  ./usr/share/man/man1/torvek-sim.1.gz ./usr/share/man/man1/torvek.1.gz |
  LC_ALL=C sort >"$scratch/expected.txt"
if diff -u "$scratch/expected.txt" "$scratch/staged.txt"; then
  echo "exactly the programs, the library and its header, pkg-config file and Python module, the manual pages, the README, the catalog and the completion"
else
  fail "cmake --install installs other files than expected"
fi

step "cpack -G DEB"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb=$(ls "$build"/torvek_1.01-*_"$arch".deb)
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Section Depends Maintainer
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libncursesw6* ]] || fail "Depends has no ncursesw runtime: $depends"
[[ $depends == *libpq5* ]] || fail "Depends has no libpq runtime: $depends"
[ "$(dpkg-deb --field "$deb" Section)" = electronics ] || fail "section is not electronics"
# The library's packages, split as Debian splits a library.
lib_deb=$(ls "$build"/libtorvek1_1.01-*_"$arch".deb)
dev_deb=$(ls "$build"/libtorvek-dev_1.01-*_"$arch".deb)
py_deb=$(ls "$build"/python3-torvek_1.01-*_all.deb)
debs=("$deb" "$lib_deb" "$dev_deb" "$py_deb")
for d in "$lib_deb" "$dev_deb" "$py_deb"; do
  dpkg-deb --field "$d" Package Version Architecture Section Depends
done
if dpkg-deb -c "$deb" | grep -Eq 'libtorvek|include/|dist-packages'; then fail "torvek carries the library's files"; fi
[ "$(dpkg-deb -c "$lib_deb" | awk '{ print $6 }' | grep -c '/libtorvek\.so\.1')" -eq 2 ] ||
  fail "libtorvek1 does not hold libtorvek.so.1 and its file"
dpkg-deb -c "$lib_deb" | grep -q 'libtorvek\.so ' && fail "libtorvek1 holds the link of the -dev package"
[ "$(dpkg-deb --info "$lib_deb" shlibs)" = "libtorvek 1 libtorvek1 (>= 1.01-1)" ] || fail "libtorvek1: no shlibs entry"
[[ $(dpkg-deb --field "$dev_deb" Depends) == *"libtorvek1 (= 1.01-"* ]] || fail "libtorvek-dev does not depend on libtorvek1"
[[ $(dpkg-deb --field "$py_deb" Depends) == *python3* ]] || fail "python3-torvek does not depend on python3"

step "lintian"
# No errors, no hardening tag, and no warning but the accepted one: the package is not
# uploaded to Debian, so its first changelog entry has no ITP bug to close.
accepted_warnings='initial-upload-closes-no-bugs'
lintian_status=0
lintian --fail-on error --display-info "${debs[@]}" >"$scratch/lintian.txt" 2>&1 || lintian_status=$?
grep -Ev 'running with root privileges is not recommended|do not recommend running it with root' \
  "$scratch/lintian.txt" || echo "(lintian: no tags)"
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"
if grep -q 'hardening-' "$scratch/lintian.txt"; then fail "lintian reports hardening tags"; fi
if grep '^W: ' "$scratch/lintian.txt" | grep -Ev "^W: [a-z0-9.+-]+: ($accepted_warnings) "; then
  fail "lintian reports warnings beyond the accepted ones"
fi

step "the package in a scratch root"
root="$scratch/root"
for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done
for bin in torvek torvek-sim; do
  elf="$root/usr/bin/$bin"
  if command -v hardening-check >/dev/null; then
    hardening-check "$elf" || fail "$bin: hardening-check"
  fi
  # What hardening-check looks at, from readelf alone (binutils is always here).
  headers=$(readelf -lW "$elf") dynamic=$(readelf -dW "$elf") symbols=$(readelf --dyn-syms -W "$elf")
  grep -q 'GNU_RELRO' <<<"$headers" || fail "$bin: no RELRO"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || fail "$bin: no BIND_NOW"
  grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "$bin: not PIE"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$bin: no stack protector"
  grep -q '__[a-z_]*_chk@' <<<"$symbols" || fail "$bin: no _FORTIFY_SOURCE functions"
done
echo "RELRO, BIND_NOW, PIE, stack protector and fortified functions in both programs"

cd "$scratch"  # no TORVEK.CFG here: the runs below start from the program's defaults
run() {  # run WHAT EXPECTED_STATUS COMMAND...: stdout to $scratch/out
  local what=$1 expected=$2 status=0
  shift 2
  timeout 60 "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  if [ "$status" -ne "$expected" ]; then
    fail "$what: exit $status, expected $expected: $(head -c 300 "$scratch/err")"
    return 1
  fi
}
if run "torvek --version" 0 "$root/usr/bin/torvek" --version; then
  cat "$scratch/out"
  [ "$(wc -l <"$scratch/out")" -eq 1 ] || fail "torvek --version is not one line"
elif grep -q 'not a terminal' "$scratch/err"; then
  fail "this torvek has no batch mode: --version, --help and --blank took the full-screen path"
fi
if run "torvek --help" 0 "$root/usr/bin/torvek" --help; then
  lines=$(wc -l <"$scratch/out")
  echo "torvek --help: $lines lines"
  [ "$lines" -lt 40 ] || fail "torvek --help has $lines lines (at most 39)"
  for option in --blank --write --verify --read --checksum --port --chip --topmark --zone \
    --options --format --base --lenient --quiet --log --repeat --serial --serial-file --json; do
    grep -q -- "$option" "$scratch/out" || fail "torvek --help does not list $option"
  done
fi
# The catalog is found beside the installed program (../share/locale), as under /usr.
if locale -a 2>/dev/null | grep -qix 'ru_RU\.utf-\?8'; then
  if LC_ALL=ru_RU.UTF-8 run "torvek --help in Russian" 0 "$root/usr/bin/torvek" --help; then
    grep -q '^вызов: torvek' "$scratch/out" || fail "torvek --help under ru_RU.UTF-8 is not Russian"
  fi
else
  echo "no ru_RU.UTF-8 locale (scripts/locale.sh makes it): the Russian --help not checked"
fi
for page in torvek torvek-sim; do
  if MANPAGER=cat MANWIDTH=80 timeout 60 man -l "$root/usr/share/man/man1/$page.1.gz" >"$scratch/man.txt" 2>"$scratch/man.err" &&
     [ ! -s "$scratch/man.err" ] && grep -q "^NAME" "$scratch/man.txt" &&
     grep -q "^EXIT STATUS" "$scratch/man.txt"; then
    echo "man -l $page.1.gz: $(wc -l <"$scratch/man.txt") lines, no messages"
  else
    fail "man -l $page.1.gz: $(head -c 300 "$scratch/man.err")"
  fi
done
TORVEK_COMPLETION="$root$completions/torvek" PATH="$root/usr/bin:$PATH" timeout 120 bash "$repo/tests/completion/completion_test.sh" ||
  fail "the installed bash completion"

# A batch blank test and checksum of a fresh emulated Z86E02 (512 bytes of FFh: FE00).
"$root/usr/bin/torvek-sim" --chip Z86E02 --link "$scratch/com1" >"$scratch/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do [ -e "$scratch/com1" ] && break; sleep 0.05; done
if [ ! -e "$scratch/com1" ]; then
  fail "the installed torvek-sim did not start: $(cat "$scratch/sim.log")"
elif run "torvek --blank on the installed torvek-sim" 0 \
       "$root/usr/bin/torvek" --port "$scratch/com1" --chip Z86E02 --blank --checksum; then
  checksum=$(cat "$scratch/out")
  [ "$checksum" = FE00 ] || fail "checksum of a blank Z86E02 is '$checksum', expected FE00"
  echo "batch --blank --checksum on the installed torvek-sim: passed, $checksum"
fi

# The library from its packages: the README's C example built with nothing but the installed
# header and pkg-config file, and the installed Python module, each against the emulator.
readme_example() {
  awk -v lang="$1" '/^## Library and Python/ { on = 1; next } on && /^## / { exit }
    on && !done && $0 == "```" lang { inside = 1; next } inside && /^```/ { inside = 0; done = 1 } inside' "$repo/README.md"
}
readme_example c >"$scratch/burn.c"
printf ':0400100001020304E2\n:00000001FF\n' >"$scratch/fw.hex"
"$root/usr/bin/torvek-sim" --chip Z86E08 --link "$scratch/com2" >"$scratch/sim2.log" 2>&1 &
sim2_pid=$!
for _ in $(seq 200); do [ -e "$scratch/com2" ] && break; sleep 0.05; done
pc_dir="$root/usr/lib/$multiarch/pkgconfig"
if ! cc -Wall -Wextra -Werror -o "$scratch/burn" "$scratch/burn.c" $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs torvek) \
     2>"$scratch/cc.err"; then
  fail "the README's C example does not build against libtorvek-dev: $(head -c 300 "$scratch/cc.err")"
elif run "the README's C example on the installed libtorvek1" 0 env LD_LIBRARY_PATH="$root/usr/lib/$multiarch" \
       "$scratch/burn" "$scratch/com2" E08 "$scratch/fw.hex"; then
  echo "the README's C example, built from libtorvek-dev: $(cat "$scratch/out")"
fi
if run "the installed Python module" 0 env PYTHONPATH="$root/usr/lib/python3/dist-packages" /usr/bin/python3 -c '
import sys, torvek
assert torvek._lib()._name.startswith(sys.argv[2]), torvek._lib()._name
with torvek.Programmer(sys.argv[1], chip="E08", zone=(0x10, 0x13)) as p:
    p.verify(bytes(0x10) + bytes([1, 2, 3, 4]))
    print("%04X" % p.checksum())' "$scratch/com2" "$root/"; then
  [ "$(cat "$scratch/out")" = 000A ] || fail "the installed Python module read the sum $(cat "$scratch/out"), expected 000A"
  echo "python3-torvek on the installed libtorvek1: verify passed, checksum $(cat "$scratch/out")"
fi
kill "$sim2_pid" 2>/dev/null; wait "$sim2_pid" 2>/dev/null || true
sim2_pid=

if [ ${#failures[@]} -gt 0 ]; then
  echo "package checks FAILED:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "package checks passed: ${debs[*]}"
