#!/usr/bin/env python3
"""The vr8pdf command against tiff2pdf, tiffcp and img2pdf, in one run.

Pictures made by bench_probe: the photo at 12 and 48 MP, a desktop render, a
palette screenshot and an A4 text page at 600 dpi, each from the same
uncompressed TIFF (img2pdf from the PNG). Ways:

- Flate on one thread: `vr8pdf -c flate --threads 1` against `tiff2pdf -z`
  and img2pdf; on the 12-MP photo also the instructions (callgrind).
- Flate on every core: `vr8pdf -c flate`, its CPU time against tiff2pdf's.
- The text page in LZW, G4 and RunLength against `tiffcp -c lzw|g4|packbits`,
  also in instructions (callgrind).

Every figure of vr8pdf also for the vr8pdf of --before BUILD (e.g. a build of
`git archive` of the commit before a change), in the next column.

    bench/versus.py --build-dir build-bench [--before OLD_BUILD] [--runs 3] [--out bench/results]

Writes versus.md and versus.json into --out. Times are medians of --runs runs.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import saved_report  # noqa: E402  (the figures and table written beside each other)

PICTURES = [("photo-12mp", "photo", 4000, 3000), ("photo-48mp", "photo", 8000, 6000),
            ("render", "render", 3840, 2160), ("screen", "screen", 2560, 1440),
            ("text-a4", "text", 4960, 7016)]
TIFFCP = {"lzw": "lzw", "g4": "g4", "rle": "packbits"}
# The targets.
ONE_THREAD_TIME = 1.2     # × tiff2pdf -z's time, 12-MP photo
ONE_THREAD_INSTR = 1.3    # × its instructions
ONE_THREAD_SIZE = 0.65    # × its file
ALL_CORES_CPU = 1.5       # × tiff2pdf's CPU
TIFF_CODINGS_TIME = 1.15  # × tiffcp's time


def run_once(argv, output):
    if os.path.exists(output):
        os.unlink(output)
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    error = child.stderr.read().decode(errors="replace").strip()
    child.stderr.close()
    if status != 0 or not os.path.exists(output):
        return None, error or "exit %d" % status
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
            "bytes": os.path.getsize(output)}, None


def measure(argv, output, runs):
    samples = []
    for _ in range(runs):
        sample, error = run_once(argv, output)
        if sample is None:
            return {"error": error}
        samples.append(sample)
    return {"wall": statistics.median(s["wall"] for s in samples),
            "cpu": statistics.median(s["cpu"] for s in samples), "bytes": samples[0]["bytes"]}


def instructions(argv, output, work):
    if os.path.exists(output):
        os.unlink(output)
    out = os.path.join(work, "callgrind.out")
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + argv,
                         capture_output=True, text=True)
    if run.returncode != 0:
        return None
    with open(out) as f:
        for line in f:
            match = re.match(r"^(?:summary|totals): (\d+)", line)
            if match:
                return int(match.group(1))
    return None


def counts_instructions(name, coding, tool):
    """One-thread Flate of the 12-MP photo, and the TIFF codings: their wall
    times on a busy machine move by more than the gap to the target."""
    if name == "photo-12mp":
        return coding == "flate-1" and tool != "img2pdf"
    return name == "text-a4"


def ways_for(kind, files, output, vr8pdf):
    ways = {}
    if kind == "text":
        for coding, name in TIFFCP.items():
            ways[coding] = {"vr8pdf": [vr8pdf, "-q", "-c", coding, "-o", output, files["tif"]],
                            "tiffcp": ["tiffcp", "-c", name, files["tif"], output]}
        return ways
    ways["flate-1"] = {"vr8pdf": [vr8pdf, "-q", "-c", "flate", "--threads", "1", "-o", output,
                                  files["tif"]],
                       "tiff2pdf": ["tiff2pdf", "-z", "-o", output, files["tif"]],
                       "img2pdf": ["img2pdf", "-o", output, files["png"]]}
    ways["flate-all"] = {"vr8pdf": [vr8pdf, "-q", "-c", "flate", "-o", output, files["tif"]],
                         "tiff2pdf": ["tiff2pdf", "-z", "-o", output, files["tif"]]}
    return ways


def collect(args):
    probe = os.path.join(args.build_dir, "bench", "bench_probe")
    vr8pdf = os.path.join(args.build_dir, "vr8pdf")
    before = os.path.join(args.before, "vr8pdf") if args.before else None
    work = tempfile.mkdtemp(prefix="vr8pdf-versus-")
    report = {"runs": args.runs, "pictures": {}}
    try:
        for name, kind, width, height in PICTURES:
            if args.only and name not in args.only.split(","):
                continue
            prefix = os.path.join(work, name)
            subprocess.run([probe, "inputs", kind, str(width), str(height), prefix], check=True,
                           capture_output=True)
            files = {form: prefix + "." + form for form in ("tif", "png")}
            output = os.path.join(work, "out")
            entry = report["pictures"][name] = {"size": [width, height], "ways": {}}
            now = ways_for(kind, files, output + ".pdf", vr8pdf)
            old = ways_for(kind, files, output + ".pdf", before) if before else {}
            for coding, tools in now.items():
                cell = entry["ways"][coding] = {}
                for tool, argv in tools.items():
                    target = output + (".tif" if tool == "tiffcp" else ".pdf")
                    argv = [target if a == output + ".pdf" else a for a in argv]
                    cell[tool] = measure(argv, target, args.runs)
                    if tool == "vr8pdf" and before:
                        cell["before"] = measure(old[coding]["vr8pdf"], output + ".pdf", args.runs)
                    if counts_instructions(name, coding, tool):
                        cell[tool]["instructions"] = instructions(argv, target, work)
                        if tool == "vr8pdf" and before:
                            cell["before"]["instructions"] = instructions(old[coding]["vr8pdf"],
                                                                          target, work)
                print("%s %s: %s" % (name, coding, json.dumps(cell)), file=sys.stderr)
            for entry_name in os.listdir(work):
                os.unlink(os.path.join(work, entry_name))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report


def ratio(a, b, key):
    if not a or not b or a.get(key) is None or not b.get(key):
        return None
    return a[key] / b[key]


def table(report):
    lines = ["# vr8pdf against tiff2pdf, tiffcp and img2pdf", "",
             "Medians of %d runs; vr8pdf (its default Flate coder) with the same figure for the "
             "build before beside it. Instructions by callgrind." % report["runs"], "",
             "| picture | way | vr8pdf ms | before ms | CPU ms | before CPU ms | file | before file "
             "| other | other ms | other CPU ms | other file | × time | × CPU | × file | × instructions |",
             "|---|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    verdicts = []
    for name, entry in report["pictures"].items():
        for coding, cell in entry["ways"].items():
            ours, before = cell.get("vr8pdf", {}), cell.get("before", {})
            for other in [t for t in cell if t not in ("vr8pdf", "before")]:
                theirs = cell[other]
                t, c, f, i = (ratio(ours, theirs, "wall"), ratio(ours, theirs, "cpu"),
                              ratio(ours, theirs, "bytes"), ratio(ours, theirs, "instructions"))
                tb, ib = ratio(before, theirs, "wall"), ratio(before, theirs, "instructions")

                def ms(x, key):
                    return "%.0f" % (1000 * x[key]) if x and x.get(key) is not None else "n/a"

                lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | "
                             "%s | %s |" % (
                                 name, coding, ms(ours, "wall"), ms(before, "wall"), ms(ours, "cpu"),
                                 ms(before, "cpu"), ours.get("bytes", "n/a"),
                                 before.get("bytes", "") if before else "", other,
                                 ms(theirs, "wall"), ms(theirs, "cpu"), theirs.get("bytes", "n/a"),
                                 "%.2f× (before %.2f×)" % (t, tb) if t and tb else
                                 ("%.2f×" % t if t else ""),
                                 "%.2f×" % c if c else "", "%.3f" % f if f else "",
                                 "%.2f× (before %.2f×)" % (i, ib) if i and ib else
                                 ("%.2f×" % i if i else "")))
                if name == "photo-12mp" and coding == "flate-1" and other == "tiff2pdf":
                    verdicts.append("- one-thread Flate, 12-MP photo: %.2f× tiff2pdf -z's time "
                                    "(target ≤ %.2f), %s its instructions (≤ %.2f), %.3f of its "
                                    "file (≤ %.2f)" % (t or 0, ONE_THREAD_TIME,
                                                        "%.2f×" % i if i else "n/a",
                                                        ONE_THREAD_INSTR, f or 0, ONE_THREAD_SIZE))
                if coding == "flate-all" and other == "tiff2pdf" and c:
                    verdicts.append("- all cores, %s: %.2f× tiff2pdf's CPU (target ≤ %.1f)"
                                    % (name, c, ALL_CORES_CPU))
                if other == "tiffcp" and t:
                    verdicts.append("- %s: %.2f× tiffcp's time (target ≤ %.2f)%s%s"
                                    % (coding, t, TIFF_CODINGS_TIME,
                                       ", before %.2f×" % tb if tb else "",
                                       "; %.2f× its instructions%s" % (
                                           i, ", before %.2f×" % ib if ib else "")
                                       if i else ""))
    return "\n".join(lines + [""] + verdicts) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(os.path.abspath(
        __file__)), os.pardir, "build-bench"))
    parser.add_argument("--before", help="an earlier build folder whose vr8pdf to measure too")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", help="comma-separated picture names")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "results"))
    parser.add_argument("--from-json", help="write the table again from saved figures")
    args = parser.parse_args()
    report = saved_report.load_or_collect(args, "versus", collect)
    saved_report.write_table(table(report), args.out, "versus")


if __name__ == "__main__":
    main()
