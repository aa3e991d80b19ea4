#!/usr/bin/env python3
"""A 48-MP photo with alpha and a 48-MP photo at 16 bits: vr8pdf against ImageMagick and img2pdf.

Pictures made by bench_probe (`deep-inputs`): the photo as an RGBA PNG whose
alpha is a cut-out (opaque inside a wavy shape, a soft edge, transparent
outside), and the same photo as an uncompressed 16-bit RGB TIFF with sensor
noise in the low bits. Ways, each its own process:

- vr8pdf with its defaults (the alpha as a soft mask; 16-bit samples as a
  16-bit image), and with `--flatten` (alpha laid on white) or `--depth 8`;
- ImageMagick: `convert IN OUT.pdf` with a policy of the bench's own through
  MAGICK_CONFIGURE_PATH that allows PDF, and `convert IN EPDF:OUT.pdf`, the
  same writer under a name that Debian's policy leaves alone;
- img2pdf, which refuses some of these: its refusal is the result.

Figures: wall time (median of --runs runs; the ways of one picture one after
another in every run, forward and backward in turn), peak resident memory
(the largest over the runs, from /usr/bin/time's maximum resident set size,
else the child's ru_maxrss), the file's size, whether `qpdf --check` passes
and what `pdfimages -list` finds in it.

    bench/deep.py --build-dir build-bench [--runs 3] [--size 8000x6000] [--out bench/results]

Writes deep.md and deep.json into --out; `--from-json FILE` writes the table
again from saved figures.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import saved_report  # noqa: E402  (the figures and table written beside each other)

# ImageMagick's policy that allows its PDF coder, written into the work folder.
POLICY = """<?xml version="1.0" encoding="UTF-8"?>
<policymap>
  <policy domain="coder" rights="read|write" pattern="PDF" />
  <policy domain="resource" name="memory" value="8GiB" />
  <policy domain="resource" name="map" value="8GiB" />
  <policy domain="resource" name="width" value="32KP" />
  <policy domain="resource" name="height" value="32KP" />
  <policy domain="resource" name="area" value="1GP" />
  <policy domain="resource" name="disk" value="16GiB" />
</policymap>
"""


def ways(vr8pdf, inputs, out, policy_dir):
    """Picture name -> [(way, argv, extra environment)]; OUT stands for the output."""
    png, tif = inputs["rgba"], inputs["16-bit"]
    policy = {"MAGICK_CONFIGURE_PATH": policy_dir}
    return {
        "rgba": [("vr8pdf (soft mask)", [vr8pdf, "-q", "-o", out, png], {}),
                 ("vr8pdf --flatten", [vr8pdf, "-q", "--flatten", "-o", out, png], {}),
                 ("convert", ["convert", png, out], policy),
                 ("convert EPDF:", ["convert", png, "EPDF:" + out], {}),
                 ("img2pdf", ["img2pdf", "-o", out, png], {})],
        "16-bit": [("vr8pdf (16-bit)", [vr8pdf, "-q", "-o", out, tif], {}),
                   ("vr8pdf --depth 8", [vr8pdf, "-q", "--depth", "8", "-o", out, tif], {}),
                   ("convert", ["convert", tif, out], policy),
                   ("convert EPDF:", ["convert", tif, "EPDF:" + out], {}),
                   ("img2pdf", ["img2pdf", "-o", out, tif], {})],
    }


def run_once(argv, output, env, work):
    if os.path.exists(output):
        os.unlink(output)
    if shutil.which(argv[0]) is None and not os.path.exists(argv[0]):
        return None, "not installed"
    timer = shutil.which("time", path="/usr/bin")
    figures = os.path.join(work, "time.out")
    command = [timer, "-f", "%M", "-o", figures] + argv if timer else argv
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=dict(os.environ, **env))
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    error = child.stderr.read().decode(errors="replace").strip()
    child.stderr.close()
    if status != 0 or not os.path.exists(output) or os.path.getsize(output) == 0:
        lines = [line for line in error.splitlines() if not line.startswith("Command exited")]
        # ImageMagick ends its message with the place in its source: not part of the answer.
        if not lines:
            return None, "exit %d" % os.waitstatus_to_exitcode(status)
        return None, lines[-1].split(" @ ")[0]
    peak = usage.ru_maxrss
    if timer:
        with open(figures) as f:
            peak = int(f.read().split()[-1])
    return {"wall": wall, "peak_kib": peak, "bytes": os.path.getsize(output)}, None


def check(output):
    """qpdf's verdict and the images pdfimages lists, for the file of the last run."""
    verdict = "n/a"
    if shutil.which("qpdf"):
        code = subprocess.run(["qpdf", "--check", output], capture_output=True).returncode
        verdict = {0: "ok", 3: "warnings"}.get(code, "errors")
    images = []
    if shutil.which("pdfimages"):
        listed = subprocess.run(["pdfimages", "-list", output], capture_output=True, text=True)
        for line in listed.stdout.splitlines()[2:]:
            words = line.split()
            if len(words) > 8:
                images.append("%s %s %s-bit" % (words[2], words[5], words[7]))
    return verdict, images


