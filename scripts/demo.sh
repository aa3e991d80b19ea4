#!/usr/bin/env bash
# Sets up a fresh machine, builds the plug-in and the vr8pdf command, and turns a
# generated sample image into build/sample.pdf.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR8PDF_TESTS=OFF -DVR8PDF_BENCH=OFF
cmake --build build -j "$(nproc)"

# A 320 by 200 colour gradient as a binary PPM.
sample=build/sample.ppm
{
  printf 'P6\n320 200\n255\n'
  LC_ALL=C awk 'BEGIN {
    for (y = 0; y < 200; y++)
      for (x = 0; x < 320; x++)
        printf "%c%c%c", int(x * 255 / 319), int(y * 255 / 199), int((x + y) * 255 / 518)
  }'
} > "$sample"

rm -f build/sample.pdf
build/vr8pdf --title "Sample" -c flate --png-filter paeth -o build/sample.pdf "$sample"
echo "wrote build/sample.pdf ($(stat -c %s build/sample.pdf) bytes)"
if command -v pdfinfo >/dev/null; then pdfinfo build/sample.pdf | grep -E '^(Pages|Page size|Title):'; fi
