#!/usr/bin/env python3
"""The vr8pdf command's decoding beside the plug-in's coding: the 48-megapixel
photo from PNG, from PPM and from BMP with the defaults (Flate on every
processor), and its JPEG file re-coded with -c jpeg, in this build and in a
build from before a change (--before BUILD), measured one after another in
every run. The JPEG export's instructions are counted with callgrind (the same
count on every run, however busy the machine), the whole command's.

    bench/decode_bench.py --build-dir build-bench --before BUILD [--runs 5]

Writes results/decode.md and the raw figures to results/decode.json.
Targets: from PNG within 1.1x the time of from PPM; the JPEG re-coded in at
most 0.85x the instructions of the build before.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the measuring and formatting helpers)

PNG_TARGET = 1.10  # from PNG at most this × from PPM, in wall time
JPEG_TARGET = 0.85  # the JPEG re-coded: at most this × the instructions before
INPUTS = {"png": "PNG", "ppm": "PPM", "bmp": "BMP", "jpeg": "JPEG, -c jpeg"}


def log(text):
    print(text, file=sys.stderr, flush=True)


def write_ppm(bmp, ppm):
    """The BMP's pixels (24 bits, bottom-up, blue-green-red) as a binary PPM."""
    with open(bmp, "rb") as f:
        data = f.read()
    offset = int.from_bytes(data[10:14], "little")
    width = int.from_bytes(data[18:22], "little", signed=True)
    height = int.from_bytes(data[22:26], "little", signed=True)
    stride = (width * 3 + 3) // 4 * 4
    with open(ppm, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (width, abs(height)))
        rows = range(abs(height) - 1, -1, -1) if height > 0 else range(abs(height))
        for y in rows:
            row = data[offset + y * stride:offset + y * stride + width * 3]
            rgb = bytearray(len(row))
            rgb[0::3], rgb[1::3], rgb[2::3] = row[2::3], row[1::3], row[0::3]
            out.write(rgb)


def command_of(vr8pdf, files, name, output):
    coding = ["-c", "jpeg"] if name == "jpeg" else []
    source = files["jpg"] if name == "jpeg" else files[name]
    return [vr8pdf, "-q"] + coding + ["-o", output, source]


def instructions(argv, work):
    """Every instruction of the command, all its threads, counted by callgrind."""
    counts = os.path.join(work, "callgrind.out")
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + counts] + argv,
                         capture_output=True, text=True)
    output = argv[argv.index("-o") + 1]
    if os.path.exists(output):
        os.unlink(output)
    if out.returncode != 0:
        raise SystemExit("decode_bench: the command failed under callgrind: " +
                         out.stderr.strip().splitlines()[-1])
    with open(counts) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise SystemExit("decode_bench: no total in callgrind's output")