def collect(args):
    probe = os.path.join(args.build_dir, "bench", "bench_probe")
    vr8pdf = os.path.abspath(os.path.join(args.build_dir, "vr8pdf"))
    width, height = (int(side) for side in args.size.split("x"))
    work = tempfile.mkdtemp(prefix="vr8pdf-deep-", dir=args.work)
    report = {"runs": args.runs, "size": [width, height], "pictures": {}}
    try:
        prefix = os.path.join(work, "photo")
        subprocess.run([probe, "deep-inputs", str(width), str(height), prefix], check=True,
                       capture_output=True)
        inputs = {"rgba": prefix + "-rgba.png", "16-bit": prefix + "-16.tif"}
        policy_dir = os.path.join(work, "policy")
        os.mkdir(policy_dir)
        with open(os.path.join(policy_dir, "policy.xml"), "w") as f:
            f.write(POLICY)
        output = os.path.join(work, "out.pdf")
        for name, listed in ways(vr8pdf, inputs, output, policy_dir).items():
            entry = report["pictures"][name] = {"input_bytes": os.path.getsize(inputs[name]),
                                                "ways": {}}
            samples = {way: [] for way, _, _ in listed}
            for run in range(args.runs):
                for way, argv, env in (listed if run % 2 == 0 else list(reversed(listed))):
                    if way in entry["ways"]:  # refused in an earlier run
                        continue
                    sample, error = run_once(argv, output, env, work)
                    if sample is None:
                        entry["ways"][way] = {"refused": error}
                        continue
                    samples[way].append(sample)
                    if len(samples[way]) == 1:
                        sample["qpdf"], sample["images"] = check(output)
            for way, _, _ in listed:
                if way in entry["ways"]:
                    continue
                got = samples[way]
                entry["ways"][way] = {
                    "wall": statistics.median(s["wall"] for s in got),
                    "wall_min": min(s["wall"] for s in got),
                    "wall_max": max(s["wall"] for s in got),
                    "peak_kib": max(s["peak_kib"] for s in got), "bytes": got[0]["bytes"],
                    "qpdf": got[0]["qpdf"], "images": got[0]["images"]}
            # The table's order, whatever order the runs ended in.
            entry["ways"] = {way: entry["ways"][way] for way, _, _ in listed}
            print("%s: %s" % (name, json.dumps(entry)), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report


def table(report):
    width, height = report["size"]
    titles = {"rgba": "RGBA PNG, cut-out alpha", "16-bit": "16-bit RGB TIFF"}
    lines = ["# A photo with alpha and a photo at 16 bits", "",
             "%d×%d (%.1f MP), each input made by the bench. Time: median of %d runs (min–max). "
             "Peak: maximum resident set size of the process, the largest of the runs. File: the "
             "PDF's size. qpdf: `qpdf --check` of the file. Images: what `pdfimages -list` finds "
             "(kind, colour, bits a component). `convert` has the bench's policy allowing PDF "
             "through MAGICK_CONFIGURE_PATH; Debian's own policy, which forbids it, still holds "
             "where it refuses. A peak counts the pages of a file mapped into memory too: libtiff "
             "maps an uncompressed TIFF it reads, so the peak of a way that reads it so "
             "includes the file's size." % (width, height, width * height / 1e6,
                                                     report["runs"]), "",
             "| input | way | time s | peak MiB | file MB | qpdf | images |",
             "|---|---|---:|---:|---:|---|---|"]
    for name, entry in report["pictures"].items():
        title = "%s (%.1f MB)" % (titles.get(name, name), entry["input_bytes"] / 1e6)
        for way, cell in entry["ways"].items():
            if "refused" in cell:
                lines.append("| %s | %s | refused: %s | | | | |"
                             % (title, way, cell["refused"].replace("|", "/")))
                continue
            lines.append("| %s | %s | %.2f (%.2f–%.2f) | %.0f | %.1f | %s | %s |" % (
                title, way, cell["wall"], cell["wall_min"], cell["wall_max"],
                cell["peak_kib"] / 1024, cell["bytes"] / 1e6, cell["qpdf"],
                ", ".join(cell["images"]) or "none"))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(HERE, os.pardir, "build-bench"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", default="8000x6000", help="WIDTHxHEIGHT of the photo")
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    parser.add_argument("--work", help="folder for the inputs and outputs (default: the system's)")
    parser.add_argument("--from-json", help="write the table again from these saved figures")
    parser.add_argument("--strict", action="store_true",
                        help="exit 1 when a vr8pdf way fails or its file does not pass qpdf")
    args = parser.parse_args()
    report = saved_report.load_or_collect(args, "deep", collect)
    saved_report.write_table(table(report), args.out, "deep")
    if args.strict:
        bad = [(name, way) for name, entry in report["pictures"].items()
               for way, cell in entry["ways"].items()
               if way.startswith("vr8pdf") and cell.get("qpdf") != "ok"]
        if bad:
            print("deep: failed: %s" % bad, file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
