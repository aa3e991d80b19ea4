#!/usr/bin/env python3
"""A 100-MP PNG whose IDAT data vr8pdf carries: its peak memory and time, this build against one before.

The picture, made by bench_probe (`png-input`), is the benchmark's photo at
10000×10000 (100 megapixels) as a PNG with adaptive row filters, which vr8pdf
carries as it is: the plug-in checks the IDAT data by inflating it, then
writes it into the page. Each build's vr8pdf runs with its defaults, the two
builds one after another in every run (forward and backward in turn). Peak:
the largest resident set size over the runs (bench_probe `run`, the child's
ru_maxrss, which includes a floor of a few MiB lent by the measuring process);
time: the median wall time (min–max). Target: a peak of at most 40 MiB
(before the data was read out of the file piece by piece, the command held a
copy of the file and the IDAT payloads joined: about twice the file's size).

    bench/carried_png.py --build-dir build-bench [--before BUILD] [--runs 3] [--size 10000x10000]

BUILD is a Release build of vr8pdf and VR8PDF.del from before a change (e.g.
from `git archive` of that commit). Writes carried_png.md and carried_png.json
into --out; `--from-json FILE` writes the table again from saved figures.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import saved_report  # noqa: E402  (the figures and table written beside each other)

TARGET_MIB = 40


def figures(line):
    return {key: value for key, value in (word.split("=", 1) for word in line.split())}


def run_once(probe, vr8pdf, png, output):
    """One conversion, measured by bench_probe in a process of its own."""
    done = subprocess.run([probe, "run", output, "--", vr8pdf, "-q", "-o", output, png],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit("carried_png: %s failed: %s" % (vr8pdf, done.stderr.strip()))
    values = figures(done.stdout.strip().splitlines()[-1])
    return {"wall_s": float(values["wall_s"]), "peak_kib": int(values["peak_kib"]),
            "bytes": int(values["bytes"])}


def carried(vr8pdf, png, output):
    """Whether the build carries the PNG's data, as its "added" line says."""
    if os.path.exists(output):
        os.unlink(output)
    said = subprocess.run([vr8pdf, "-o", output, png], capture_output=True, text=True).stdout
    return "its own data carried as it is" in said


def collect(args):
    probe = os.path.join(args.build_dir, "bench", "bench_probe")
    builds = {"this build": args.build_dir}
    if args.before:
        builds = {"before": args.before, "this build": args.build_dir}
    commands = {name: os.path.abspath(os.path.join(folder, "vr8pdf"))
                for name, folder in builds.items()}
    width, height = (int(side) for side in args.size.split("x"))
    work = tempfile.mkdtemp(prefix="vr8pdf-carried-png-", dir=args.work)
    report = {"runs": args.runs, "size": [width, height], "builds": {}}
    try:
        png = os.path.join(work, "photo.png")
        subprocess.run([probe, "png-input", "photo", str(width), str(height), png], check=True,
                       capture_output=True)
        report["input_bytes"] = os.path.getsize(png)
        output = os.path.join(work, "out.pdf")
        samples = {name: [] for name in commands}
        for name, vr8pdf in commands.items():
            report["builds"][name] = {"carried": carried(vr8pdf, png, output)}
        names = list(commands)
        for run in range(args.runs):
            for name in (names if run % 2 == 0 else list(reversed(names))):
                samples[name].append(run_once(probe, commands[name], png, output))
        for name, got in samples.items():
            report["builds"][name].update({
                "wall": statistics.median(s["wall_s"] for s in got),
                "wall_min": min(s["wall_s"] for s in got),
                "wall_max": max(s["wall_s"] for s in got),
                "peak_kib": max(s["peak_kib"] for s in got),
                "bytes": got[0]["bytes"]})
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report


def table(report):
    width, height = report["size"]
    lines = ["# A carried PNG at %g MP: peak memory" % (width * height / 1e6), "",
             "The photo at %d×%d as a PNG of %.1f MB, through vr8pdf with its defaults (its IDAT "
             "data carried as it is). Time: median of %d runs (min–max). Peak: the largest "
             "maximum resident set size of the runs, a floor of a few MiB of the measuring "
             "process included. Target: peak at most %d MiB."
             % (width, height, report["input_bytes"] / 1e6, report["runs"], TARGET_MIB), "",
             "| build | carried | time s | peak MiB | file MB | target |",
             "|---|---|---:|---:|---:|---|"]
    for name, cell in report["builds"].items():
        peak = cell["peak_kib"] / 1024
        lines.append("| %s | %s | %.2f (%.2f–%.2f) | %.1f | %.1f | %s |" % (
            name, "yes" if cell["carried"] else "no", cell["wall"], cell["wall_min"],
            cell["wall_max"], peak, cell["bytes"] / 1e6,
            "met" if peak <= TARGET_MIB else "missed"))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, os.pardir, "build-bench"))
    parser.add_argument("--before", help="a build from before a change, measured beside it")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", default="10000x10000", help="WIDTHxHEIGHT of the photo")
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--work", default=None, help="folder for the input (default: the system's)")
    parser.add_argument("--from-json", help="write the table again from these saved figures")
    parser.add_argument("--strict", action="store_true",
                        help="exit 1 when this build does not carry the data")
    args = parser.parse_args()
    report = saved_report.load_or_collect(args, "carried_png", collect)
    os.makedirs(args.out, exist_ok=True)
    saved_report.write_table(table(report), args.out, "carried_png")
    if args.strict and not report["builds"]["this build"]["carried"]:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
