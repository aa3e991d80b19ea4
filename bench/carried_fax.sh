#!/usr/bin/env bash
# A scan's Group 4 strip carried into the page: vr8pdf (its defaults: the strip
# carried as it is, once the plug-in has walked its codes) against tiff2pdf,
# which copies the strip without looking at it. Two pages: the benchmark's
# `text` page, 4960×7016 (A4 at 600 dpi), and a 64×64 one, whose time is
# nearly all the process's own: starting, loading its libraries and the
# plug-in, writing the file safely (a new file, synced, renamed into place).
#
#   bench/carried_fax.sh [--before OLD_BUILD] [--work DIR] [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds vr8pdf, VR8PDF.del and bench/bench_probe (default build-bench;
# configure it with -DVR8PDF_BENCH=ON); OLD_BUILD another build's vr8pdf and
# VR8PDF.del, measured the same way (e.g. of `git archive` of the commit before
# a change). The outputs go to DIR (default a new folder under the temporary
# folder; give a tmpfs such as /dev/shm to leave the disk's syncs out). Prints
# the median and fastest wall time of RUNS processes of each (default 21), one
# of each after the other in every run (forward, then backward), and, with
# valgrind, the instructions of one process of each (the same count on every
# run, however busy the machine is).
set -euo pipefail

before=""
work_parent=""
while [[ $# -gt 0 && "$1" == --* ]]; do
  case "$1" in
    --before) before="$(cd "$2" && pwd)"; shift 2 ;;
    --work) work_parent="$(cd "$2" && pwd)"; shift 2 ;;
    *) echo "carried_fax: unknown option $1" >&2; exit 2 ;;
  esac
done
build="$(cd "${1:-build-bench}" && pwd)"
runs="${2:-21}"
command -v tiff2pdf >/dev/null || { echo "carried_fax: tiff2pdf is not installed (Debian's libtiff-tools)" >&2; exit 1; }

work="$(mktemp -d ${work_parent:+-p "$work_parent"})"
trap 'rm -rf "$work"' EXIT
"$build/bench/bench_probe" inputs text 4960 7016 "$work/a4" >/dev/null
"$build/bench/bench_probe" inputs text 64 64 "$work/small" >/dev/null

python3 - "$work" "$runs" "$build/vr8pdf" "${before:+$before/vr8pdf}" <<'EOF'
import os, shutil, statistics, subprocess, sys, time
work, runs, vr8pdf, before = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ways = {"vr8pdf": vr8pdf}
if before:
    ways["before"] = before
ways["tiff2pdf"] = None
valgrind = shutil.which("valgrind")


def command(name, out, tif):
    if ways[name] is None:
        return ["tiff2pdf", "-o", out, tif]
    return [ways[name], "-q", "-o", out, tif]


def instructions(argv, out):
    counted = os.path.join(work, "counted.out")
    if os.path.exists(out):
        os.unlink(out)
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + counted] + argv,
                   check=True, capture_output=True)
    with open(counted) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    return None


for page, tif in (("A4 600 dpi", "a4-g4.tif"), ("64x64", "small-g4.tif")):
    tif = os.path.join(work, tif)
    times = {name: [] for name in ways}
    for run in range(runs):
        order = list(ways) if run % 2 == 0 else list(reversed(ways))
        for name in order:
            out = os.path.join(work, name + ".pdf")
            if os.path.exists(out):
                os.unlink(out)  # vr8pdf would append a page to its own file
            start = time.perf_counter()
            subprocess.run(command(name, out, tif), check=True, stdout=subprocess.DEVNULL)
            times[name].append((time.perf_counter() - start) * 1000)
    other = statistics.median(times["tiff2pdf"])
    for name, samples in times.items():
        median = statistics.median(samples)
        out = os.path.join(work, name + ".pdf")
        counted = instructions(command(name, out, tif), out) if valgrind else None
        print("%-10s %-8s wall ms: median %.2f, fastest %.2f, %.2fx tiff2pdf; file %d bytes%s" %
              (page, name, median, min(samples), median / other, os.path.getsize(out),
               "; instructions %d" % counted if counted else ""))
EOF
