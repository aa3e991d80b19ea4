#!/usr/bin/env bash
# Sets up what the build needs, builds the plug-in and the vr8pdf command in
# build-demo/ (a folder of its own, so that the test command's build/ keeps the
# options it sets), and turns a generated sample image into build-demo/sample.pdf.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR8PDF_TESTS=OFF -DVR8PDF_BENCH=OFF
cmake --build build-demo -j "$(nproc)"

# A 320 by 200 colour gradient as a binary PPM.
sample=build-demo/sample.ppm
{
  printf 'P6\n320 200\n255\n'
  LC_ALL=C awk 'BEGIN {
    for (y = 0; y < 200; y++)
      for (x = 0; x < 320; x++)
        printf "%c%c%c", int(x * 255 / 319), int(y * 255 / 199), int((x + y) * 255 / 518)
  }'
} > "$sample"

build-demo/vr8pdf --title "Sample" -c flate --replace -o build-demo/sample.pdf "$sample"
echo "wrote build-demo/sample.pdf ($(stat -c %s build-demo/sample.pdf) bytes)"
if command -v pdfinfo >/dev/null; then pdfinfo build-demo/sample.pdf | grep -E '^(Pages|Page size|Title):'; fi
