#!/usr/bin/env bash
# Counts the instructions of one export through the plug-in and of the codec
# alone on the same rows, with valgrind's callgrind (the same count on every
# run, whatever else the machine does), and lists where the export's go.
#
#   bench/profile.sh BUILD_DIR KIND WIDTH HEIGHT CODING [TOP]
#
# e.g. bench/profile.sh build-bench photo 4000 3000 dct
# KIND and CODING as for bench_probe (bench/bench_probe.cpp). Only the measured
# work is counted: making the image is left out.
set -euo pipefail

if [ $# -lt 5 ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
kind="$2" width="$3" height="$4" coding="$5" top="${6:-12}"
probe="$build/bench/bench_probe"
command -v valgrind >/dev/null || { echo "profile: valgrind is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }'; }

valgrind --tool=callgrind --callgrind-out-file="$work/codec.out" --toggle-collect='bench::code_alone*' \
  "$probe" codec "$kind" "$width" "$height" "${coding%+enc128}" >/dev/null 2>"$work/codec.log"
valgrind --tool=callgrind --callgrind-out-file="$work/export.out" --toggle-collect='host::run_export*' \
  "$probe" export "$build/VR8PDF.del" "$kind" "$width" "$height" "$coding" "$work/out.pdf" \
  >/dev/null 2>"$work/export.log"

codec="$(total "$work/codec.out")"
export_count="$(total "$work/export.out")"
awk -v c="$codec" -v e="$export_count" -v what="$kind ${width}x$height $coding" 'BEGIN {
  printf "%s: codec alone %.0f instructions, export %.0f, ratio %.3f\n", what, c, e, e / c }'
echo "where the export's instructions go:"
callgrind_annotate "$work/export.out" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | grep -v 'PROGRAM TOTALS' | head -n "$top"
