#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time: the code-file
# reader (Intel HEX, binary, and S-records streamed), the S-record reader and writer, the
# settings loader and the key decoder.
# Usage: scripts/fuzz.sh [SECONDS]   (per target; build output in ${TORVEK_BUILD_DIR:-build}/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
out="${TORVEK_BUILD_DIR:-build}/fuzz"
flags=(-std=c++20 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)

# target name, then its sources
targets=(
  "hex_reader fuzz/hex_reader_fuzz.cpp src/chip/hex_reader.cpp src/chip/srec.cpp src/platform/messages.cpp"
  "srec fuzz/srec_fuzz.cpp src/chip/srec.cpp src/chip/hex_reader.cpp src/platform/messages.cpp"
  "settings fuzz/settings_fuzz.cpp src/chip/settings.cpp src/platform/file_io.cpp src/platform/messages.cpp"
  "key_decoder fuzz/key_decoder_fuzz.cpp src/platform/key_decoder.cpp src/platform/cp866.cpp"
  "project fuzz/project_fuzz.cpp src/batch/batch_project.cpp src/platform/file_io.cpp src/platform/messages.cpp"
  "log_record fuzz/log_record_fuzz.cpp src/batch/log_record.cpp src/platform/messages.cpp"
)

mkdir -p "$out/corpus-hex_reader"
# Seeds of the reader: the real-world files, each behind the three control bytes it reads first.
for f in tests/data/*.hex; do
  { printf '\x00\x00\x00'; cat "$f"; } > "$out/corpus-hex_reader/seed-$(basename "$f")"
done
mkdir -p "$out/corpus-log_record"
# Seeds of the log reader: lines as the runs write them.
printf '%s' 'port=/dev/ttyUSB0 usb_serial=A10 time=2026-12-20T11:40:02+0100 host=b1 chip=Z86E08 topmark=SL1903 options=08 zone=0000-07FF fw=fw.hex fw_sum=8C16 serial=1000 write=mismatch@0012 checksum=not-run crc_otp=----' \
  > "$out/corpus-log_record/seed-chip"
printf '%s' 'port=- time=2026-12-20T11:40:02+0100 serial_unknown=5 host=b1 result=unknown' > "$out/corpus-log_record/seed-unknown"
mkdir -p "$out/corpus-srec"
# Seeds of the S-record reader: the same files as srec_cat writes them, behind one control byte.
if command -v srec_cat >/dev/null; then
  for f in tests/data/*.hex; do
    { printf '\x00'; srec_cat "$f" -intel -o - -motorola 2>/dev/null; } > "$out/corpus-srec/seed-$(basename "$f" .hex)"
  done
fi

for t in "${targets[@]}"; do
  read -r name sources <<<"$t"
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" $sources -o "$out/${name}_fuzz"
  mkdir -p "$out/corpus-$name"
  echo "fuzzing $name for ${seconds}s"
  "$out/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/$name-" "$out/corpus-$name" 2>&1 | tail -n 4
done
