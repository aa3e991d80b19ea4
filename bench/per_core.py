#!/usr/bin/env python3
"""Speed per core: `vr8pdf --threads 1 -c flate` against `tiff2pdf -z`.

The 24-bit photo at 12 and 48 megapixels from PNG, PPM and TIFF inputs and
the palette picture from PNG and TIFF, each converted by vr8pdf on one thread
(the command's own choice of row filters: adaptive for colour, none for
palette rows; zlib's default level) and by tiff2pdf -z from the
uncompressed TIFF. For each: the instructions of the whole process, counted
by valgrind's callgrind (the same count on every run, however busy the
machine), and the wall time, CPU time, peak memory and file size over
--runs runs, alternating forward and backward as bench.py does.

    bench/per_core.py --build-dir build-bench [--runs 3] [--jobs 4] [--out bench/results]
                      [--before BUILD]

Each vr8pdf way runs with its default coder (libdeflate codes the chunks) and,
as "-zlib", with --zlib-deflate.
--before BUILD counts the instructions of the same conversions by the vr8pdf
of another build folder (e.g. one made from `git archive` of an earlier
commit), for the table's "× before" column.

The build folder must hold bench_probe and vr8pdf (bench/run.sh makes one).
Writes per_core.md and per_core.json into --out.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the probe, its parser and the summaries)
import saved_report  # noqa: E402  (the figures and table written beside each other)

PICTURES = [("photo-12mp", "photo", 4000, 3000),
            ("photo-48mp", "photo", 8000, 6000),
            ("palette-12mp", "indexed", 4000, 3000)]
# From the issue: at 12 MP, at most this many times tiff2pdf's instructions,
# with the file at least this much smaller.
INSTRUCTION_TARGET = 3.0
SIZE_TARGET = 0.35
# With the fast deflate: at most this many times tiff2pdf's instructions, the
# file at least this much smaller.
FAST_INSTRUCTION_TARGET = 1.5
FAST_SIZE_TARGET = 0.30
# The command's own choice of row filters (colour filtered, palette rows not).
VR8PDF_FLATE = ["-q", "-c", "flate", "--threads", "1"]


def ways_for(tools, files, colour, output, vr8pdf=None):
    ways = {}
    for form in ("png", "ppm", "tif"):
        if form == "ppm" and not colour:
            continue
        for zlib in (False, True):
            name = "vr8pdf-" + form + ("-zlib" if zlib else "")
            ways[name] = [vr8pdf or tools["vr8pdf"]] + VR8PDF_FLATE + \
                (["--zlib-deflate"] if zlib else []) + ["-o", output, files[form]]
    ways["tiff2pdf"] = [tools["tiff2pdf"], "-z", "-o", output, files["tif"]]
    return ways


def instructions(argv, work, name):
    """The instructions of one run of argv, its children included."""
    out_file = os.path.join(work, name + ".callgrind")
    output = argv[argv.index("-o") + 1]
    scratch = output + "." + name
    argv = [scratch if a == output else a for a in argv]
    run = subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes",
                          "--callgrind-out-file=" + out_file + ".%p"] + argv,
                         capture_output=True, text=True)
    if run.returncode != 0:
        return {"error": (run.stderr.strip().splitlines() or ["exit %d" % run.returncode])[-1]}
    total = 0
    for entry in os.listdir(work):
        if entry.startswith(name + ".callgrind."):
            with open(os.path.join(work, entry)) as f:
                for line in f:
                    match = re.match(r"^(?:summary|totals): (\d+)", line)
                    if match:
                        total += int(match.group(1))
                        break
    if os.path.exists(scratch):
        os.unlink(scratch)
    return {"instructions": total}


def measure(args):
    tools, _ = bench.find_tools(argparse.Namespace(build_dir=args.build_dir, no_converters=False))
    if not tools.get("vr8pdf") or not tools.get("tiff2pdf") or not shutil.which("valgrind"):
        raise SystemExit("per_core: needs vr8pdf in the build, tiff2pdf and valgrind")
    work = tempfile.mkdtemp(prefix="vr8pdf-per-core-")
    report = {"pictures": {}, "runs": args.runs}
    try:
        for picture in PICTURES:
            name, kind, width, height = picture
            prefix = os.path.join(work, name)
            made = subprocess.run([tools["probe"], "inputs", kind, str(width), str(height), prefix],
                                  capture_output=True, text=True)
            if made.returncode != 0:
                raise SystemExit("per_core: cannot make %s: %s" % (name, made.stderr.strip()))
            files = {form: prefix + "." + form for form in ("bmp", "png", "tif", "ppm")}
            output = os.path.join(work, "out.pdf")
            ways = ways_for(tools, files, kind == "photo", output)
            bench.log("%s: %s" % (name, ", ".join(ways)))
            before = {}
            if args.before:
                # The same conversions by an earlier build (no fast deflate there).
                old = os.path.join(os.path.abspath(args.before), "vr8pdf")
                before = {way: argv for way, argv in
                          ways_for(tools, files, kind == "photo", output, old).items()
                          if way.startswith("vr8pdf") and not way.endswith("-zlib")}
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                counted = {way: pool.submit(instructions, argv, work, name + "-" + way)
                           for way, argv in ways.items()}
                counted_before = {way: pool.submit(instructions, argv, work, name + "-before-" + way)
                                  for way, argv in before.items()}
                counts = {way: future.result() for way, future in counted.items()}
                counts_before = {way: future.result() for way, future in counted_before.items()}
            commands = {way: ["run", output, "--"] + argv for way, argv in ways.items()}
            cell = bench.measure_ways(tools, commands, list(ways), "flate-off", output, args.runs,
                                      600, bench.log)
            entry = {"size": [width, height], "ways": {}}
            for way in ways:
                samples = cell[way]["samples"]
                entry["ways"][way] = {
                    "instructions": counts[way].get("instructions"),
                    "instructions_before": counts_before.get(way, {}).get("instructions"),
                    "error": counts[way].get("error") or "; ".join(cell[way]["errors"]) or None,
                    "wall_s": bench.summarise(samples, "wall_s"),
                    "cpu_s": bench.summarise(samples, "cpu_s"),
                    "peak_kib": bench.summarise(samples, "peak_kib"),
                    "bytes": samples[0]["bytes"] if samples else None,
                }
            report["pictures"][name] = entry
            for entry_name in os.listdir(work):
                if entry_name.startswith(name):
                    os.unlink(os.path.join(work, entry_name))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report


def table(report):
    lines = ["# Speed per core: vr8pdf --threads 1 -c flate against tiff2pdf -z", "",
             "Instructions of the whole process (callgrind, children included); time, CPU "
             "and peak memory the median of %d runs (min–max); the file's size. vr8pdf "
             "filters colour rows adaptively (libpng's choice, on vectors), palette rows "
             "not, and deflates them with libdeflate at the default level (`-zlib`: zlib's); tiff2pdf -z deflates the unfiltered rows "
             "(libtiff's deflate is libdeflate on Debian). Target at 12 MP: at most "
             "%.1f× tiff2pdf's instructions with the file at least %d %% smaller."
             % (report["runs"], INSTRUCTION_TARGET, SIZE_TARGET * 100), "",
             "| picture | way | instructions | × tiff2pdf | × before | wall ms (min–max) | CPU ms | "
             "peak MiB | file | × tiff2pdf's file |", "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    verdicts = []
    for name, entry in report["pictures"].items():
        tiff = entry["ways"].get("tiff2pdf", {})
        for way, figures in entry["ways"].items():
            ins = figures["instructions"]
            wall = figures["wall_s"]
            ratio = ins / tiff["instructions"] if ins and tiff.get("instructions") else None
            size_ratio = (figures["bytes"] / tiff["bytes"]
                          if figures["bytes"] and tiff.get("bytes") else None)
            old = figures.get("instructions_before")
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                name, way, "{:,}".format(ins) if ins else "n/a",
                "%.2f×" % ratio if ratio else "",
                "%.2f× (%.2f× tiff2pdf before)" % (ins / old, old / tiff["instructions"])
                if ins and old and tiff.get("instructions") else "",
                bench.spread(wall, bench.ms) if wall else "n/a",
                bench.ms(figures["cpu_s"]["median"]) if figures["cpu_s"] else "n/a",
                bench.mib(figures["peak_kib"]["median"]) if figures["peak_kib"] else "n/a",
                bench.size_text(figures["bytes"]) if figures["bytes"] else "n/a",
                "%.3f" % size_ratio if size_ratio else ""))
            if name == "photo-12mp" and way != "tiff2pdf" and ratio and size_ratio:
                fast = not way.endswith("-zlib")
                most = FAST_INSTRUCTION_TARGET if fast else INSTRUCTION_TARGET
                smaller = FAST_SIZE_TARGET if fast else SIZE_TARGET
                verdicts.append("- %s, %s: %.2f× tiff2pdf's instructions (target ≤ %.1f×): %s; "
                                "file %.0f %% smaller (target ≥ %d %%): %s"
                                % (name, way, ratio, most, bench.verdict(ratio <= most),
                                   (1 - size_ratio) * 100, smaller * 100,
                                   bench.verdict(size_ratio <= 1 - smaller)))
            if figures["error"]:
                verdicts.append("- %s, %s failed: %s" % (name, way, figures["error"]))
    return "\n".join(lines + [""] + verdicts) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(HERE), "build-bench"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=4, help="callgrind runs at once")
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--before", help="a build folder of an earlier vr8pdf whose instructions "
                        "to count beside this one's")
    parser.add_argument("--from-json", help="write the table again from saved figures")
    args = parser.parse_args()
    report = saved_report.load_or_collect(args, "per_core", measure)
    saved_report.write_table(table(report), args.out, "per_core")


if __name__ == "__main__":
    main()
