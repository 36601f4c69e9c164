#!/usr/bin/env bash
# Builds the Intel HEX reader's libFuzzer target with clang and runs it for a fixed time.
# Usage: scripts/fuzz.sh [SECONDS]   (build output in ${TORVEK_BUILD_DIR:-build}/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
out="${TORVEK_BUILD_DIR:-build}/fuzz"
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc fuzz/hex_reader_fuzz.cpp src/files/hex_reader.cpp -o "$out/hex_reader_fuzz"
# Seeds: the real-world files, each behind the three control bytes the target reads first.
for f in tests/data/*.hex; do
  { printf '\x00\x00\x00'; cat "$f"; } > "$out/corpus/seed-$(basename "$f")"
done
"$out/hex_reader_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" 2>&1 | tail -n 12