def table(meta, cell, counts):
    lines = ["# The command's decoding beside the plug-in's coding", ""]
    lines.append("Made by `bench/decode_bench.py --runs %d` on %s. Every time is the median of "
                 "**%d runs** (spread: min–max); each measurement is a process of its own, the "
                 "ways measured one after another, forward and backward in turn." %
                 (meta["runs"], meta["date"], meta["runs"]))
    lines.append("")
    lines.append("- Machine: %s, %d processors online, load average %s at the start and %s at "
                 "the end. Build type: %s (this build), %s (before)." %
                 (meta["cpu"], meta["processors"], meta["load_start"], meta["load_end"],
                  meta["build_type"], meta["before_type"]))
    lines.append("- Input: the benchmark's photo (`bench_probe inputs photo %d %d`): PNG as "
                 "libpng writes it by default, PPM and BMP uncompressed, the JPEG at quality 90. "
                 "vr8pdf with its defaults (Flate on every processor; the JPEG re-coded with "
                 "`-c jpeg` at its own quality)." % (meta["width"], meta["height"]))
    lines.append("- Before: %s." % meta["before"])
    lines.append("")
    lines.append("| input | build | wall ms (min–max) | CPU ms | peak MiB | file |")
    lines.append("|---|---|---|---|---|---|")
    for name, title in INPUTS.items():
        for build in ("after", "before"):
            f = bench.figures(cell, name + "-" + build)
            if f is None:
                lines.append("| %s | %s | failed | | | |" % (title, build))
                continue
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                title, "this" if build == "after" else "before", bench.spread(f["wall_s"], bench.ms),
                bench.spread(f["cpu_s"], bench.ms), bench.spread(f["peak_kib"], bench.mib),
                bench.size_text(int(f["bytes"]["median"]))))
    lines.append("")
    lines.append("| JPEG re-coded with -c jpeg | instructions (callgrind, all threads) |")
    lines.append("|---|---|")
    lines.append("| before | {:,} |".format(counts["before"]))
    lines.append("| this build | {:,} |".format(counts["after"]))
    lines.append("")
    lines.append("| target | measured | verdict |")
    lines.append("|---|---|---|")
    for build in ("after", "before"):
        png = bench.median_of(cell, "png-" + build, "wall_s")
        ppm = bench.median_of(cell, "ppm-" + build, "wall_s")
        if png and ppm:
            lines.append("| %s: from PNG ≤ %.2f× from PPM (time) | %.2f× | %s |" % (
                "this build" if build == "after" else "before", PNG_TARGET, png / ppm,
                bench.verdict(png / ppm <= PNG_TARGET) if build == "after" else "—"))
    ratio = counts["after"] / counts["before"]
    lines.append("| JPEG re-coded: ≤ %.2f× the instructions before | %.3f× | %s |" %
                 (JPEG_TARGET, ratio, bench.verdict(ratio <= JPEG_TARGET)))
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build-bench", help="this build (Release)")
    parser.add_argument("--before", required=True, help="a build from before the change")
    parser.add_argument("--before-label", help="what the build before is, for the table")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", default="8000x6000", help="the photo's WIDTHxHEIGHT")
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    builds = {"after": os.path.abspath(args.build_dir), "before": os.path.abspath(args.before)}
    tools = {"probe": os.path.join(builds["after"], "bench", "bench_probe")}
    for build in builds.values():
        if not os.access(os.path.join(build, "vr8pdf"), os.X_OK):
            raise SystemExit("decode_bench: no vr8pdf in " + build)
    if not shutil.which("valgrind"):
        raise SystemExit("decode_bench: valgrind is not installed")
    work = os.path.join(builds["after"], "bench", "decode-work")
    os.makedirs(work, exist_ok=True)
    meta = {"runs": args.runs, "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "cpu": bench.cpu_model(), "processors": os.cpu_count(), "load_start": bench.load_average(),
            "build_type": bench.build_type(builds["after"]), "before_type": bench.build_type(builds["before"]),
            "width": width, "height": height,
            "before": args.before_label or os.path.relpath(builds["before"], os.path.dirname(HERE))}
    image = ("photo-large", "photo", width, height)
    files = bench.make_inputs(tools, [image], work, log)["photo-large"]
    files["ppm"] = os.path.join(work, "photo-large.ppm")
    write_ppm(files["bmp"], files["ppm"])

    output = os.path.join(work, "out.pdf")
    commands = {}
    for build, folder in builds.items():
        for name in INPUTS:
            commands[name + "-" + build] = ["run", output, "--"] + \
                command_of(os.path.join(folder, "vr8pdf"), files, name, output)
    ways = list(commands)
    log("  times: %s" % ", ".join(ways))
    cell = bench.measure_ways(tools, commands, ways, None, output, args.runs, args.timeout, log)
    counts = {}
    for build, folder in builds.items():
        log("  instructions of the JPEG re-coded, %s" % build)
        counts[build] = instructions(command_of(os.path.join(folder, "vr8pdf"), files, "jpeg", output),
                                     work)
    meta["load_end"] = bench.load_average()

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "decode.json"), "w") as f:
        saved = {"meta": meta, "cell": cell, "instructions": counts}
        json.dump(bench.relative_to(saved, os.path.dirname(HERE)), f, indent=1)
    with open(os.path.join(args.out, "decode.md"), "w") as f:
        f.write("\n".join(table(meta, cell, counts)) + "\n")
    failed = [way for way in ways if cell[way]["errors"]]
    if failed:
        log("decode_bench: these measurements failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
