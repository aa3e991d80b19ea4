#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each from its committed seeds for a
# bounded time (FUZZ_SECONDS, default 30). Any finding fails the run; the
# crashing input is left in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-30}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVR8PDF_FUZZ=ON -DVR8PDF_SANITIZE=ON -DVR8PDF_TSAN=OFF -DVR8PDF_TESTS=ON -DVR8PDF_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)" --target fuzz_append fuzz_options fuzz_png_output fuzz_carried_jpeg fuzz_carried_ccitt fuzz_carried_png fuzz_carried_jpx \
  fuzz_image_readers \
  fuzz_msvc_map

mkdir -p build-fuzz/findings
for target in append options png_output carried_jpeg carried_ccitt carried_png carried_jpx image_readers msvc_map; do
  work="build-fuzz/corpus-$target"
  rm -rf "$work" && mkdir -p "$work"
  cp tests/fuzz/corpus/"$target"/* "$work"/
  echo "== fuzz_$target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/findings/$target-" -print_final_stats=1 "$work" 2>&1 | tail -n 12
done
echo "== fuzzing found nothing"
