#!/usr/bin/env bash
# A scan's Group 4 strip carried into the page: vr8pdf (its defaults: the strip
# carried as it is, once the plug-in has walked its codes) against tiff2pdf,
# which copies the strip without looking at it.
#
#   bench/carried_fax.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds vr8pdf, VR8PDF.del and bench/bench_probe (default build-bench;
# configure it with -DVR8PDF_BENCH=ON). The input is the benchmark's `text`
# page, 4960×7016 (A4 at 600 dpi). Prints the median and fastest wall time of
# RUNS processes of each (default 21), and, with valgrind, the instructions of
# one process of each (the same count on every run, however busy the machine is).
set -euo pipefail

build="$(cd "${1:-build-bench}" && pwd)"
runs="${2:-21}"
command -v tiff2pdf >/dev/null || { echo "carried_fax: tiff2pdf is not installed (Debian's libtiff-tools)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_probe" inputs text 4960 7016 "$work/a4" >/dev/null
input="$work/a4-g4.tif"

python3 - "$build/vr8pdf" "$input" "$work" "$runs" <<'EOF'
import os, statistics, subprocess, sys, time
vr8pdf, tif, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ways = {
    "vr8pdf": lambda out: [vr8pdf, "-q", "-o", out, tif],
    "tiff2pdf": lambda out: ["tiff2pdf", "-o", out, tif],
}
median = {}
for name, command in ways.items():
    out = os.path.join(work, name + ".pdf")
    times = []
    for _ in range(runs):
        if os.path.exists(out):
            os.unlink(out)  # vr8pdf would append a page to its own file
        start = time.perf_counter()
        subprocess.run(command(out), check=True, stdout=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1000)
    median[name] = statistics.median(times)
    print("%-8s wall ms: median %.2f, fastest %.2f, file %d bytes" %
          (name, median[name], min(times), os.path.getsize(out)))
print("vr8pdf / tiff2pdf: %.2fx (target 1.5x)" % (median["vr8pdf"] / median["tiff2pdf"]))
EOF

if command -v valgrind >/dev/null; then
  count() {
    rm -f "$work/counted.pdf"
    valgrind --tool=callgrind --callgrind-out-file="$work/counted.out" "$@" >/dev/null 2>&1
    callgrind_annotate "$work/counted.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { print $1; exit }'
  }
  echo "vr8pdf   instructions: $(count "$build/vr8pdf" -q -o "$work/counted.pdf" "$input")"
  echo "tiff2pdf instructions: $(count tiff2pdf -o "$work/counted.pdf" "$input")"
fi
