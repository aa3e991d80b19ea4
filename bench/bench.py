#!/usr/bin/env python3
"""Measures every coding of the plug-in against the codec library alone and
against the converters people use instead, and writes a table and charts.

Every figure is the median of several runs. The ways of one input and coding
(codec alone, export in-process, the vr8pdf command, each converter) are
measured one after another in each run, forward in even runs and backward in
odd runs, so that a machine that slows down or speeds up meanwhile moves all of
them alike and their ratios hold.

Usually started through bench/run.sh, which builds what this needs first.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# name, kind, width, height
SIZES = {
    "full": [("photo", "photo", 4000, 3000), ("photo-large", "photo", 8000, 6000),
             ("indexed", "indexed", 4000, 3000), ("text", "text", 4960, 7016),
             ("render", "render", 3840, 2160), ("screen", "screen", 2560, 1440)],
    "quick": [("photo", "photo", 800, 600), ("photo-large", "photo", 1600, 1200),
              ("indexed", "indexed", 800, 600), ("text", "text", 1240, 1754),
              ("render", "render", 960, 540), ("screen", "screen", 640, 360)],
    "smoke": [("photo", "photo", 320, 240), ("text", "text", 620, 877)],
}
DEFAULT_RUNS = {"full": 5, "quick": 2, "smoke": 1}

KIND_TEXT = {
    "photo": "24-bit photo-like",
    "indexed": "8-bit indexed, 256 colours",
    "text": "1-bit text page",
    "render": "24-bit desktop render",
    "screen": "8-bit palette screenshot",
}

# The codings that serve each kind of image. Indexed rows are never filtered by
# the plug-in (a filter on palette indexes gains nothing), so Flate appears once.
CODINGS = {
    "photo": ["flate-off", "flate-on", "dct", "lzw", "flate-off+enc128", "dct+enc128"],
    "indexed": ["flate-off", "flate-on", "lzw", "flate-off+enc128"],
    "text": ["g4", "g3", "rle", "lzw", "flate-off", "flate-off+enc128"],
    "render": ["flate-on", "lzw"],
    "screen": ["flate-off", "lzw"],
}
CODING_TEXT = {
    "flate-off": "Flate, filtering off",
    "flate-on": "Flate, filtering on",
    "dct": "DCT q75",
    "g3": "CCITT G3",
    "g4": "CCITT G4",
    "lzw": "LZW",
    "rle": "RunLength",
    "flate-off+enc128": "Flate off + RC4-128",
    "dct+enc128": "DCT q75 + RC4-128",
}
EXPECTED_FILTER = {
    "flate-off": "FlateDecode", "flate-on": "FlateDecode", "dct": "DCTDecode",
    "g3": "CCITTFaxDecode", "g4": "CCITTFaxDecode", "lzw": "LZWDecode",
    "rle": "RunLengthDecode",
}
# The command's Flate rows on one thread (libpng's path) beside the codec alone;
# the threads have a table of their own.
VR8PDF_CODING = {
    "flate-off": ["-c", "flate", "--no-png-filter", "--threads", "1"],
    "flate-on": ["-c", "flate", "--png-filter", "--threads", "1"],
    "dct": ["-c", "jpeg", "--quality", "75"],
    "g3": ["-c", "g3"], "g4": ["-c", "g4"], "lzw": ["-c", "lzw"], "rle": ["-c", "rle"],
}
IMAGEMAGICK_CODING = {
    "flate-off": ["-compress", "Zip"],
    "dct": ["-compress", "JPEG", "-quality", "75"],
    "g3": ["-compress", "Fax"],
    "g4": ["-compress", "Group4"],
    "lzw": ["-compress", "LZW"],
    "rle": ["-compress", "RLE"],
}

WAYS = ["codec", "plugin", "vr8pdf", "convert", "tiff2pdf", "img2pdf"]
WAY_TEXT = {
    "codec": "codec alone",
    "plugin": "plug-in, in-process",
    "vr8pdf": "vr8pdf command",
    "convert": "ImageMagick convert",
    "tiff2pdf": "tiff2pdf",
    "img2pdf": "img2pdf",
}
CONVERTERS = ["convert", "tiff2pdf", "img2pdf"]

TIME_TARGET = 1.10
MEMORY_TARGET_MIB = 8.0

# Flate on threads ("FLATE_THREADS", vr8pdf --threads) against tiff2pdf -z on
# the 24-bit photo, every way in every run, one after another.
THREAD_INPUT = "photo"
# Encrypted Flate pages against the plain one, on the 48-megapixel photo: the
# plug-in in-process. Targets: peak memory of the three within 2 MiB of each
# other (encrypted data reaches the file as it comes); AES-256 at most 1.1× the
# time of RC4-128.
ENCRYPTION_INPUT = "photo-large"
ENCRYPTION_CODINGS = ["flate-on", "flate-on+enc128", "flate-on+aes256"]
ENCRYPTION_TEXT = {"flate-on": "plain", "flate-on+enc128": "RC4-128", "flate-on+aes256": "AES-256"}
ENCRYPTION_MEMORY_TARGET_MIB = 2.0
ENCRYPTION_TIME_TARGET = 1.10
THREAD_CODINGS = ["flate-off", "flate-on"]
THREAD_COUNTS = [1, 2, 4]
THREAD_WAYS = ["plugin-t1", "plugin-t2", "plugin-t4", "vr8pdf-t1", "vr8pdf-t4", "tiff2pdf"]
THREAD_WAY_TEXT = {
    "plugin-t1": "plug-in, 1 thread (libpng)",
    "plugin-t2": "plug-in, 2 threads",
    "plugin-t4": "plug-in, 4 threads",
    "vr8pdf-t1": "vr8pdf --threads 1",
    "vr8pdf-t4": "vr8pdf --threads 4",
    "tiff2pdf": "tiff2pdf -z",
}
THREAD_SIZE_TARGET = 1.01  # the stream at most 1 % larger than on one thread
THREAD_MEMORY_TARGET_MIB = 8.0

# Instructions of the export before and after the vectorised pixel reversal.
REVERSAL_CODINGS = {"dct": 0.78, "lzw": 0.97}


def base_coding(coding):
    return coding.split("+")[0]


def encrypted(coding):
    return coding.endswith("+enc128")


# ---- Tools ------------------------------------------------------------------

def is_script(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"#!"
    except OSError:
        return True


def find_imagemagick():
    """ImageMagick's own convert: a wrapper script of the same name is passed by."""
    for name in ("magick", "/usr/bin/convert", "convert"):
        path = shutil.which(name)
        if path is None or is_script(os.path.realpath(path)):
            continue
        try:
            out = subprocess.run([path, "-version"], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if "ImageMagick" in out.stdout:
            return [path] + (["convert"] if os.path.basename(path) == "magick" else []), \
                out.stdout.splitlines()[0]
    return None, None


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (out.stdout + out.stderr).strip().splitlines()
    return text[0] if text else "?"


def find_tools(args):
    tools = {}
    build = os.path.abspath(args.build_dir)
    tools["probe"] = os.path.join(build, "bench", "bench_probe")
    tools["plugin"] = os.path.join(build, "VR8PDF.del")
    vr8pdf = os.path.join(build, "vr8pdf")
    tools["vr8pdf"] = vr8pdf if os.access(vr8pdf, os.X_OK) else None
    versions = {}
    if not args.no_converters:
        tools["convert"], versions["convert"] = find_imagemagick()
        tools["tiff2pdf"] = shutil.which("tiff2pdf")
        if tools["tiff2pdf"]:
            # It tells its libtiff's version in its usage text.
            out = subprocess.run([tools["tiff2pdf"]], capture_output=True, text=True)
            lines = [l for l in out.stderr.splitlines() if l.startswith("LIBTIFF")]
            versions["tiff2pdf"] = lines[0] if lines else "?"
        tools["img2pdf"] = shutil.which("img2pdf")
        if tools["img2pdf"]:
            versions["img2pdf"] = tool_version([tools["img2pdf"], "--version"])
    tools["gnuplot"] = shutil.which("gnuplot")
    if tools["vr8pdf"]:
        versions["vr8pdf"] = tool_version([tools["vr8pdf"], "--version"])
    return tools, versions


# ---- Measuring --------------------------------------------------------------

def parse_line(text):
    lines = [l for l in text.strip().splitlines() if "=" in l]
    if not lines:
        return None
    values = {}
    for item in lines[-1].split():
        key, _, value = item.partition("=")
        values[key] = value
    return values


def probe(tools, words, timeout):
    try:
        out = subprocess.run([tools["probe"]] + words, capture_output=True, text=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    values = parse_line(out.stdout)
    if out.returncode != 0 or values is None:
        message = out.stderr.strip().splitlines()
        return {"error": message[-1] if message else "exit %d" % out.returncode,
                **({"values": values} if values else {})}
    sample = {
        "wall_s": float(values["wall_s"]),
        "cpu_s": float(values["cpu_s"]),
        "peak_kib": int(values["peak_kib"]),
        "bytes": int(values["bytes"]),
    }
    if "added_kib" in values:
        sample["added_kib"] = int(values["added_kib"])
    if "filter" in values:
        sample["filter"] = values["filter"]
    return sample


def commands_for(tools, image, coding, files, output, password_file):
    """The command line of every way that serves the coding; None where it does not."""
    name, kind, width, height = image
    size = [kind, str(width), str(height)]
    commands = {
        "codec": ["codec"] + size + [base_coding(coding)],
        "plugin": ["export", tools["plugin"]] + size + [coding, output],
    }
    if tools.get("vr8pdf"):
        argv = [tools["vr8pdf"], "-q"] + VR8PDF_CODING[base_coding(coding)]
        if encrypted(coding):
            argv += ["--encrypt", "128", "--owner-password-file", password_file]
        commands["vr8pdf"] = ["run", output, "--"] + argv + ["-o", output, files["bmp"]]
    if encrypted(coding):
        return commands  # none of the converters encrypts
    if tools.get("convert") and coding in IMAGEMAGICK_CODING:
        # Debian's policy forbids ImageMagick's "PDF" coder; EPDF is the same
        # writer under another name.
        argv = tools["convert"] + [files["bmp"]] + IMAGEMAGICK_CODING[coding] + ["EPDF:" + output]
        commands["convert"] = ["run", output, "--"] + argv
    if tools.get("tiff2pdf") and coding in ("flate-off", "dct"):
        flags = ["-z"] if coding == "flate-off" else ["-j", "-q", "75"]
        commands["tiff2pdf"] = ["run", output, "--", tools["tiff2pdf"]] + flags + \
            ["-o", output, files["tif"]]
    # img2pdf copies the PNG's own compressed rows: it stands beside the Flate
    # coding that its PNG was made with (adaptive filters for 24 bits; libpng
    # filters neither indexed nor bilevel rows).
    png_coding = "flate-on" if kind in ("photo", "render") else "flate-off"
    if tools.get("img2pdf") and coding == png_coding:
        commands["img2pdf"] = ["run", output, "--", tools["img2pdf"], "-o", output, files["png"]]
    return commands


def measure_cell(tools, image, coding, files, work, runs, timeout, password_file, log):
    output = os.path.join(work, "out.pdf")
    commands = commands_for(tools, image, coding, files, output, password_file)
    return measure_ways(tools, commands, [w for w in WAYS if w in commands], base_coding(coding),
                        output, runs, timeout, log)


def thread_commands(tools, image, coding, files, output):
    name, kind, width, height = image
    size = [kind, str(width), str(height)]
    commands = {}
    for count in THREAD_COUNTS:
        suffix = "" if count == 1 else "+t%d" % count
        commands["plugin-t%d" % count] = ["export", tools["plugin"]] + size + [coding + suffix, output]
    if tools.get("vr8pdf"):
        flate = [a for a in VR8PDF_CODING[coding] if a not in ("--threads", "1")]
        for count in (1, 4):
            commands["vr8pdf-t%d" % count] = ["run", output, "--", tools["vr8pdf"], "-q"] + flate + \
                ["--threads", str(count), "-o", output, files["bmp"]]
    if tools.get("tiff2pdf"):
        commands["tiff2pdf"] = ["run", output, "--", tools["tiff2pdf"], "-z", "-o", output,
                                files["tif"]]
    return commands


def measure_encryption_cell(tools, image, coding, work, runs, timeout, log):
    name, kind, width, height = image
    output = os.path.join(work, "out.pdf")
    commands = {"plugin": ["export", tools["plugin"], kind, str(width), str(height), coding, output]}
    return measure_ways(tools, commands, ["plugin"], base_coding(coding), output, runs, timeout, log)


def encryption_tables(encryption):
    """Encrypted Flate pages beside the plain one: time and peak memory."""
    if not encryption:
        return []
    image = tuple(encryption["image"])
    cells = encryption["cells"]
    lines = ["## Encrypted pages", ""]
    lines.append("The same Flate page (%s, filtering on), plain, with RC4-128 and with AES-256, "
                 "the plug-in in-process. Targets: peak memory within %.0f MiB of each other; "
                 "AES-256 at most %.2f× the time of RC4-128." % (
                     image_title(image), ENCRYPTION_MEMORY_TARGET_MIB, ENCRYPTION_TIME_TARGET))
    lines.append("")
    lines.append("| encryption | wall ms (min–max) | × plain | × RC4-128 | file | peak MiB | Δ peak MiB |")
    lines.append("|---|---|---|---|---|---|---|")
    plain_wall = median_of(cells.get("flate-on", {}), "plugin", "wall_s")
    rc4_wall = median_of(cells.get("flate-on+enc128", {}), "plugin", "wall_s")
    plain_peak = median_of(cells.get("flate-on", {}), "plugin", "peak_kib")
    peaks = []
    for coding in ENCRYPTION_CODINGS:
        cell = cells.get(coding, {})
        f = figures(cell, "plugin")
        if f is None:
            lines.append("| %s | n/a | | | | | |" % ENCRYPTION_TEXT[coding])
            continue
        wall, peak = f["wall_s"]["median"], f["peak_kib"]["median"]
        peaks.append(peak)
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            ENCRYPTION_TEXT[coding], spread(f["wall_s"], ms),
            ratio_text(wall, plain_wall), ratio_text(wall, rc4_wall),
            size_text(f["bytes"]["median"]), mib(peak),
            signed((peak - plain_peak) / 1024.0) if plain_peak else "n/a"))
    lines.append("")
    aes_wall = median_of(cells.get("flate-on+aes256", {}), "plugin", "wall_s")
    if len(peaks) == len(ENCRYPTION_CODINGS):
        spread_mib = (max(peaks) - min(peaks)) / 1024.0
        lines.append("Peak memory: %.1f MiB between the highest and the lowest (target ≤ %.0f): %s." % (
            spread_mib, ENCRYPTION_MEMORY_TARGET_MIB, verdict(spread_mib <= ENCRYPTION_MEMORY_TARGET_MIB)))
    if aes_wall and rc4_wall:
        lines.append("AES-256 against RC4-128: %.2f× (target ≤ %.2f): %s." % (
            aes_wall / rc4_wall, ENCRYPTION_TIME_TARGET, verdict(aes_wall / rc4_wall <= ENCRYPTION_TIME_TARGET)))
    lines.append("")
    return lines


def measure_thread_cell(tools, image, coding, files, work, runs, timeout, log):
    output = os.path.join(work, "out.pdf")
    commands = thread_commands(tools, image, coding, files, output)
    return measure_ways(tools, commands, [w for w in THREAD_WAYS if w in commands], coding, output,
                        runs, timeout, log)


def measure_ways(tools, commands, ways, coding, output, runs, timeout, log):
    cell = {w: {"samples": [], "errors": [], "command": commands[w]} for w in ways}
    for run in range(runs):
        order = ways if run % 2 == 0 else list(reversed(ways))
        for way in order:
            sample = probe(tools, commands[way], timeout)
            if "error" in sample:
                cell[way]["errors"].append(sample["error"])
                log("    %-8s run %d failed: %s" % (way, run + 1, sample["error"]))
            else:
                cell[way]["samples"].append(sample)
            if os.path.exists(output):
                os.unlink(output)
    for way in ways:
        for sample in cell[way]["samples"]:
            own = way.split("-")[0] in ("plugin", "vr8pdf")
            if own and coding is not None and sample.get("filter") != EXPECTED_FILTER[coding]:
                cell[way]["fallback"] = sample.get("filter")
    return cell


# Files that other converters carry into the page as they are: a photo's JPEG
# against img2pdf, a scan's Group 4 TIFF against tiff2pdf. vr8pdf runs with its
# defaults (lossless unless asked: the JPEG's data carried, the scan in Group 4).
LOSSLESS_WAYS = ["vr8pdf", "img2pdf", "tiff2pdf"]
LOSSLESS_TIME_TARGET = {"img2pdf": 1.0, "tiff2pdf": 1.5}  # vr8pdf's time at most this × theirs
LOSSLESS_SIZE_SLACK = 2048  # vr8pdf's file at most this many bytes larger than theirs


def lossless_commands(tools, files, output):
    commands = {}
    coded = files.get("jpg") or files.get("g4")
    if coded is None:
        return commands
    if tools.get("vr8pdf"):
        commands["vr8pdf"] = ["run", output, "--", tools["vr8pdf"], "-q", "-o", output, coded]
    if "jpg" in files and tools.get("img2pdf"):
        commands["img2pdf"] = ["run", output, "--", tools["img2pdf"], "-o", output, coded]
    if "g4" in files and tools.get("tiff2pdf"):
        commands["tiff2pdf"] = ["run", output, "--", tools["tiff2pdf"], "-o", output, coded]
    return commands


def measure_lossless(tools, images, files, work, runs, timeout, log):
    cells = {}
    output = os.path.join(work, "out.pdf")
    for image in images:
        commands = lossless_commands(tools, files[image[0]], output)
        if "vr8pdf" not in commands:
            continue
        log("  %s / its own coded data" % image[0])
        ways = [w for w in LOSSLESS_WAYS if w in commands]
        cells[image[0]] = {"image": list(image),
                           "cell": measure_ways(tools, commands, ways, None, output, runs, timeout, log)}
    return cells


def lossless_tables(lossless):
    """vr8pdf's defaults against the converters that copy a file's coded data."""
    if not lossless:
        return []
    lines = ["## Coded data carried as it is: vr8pdf against img2pdf and tiff2pdf", ""]
    lines.append("vr8pdf with its defaults: a JPEG photo's data carried into the page, an A4 "
                 "scan's Group 4 strip carried too, once the plug-in has walked its codes to check it; img2pdf and "
                 "tiff2pdf copy the coded data. Targets: vr8pdf faster than img2pdf, within "
                 "1.5× of tiff2pdf, its file at most 2 KB larger than theirs.")
    lines.append("")
    lines.append("| input | way | wall ms (min–max) | CPU ms | peak MiB | file | × theirs (time) |")
    lines.append("|---|---|---|---|---|---|---|")
    verdicts = []
    for name, entry in lossless.items():
        cell, image = entry["cell"], tuple(entry["image"])
        own = figures(cell, "vr8pdf")
        for way in LOSSLESS_WAYS:
            f = figures(cell, way)
            if f is None:
                continue
            other = way if way != "vr8pdf" else next((w for w in ("img2pdf", "tiff2pdf") if figures(cell, w)), None)
            theirs = figures(cell, other) if other else None
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                image_title(image), way, spread(f["wall_s"], ms), spread(f["cpu_s"], ms),
                spread(f["peak_kib"], mib), size_text(int(f["bytes"]["median"])),
                ratio_text(own["wall_s"]["median"], theirs["wall_s"]["median"])
                if way != "vr8pdf" and own and theirs else "—"))
        for way in ("img2pdf", "tiff2pdf"):
            theirs = figures(cell, way)
            if theirs is None or own is None:
                continue
            ratio = own["wall_s"]["median"] / theirs["wall_s"]["median"]
            target = LOSSLESS_TIME_TARGET[way]
            verdicts.append((image_title(image), "vr8pdf time ≤ %.1f× %s" % (target, way),
                             "%.2f×" % ratio, ratio <= target if way == "tiff2pdf" else ratio < target))
            extra = own["bytes"]["median"] - theirs["bytes"]["median"]
            verdicts.append((image_title(image), "vr8pdf file ≤ %s's + 2 KB" % way,
                             "%+d bytes" % extra, extra <= LOSSLESS_SIZE_SLACK))
    lines.append("")
    lines.append("| input | target | measured | verdict |")
    lines.append("|---|---|---|---|")
    for image, target, figure, ok in verdicts:
        lines.append("| %s | %s | %s | %s |" % (image, target, figure, verdict(ok)))
    lines.append("")
    return lines


def count_instructions(build, image, coding, timeout):
    """The codec's and the export's instructions, counted by bench/profile.sh."""
    name, kind, width, height = image
    try:
        out = subprocess.run([os.path.join(HERE, "profile.sh"), build, kind, str(width), str(height),
                              coding, "1"], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    match = re.search(r"codec alone (\d+) instructions, export (\d+)", out.stdout)
    if out.returncode != 0 or match is None:
        lines = (out.stderr or out.stdout).strip().splitlines()
        return {"error": lines[-1] if lines else "exit %d" % out.returncode}
    return {"codec": int(match.group(1)), "export": int(match.group(2))}


def measure_reversal(args, image, log):
    if not shutil.which("valgrind"):
        log("bench: valgrind not installed: no instruction counts")
        return {}
    counts = {}
    for coding in REVERSAL_CODINGS:
        log("  %s / %s: instructions before and after" % (image[0], coding))
        counts[coding] = {
            "before": count_instructions(os.path.abspath(args.instructions_before), image, coding,
                                         args.timeout * 10),
            "after": count_instructions(os.path.abspath(args.build_dir), image, coding,
                                        args.timeout * 10),
        }
    return {"image": list(image), "counts": counts}


def summarise(samples, key):
    values = [s[key] for s in samples if key in s]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def make_inputs(tools, images, work, log):
    files = {}
    for name, kind, width, height in images:
        prefix = os.path.join(work, name)
        out = subprocess.run([tools["probe"], "inputs", kind, str(width), str(height), prefix],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit("bench: cannot make the %s input: %s" % (name, out.stderr.strip()))
        sizes = {k: int(v) for k, v in parse_line(out.stdout).items()}
        files[name] = {"bmp": prefix + ".bmp", "png": prefix + ".png", "tif": prefix + ".tif",
                       "sizes": {k: v for k, v in sizes.items() if k != "none"}}
        if "jpg" in sizes:
            files[name]["jpg"] = prefix + ".jpg"
        if "g4" in sizes:
            files[name]["g4"] = prefix + "-g4.tif"
        log("  %s: %s %dx%d" % (name, kind, width, height))
    return files


# ---- Reporting --------------------------------------------------------------

def ms(seconds):
    value = seconds * 1000
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.2f" % value


def signed(value, digits=1):
    """A signed figure that never reads "-0.0"."""
    rounded = round(value, digits)
    return "%+.*f" % (digits, 0.0 if rounded == 0 else rounded)


def mib(kib):
    return "%.1f" % (kib / 1024.0)


def size_text(count):
    if count >= 1 << 20:
        return "%.2f MB" % (count / 1e6)
    if count >= 1 << 10:
        return "%.1f kB" % (count / 1e3)
    return "%d B" % count


def spread(stat, fmt):
    if stat is None:
        return "n/a"
    if stat["min"] == stat["max"]:
        return fmt(stat["median"])
    return "%s (%s–%s)" % (fmt(stat["median"]), fmt(stat["min"]), fmt(stat["max"]))


def figures(cell, way):
    entry = cell.get(way)
    if entry is None or not entry["samples"]:
        return None
    samples = entry["samples"]
    return {key: summarise(samples, key) for key in ("wall_s", "cpu_s", "peak_kib", "added_kib", "bytes")}


def median_of(cell, way, key):
    f = figures(cell, way)
    return f[key]["median"] if f and f.get(key) else None


def ratio_text(value, floor):
    if value is None or not floor:
        return "n/a"
    return "%.2f×" % (value / floor)


def verdict(ok):
    return "met" if ok else "**missed**"


def image_title(image):
    name, kind, width, height = image
    return "%s: %s, %d×%d" % (name, KIND_TEXT[kind], width, height)


def summary_tables(report, images):
    lines = []
    lines.append("## Export through the plug-in against the codec alone")
    lines.append("")
    lines.append("Targets: time within %.2f× the codec alone; peak memory within %.0f MiB of it "
                 "(unencrypted). Both processes hold the same rows in memory." %
                 (TIME_TARGET, MEMORY_TARGET_MIB))
    lines.append("")
    lines.append("| input | coding | codec ms | plug-in ms | × codec | time target | codec peak MiB "
                 "| plug-in peak MiB | Δ MiB | memory target |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    for image in images:
        name = image[0]
        for coding, cell in report[name].items():
            codec = median_of(cell, "codec", "wall_s")
            plugin = median_of(cell, "plugin", "wall_s")
            codec_peak = median_of(cell, "codec", "peak_kib")
            plugin_peak = median_of(cell, "plugin", "peak_kib")
            if codec is None or plugin is None:
                lines.append("| %s | %s | %s | %s | n/a | n/a | | | | |" % (
                    name, CODING_TEXT[coding], ms(codec) if codec else "n/a",
                    ms(plugin) if plugin else "n/a"))
                continue
            ratio = plugin / codec
            delta = (plugin_peak - codec_peak) / 1024.0
            memory = "—" if encrypted(coding) else verdict(delta <= MEMORY_TARGET_MIB)
            time_verdict = "—" if encrypted(coding) else verdict(ratio <= TIME_TARGET)
            lines.append("| %s | %s | %s | %s | %.2f× | %s | %s | %s | %s | %s |" % (
                name, CODING_TEXT[coding], ms(codec), ms(plugin), ratio, time_verdict,
                mib(codec_peak), mib(plugin_peak), signed(delta), memory))
    lines.append("")
    lines.append("Encrypted exports have no time or memory target of their own; they appear in the "
                 "encryption table below.")
    lines.append("")

    lines.append("## The vr8pdf command against the other converters")
    lines.append("")
    lines.append("Each reads a file: vr8pdf and ImageMagick the uncompressed BMP, tiff2pdf the "
                 "uncompressed TIFF, img2pdf the PNG. Wall ms, peak MiB; target: vr8pdf ahead of "
                 "each in time, at a small fraction of its memory.")
    lines.append("")
    lines.append("| input | coding | vr8pdf | convert | tiff2pdf | img2pdf | ahead in time | "
                 "memory: vr8pdf / smallest other |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for image in images:
        name = image[0]
        for coding, cell in report[name].items():
            if encrypted(coding):
                continue
            own = figures(cell, "vr8pdf")
            others = {w: figures(cell, w) for w in CONVERTERS if figures(cell, w)}
            if not others:
                continue

            def pair(f):
                return "%s ms, %s MiB" % (ms(f["wall_s"]["median"]), mib(f["peak_kib"]["median"])) \
                    if f else "n/a"
            ahead = "n/a"
            fraction = "n/a"
            if own:
                ahead = verdict(all(own["wall_s"]["median"] < o["wall_s"]["median"]
                                    for o in others.values()))
                smallest = min(o["peak_kib"]["median"] for o in others.values())
                fraction = "%.2f" % (own["peak_kib"]["median"] / smallest)
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                name, CODING_TEXT[coding], pair(own), pair(others.get("convert")),
                pair(others.get("tiff2pdf")), pair(others.get("img2pdf")), ahead, fraction))
    lines.append("")

    lines += memory_tables(report, images)
    return lines


def thread_tables(threads):
    """Flate on threads against one thread and against tiff2pdf -z."""
    if not threads:
        return []
    image = tuple(threads["image"])
    lines = ["## Flate on threads against tiff2pdf -z", ""]
    lines.append("The same pixels (%s), every way once in every run, one after another. The "
                 "plug-in in-process and vr8pdf from the BMP file with `FLATE_THREADS` "
                 "(`--threads`) at zlib's default level; one thread is libpng's path. Targets: "
                 "with 4 threads faster than tiff2pdf -z; the stream at most %d %% larger than "
                 "on one thread; peak memory within %.0f MiB of one thread's." % (
                     image_title(image), round((THREAD_SIZE_TARGET - 1) * 100),
                     THREAD_MEMORY_TARGET_MIB))
    lines.append("")
    lines.append("| coding | way | wall ms (min–max) | × 1 thread | × tiff2pdf | CPU ms | file | "
                 "size × 1 thread | peak MiB | Δ peak MiB |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|")
    verdicts = []
    for coding, cell in threads["cells"].items():
        tiff = median_of(cell, "tiff2pdf", "wall_s")
        for way in THREAD_WAYS:
            f = figures(cell, way)
            if f is None:
                continue
            base = "plugin-t1" if way.startswith("plugin") else "vr8pdf-t1" if way.startswith("vr8pdf") else None
            one = figures(cell, base) if base else None
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                CODING_TEXT[coding], THREAD_WAY_TEXT[way], spread(f["wall_s"], ms),
                ratio_text(f["wall_s"]["median"], one["wall_s"]["median"]) if one else "—",
                ratio_text(f["wall_s"]["median"], tiff), spread(f["cpu_s"], ms),
                size_text(int(f["bytes"]["median"])),
                "%.4f×" % (f["bytes"]["median"] / one["bytes"]["median"]) if one else "—",
                spread(f["peak_kib"], mib),
                signed((f["peak_kib"]["median"] - one["peak_kib"]["median"]) / 1024.0) if one else "—"))
        for way, base in (("plugin-t4", "plugin-t1"), ("vr8pdf-t4", "vr8pdf-t1")):
            f, one = figures(cell, way), figures(cell, base)
            if f is None or one is None:
                continue
            if tiff:
                verdicts.append((CODING_TEXT[coding], THREAD_WAY_TEXT[way] + " faster than tiff2pdf -z",
                                 "%s against %s ms" % (spread(f["wall_s"], ms),
                                                       spread(figures(cell, "tiff2pdf")["wall_s"], ms)),
                                 f["wall_s"]["median"] < tiff))
            size = f["bytes"]["median"] / one["bytes"]["median"]
            verdicts.append((CODING_TEXT[coding], THREAD_WAY_TEXT[way] + ": size × 1 thread",
                             "%.4f×" % size, size <= THREAD_SIZE_TARGET))
            delta = (f["peak_kib"]["median"] - one["peak_kib"]["median"]) / 1024.0
            verdicts.append((CODING_TEXT[coding], THREAD_WAY_TEXT[way] + ": peak − 1 thread's",
                             signed(delta) + " MiB", delta <= THREAD_MEMORY_TARGET_MIB))
    lines.append("")
    lines.append("| coding | target | measured | verdict |")
    lines.append("|---|---|---|---|")
    for coding, target, figure, ok in verdicts:
        lines.append("| %s | %s | %s | %s |" % (coding, target, figure, verdict(ok)))
    lines.append("")
    return lines


def reversal_tables(reversal):
    """Instructions of the export before and after the vectorised pixel reversal."""
    if not reversal:
        return []
    image = tuple(reversal["image"])
    lines = ["## The pixel reversal: instructions before and after", ""]
    lines.append("The blue-green-red to red-green-blue copy of the DCT and 24-bit LZW paths, "
                 "vectorised (byte shuffles chosen by the processor's features). Counted with "
                 "callgrind (`bench/profile.sh`) on %s: the export of a build before the change "
                 "and of this one, the same count on every run. Targets: DCT at most %.2f×, LZW "
                 "at most %.2f× of the instructions before." % (
                     image_title(image), REVERSAL_CODINGS["dct"], REVERSAL_CODINGS["lzw"]))
    lines.append("")
    lines.append("| coding | codec alone | export before | × codec | export after | × codec | "
                 "after / before | target | verdict |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    for coding, target in REVERSAL_CODINGS.items():
        entry = reversal["counts"].get(coding, {})
        before, after = entry.get("before", {}), entry.get("after", {})
        if "export" not in before or "export" not in after:
            lines.append("| %s | n/a | | | | | | %.2f× | %s |" % (
                CODING_TEXT[coding], target, before.get("error") or after.get("error") or ""))
            continue
        ratio = after["export"] / before["export"]
        lines.append("| %s | {:,} | {:,} | %.3f× | {:,} | %.3f× | %.3f× | %.2f× | %s |".format(
            after["codec"], before["export"], after["export"]) % (
                CODING_TEXT[coding], before["export"] / before["codec"],
                after["export"] / after["codec"], ratio, target, verdict(ratio <= target)))
    lines.append("")
    return lines


FLAT_MIB = 1.0


def memory_tables(report, images):
    """Unencrypted exports must not grow with the image; encrypted ones hold the
    encoded stream until the end and may grow by its size."""
    lines = ["## Memory against image size", ""]
    lines.append("Added MiB: the export's peak resident memory above what the process held just "
                 "before it began (the rows, the libraries). Flat: it grows by at most %.0f MiB "
                 "from the smaller to the larger photo; encrypted it may grow by the encoded size." %
                 FLAT_MIB)
    lines.append("")
    names = [i[0] for i in images]
    if "photo" in names and "photo-large" in names:
        small, large = images[names.index("photo")], images[names.index("photo-large")]
        lines.append("| coding | added MiB, %d×%d | added MiB, %d×%d | growth MiB | encoded size "
                     "growth | verdict |" % (small[2], small[3], large[2], large[3]))
        lines.append("|---|---|---|---|---|---|")
        for coding in report["photo"]:
            a = median_of(report["photo"][coding], "plugin", "added_kib")
            b = median_of(report["photo-large"].get(coding, {}), "plugin", "added_kib")
            sa = median_of(report["photo"][coding], "plugin", "bytes")
            sb = median_of(report["photo-large"].get(coding, {}), "plugin", "bytes")
            if a is None or b is None:
                continue
            growth = (b - a) / 1024.0
            stream_growth = (sb - sa) / float(1 << 20)
            allowed = FLAT_MIB + (stream_growth if encrypted(coding) else 0)
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                CODING_TEXT[coding], mib(a), mib(b), signed(growth),
                signed(stream_growth, 2) + " MiB" if encrypted(coding) else "—",
                verdict(growth <= allowed)))
        lines.append("")
    lines.append("## Encryption")
    lines.append("")
    lines.append("RC4 with 128-bit keys against the same coding unencrypted, both through the "
                 "plug-in in-process. The whole image stream is held in memory until the end.")
    lines.append("")
    lines.append("| input | coding | time × unencrypted | added MiB, unencrypted | added MiB, encrypted "
                 "| encoded size | extra − encoded MiB |")
    lines.append("|---|---|---|---|---|---|---|")
    for image in images:
        name = image[0]
        for coding, cell in report[name].items():
            plain = report[name].get(base_coding(coding))
            if not encrypted(coding) or plain is None:
                continue
            wall, plain_wall = median_of(cell, "plugin", "wall_s"), median_of(plain, "plugin", "wall_s")
            added, plain_added = median_of(cell, "plugin", "added_kib"), median_of(plain, "plugin", "added_kib")
            size = median_of(cell, "plugin", "bytes")
            if None in (wall, plain_wall, added, plain_added, size):
                continue
            lines.append("| %s | %s | %.2f× | %s | %s | %s | %s |" % (
                name, CODING_TEXT[coding], wall / plain_wall, mib(plain_added), mib(added),
                size_text(int(size)), signed(((added - plain_added) * 1024 - size) / float(1 << 20))))
    lines.append("")
    return lines


def detail_tables(report, images, files):
    lines = ["## All figures", ""]
    lines.append("Median of the runs, min–max in brackets. × codec: wall time over the codec "
                 "alone's. Peak: the process's largest resident size (in-process ways hold the "
                 "image's rows too). Added: above the size before the work began (in-process "
                 "ways only). Output: the coded image data for the codec alone, the PDF file "
                 "otherwise.")
    lines.append("")
    for image in images:
        name = image[0]
        sizes = files[name]["sizes"]
        lines.append("### %s" % image_title(image))
        lines.append("")
        lines.append("Input files: BMP %s, PNG %s, TIFF %s." % (
            size_text(sizes["bmp"]), size_text(sizes["png"]), size_text(sizes["tif"])))
        lines.append("")
        lines.append("| coding | way | wall ms | × codec | CPU ms | peak MiB | added MiB | output | note |")
        lines.append("|---|---|---|---|---|---|---|---|---|")
        for coding, cell in report[name].items():
            codec = median_of(cell, "codec", "wall_s")
            for way in WAYS:
                if way not in cell:
                    continue
                f = figures(cell, way)
                notes = []
                if cell[way].get("fallback"):
                    notes.append("coded as %s" % cell[way]["fallback"])
                if cell[way]["errors"]:
                    notes.append("%d failed: %s" % (len(cell[way]["errors"]), cell[way]["errors"][0]))
                if f is None:
                    lines.append("| %s | %s | n/a | | | | | | %s |" % (
                        CODING_TEXT[coding], WAY_TEXT[way], "; ".join(notes)))
                    continue
                lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    CODING_TEXT[coding], WAY_TEXT[way], spread(f["wall_s"], ms),
                    ratio_text(f["wall_s"]["median"], codec), spread(f["cpu_s"], ms),
                    spread(f["peak_kib"], mib),
                    spread(f["added_kib"], mib) if f.get("added_kib") else "—",
                    size_text(int(f["bytes"]["median"])), "; ".join(notes)))
        lines.append("")
    return lines


def header_lines(meta, threads):
    lines = ["# Benchmark results", ""]
    lines.append("Made by `%s` on %s. Every figure is the median of **%d run%s** "
                 "(spread: min–max); each measurement is a process of its own." % (
                     meta["command"], meta["date"], meta["runs"], "" if meta["runs"] == 1 else "s"))
    lines.append("")
    lines.append("- Machine: %s, %d processors online, load average %s at the start and %s at "
                 "the end. Build type: %s." % (meta["cpu"], meta["cpus"], meta["load_start"],
                                               meta["load_end"], meta["build_type"]))
    lines.append("- Settings, the same for the codec alone and the plug-in: Flate through libpng "
                 "at zlib's default level (6), memory level 8, filter none (off) or libpng's "
                 "adaptive choice among all five (on, what the plug-in does for \"PAETH\"); "
                 "libjpeg at quality 75, YCbCr, baseline tables, the slow integer transform; "
                 "libtiff coding one strip through a 64 KiB buffer, class F fax mode, the "
                 "horizontal predictor for 24-bit LZW.")
    lines.append("- Converters at their own defaults where the settings cannot be matched: "
                 "ImageMagick's Zip has no row filter and its own zlib level; tiff2pdf -z uses "
                 "no predictor; img2pdf does no coding at all, it copies the PNG's compressed "
                 "rows; ImageMagick may use several threads (CPU above wall time).")
    lines.append("- A measured command's peak includes a floor of %s MiB that the measuring "
                 "process lends it (`true` measured the same way)." % mib(meta["floor_kib"]))
    lines.append("- Versions: %s." % "; ".join("%s: %s" % kv for kv in sorted(meta["versions"].items())))
    lines.append("- Time on a shared machine is noisy; `bench/profile.sh` counts the instructions of "
                 "the same work instead (instructions.md, where present).")
    lines.append("- vr8pdf's Flate figures in the first tables are on one thread (`--threads 1`, "
                 "libpng's path); Flate on threads has a table of its own.")
    lines.append("")
    lines.append("![wall time per input](chart.png)")
    lines.append("")
    lines.append("![peak memory per input](memory.png)")
    lines.append("")
    if threads:
        lines.append("![Flate on threads against tiff2pdf -z](threads.png)")
        lines.append("")
    return lines


# ---- Charts -----------------------------------------------------------------

def write_chart_data(report, images, scratch, key, scale):
    paths = []
    for image in images:
        name = image[0]
        path = os.path.join(scratch, "%s-%s.dat" % (key, name))
        with open(path, "w") as f:
            f.write("# coding " + " ".join("%s_median %s_min %s_max" % (w, w, w) for w in WAYS) + "\n")
            for coding, cell in report[name].items():
                row = ['"%s"' % CODING_TEXT[coding]]
                for way in WAYS:
                    fig = figures(cell, way) if way in cell else None
                    if fig and fig.get(key):
                        s = fig[key]
                        row += ["%.6g" % (s["median"] * scale), "%.6g" % (s["min"] * scale),
                                "%.6g" % (s["max"] * scale)]
                    else:
                        row += ["?", "?", "?"]
                f.write(" ".join(row) + "\n")
        paths.append((image, path))
    return paths


def write_chart(tools, report, images, out, scratch, key, scale, ylabel, png):
    if not tools.get("gnuplot"):
        log("gnuplot not found: no %s" % png)
        return False
    data = write_chart_data(report, images, scratch, key, scale)
    columns = 2 if len(images) > 1 else 1
    rows = (len(images) + columns - 1) // columns
    script = [
        'set terminal pngcairo size %d,%d font "DejaVu Sans,10"' % (900 * columns, 480 * rows),
        'set output "%s"' % os.path.join(out, png),
        'set datafile missing "?"',
        "set style data histograms",
        "set style histogram errorbars gap 1 lw 1",
        "set style fill solid 0.85 border -1",
        "set boxwidth 0.9",
        "set logscale y",
        "set grid ytics",
        'set ylabel "%s"' % ylabel,
        "set xtics rotate by -20 scale 0",
        "set key outside below horizontal font \",9\"",
        "set multiplot layout %d,%d" % (rows, columns),
    ]
    for image, path in data:
        script.append('set title "%s"' % image_title(image))
        script.append('array T[%d] = [%s]' % (len(WAYS), ", ".join('"%s"' % WAY_TEXT[w] for w in WAYS)))
        script.append('plot for [i=0:%d] "%s" using (column(2+3*i)):(column(3+3*i)):(column(4+3*i)):xtic(1) title T[i+1]'
                      % (len(WAYS) - 1, path))
    script.append("unset multiplot")
    script_path = os.path.join(scratch, png.replace(".png", ".gp"))
    with open(script_path, "w") as f:
        f.write("\n".join(script) + "\n")
    result = subprocess.run([tools["gnuplot"], script_path], capture_output=True, text=True)
    if result.returncode != 0:
        log("gnuplot failed: %s" % result.stderr.strip())
        return False
    return True


def write_thread_chart(tools, threads, out, scratch):
    """Wall time of every way of the thread table, one group per coding."""
    if not tools.get("gnuplot"):
        return False
    path = os.path.join(scratch, "threads.dat")
    with open(path, "w") as f:
        f.write("# coding " + " ".join("%s_median %s_min %s_max" % (w, w, w) for w in THREAD_WAYS) + "\n")
        for coding, cell in threads["cells"].items():
            row = ['"%s"' % CODING_TEXT[coding]]
            for way in THREAD_WAYS:
                fig = figures(cell, way) if way in cell else None
                if fig and fig.get("wall_s"):
                    w = fig["wall_s"]
                    row += ["%.6g" % (w["median"] * 1000), "%.6g" % (w["min"] * 1000),
                            "%.6g" % (w["max"] * 1000)]
                else:
                    row += ["?", "?", "?"]
            f.write(" ".join(row) + "\n")
    script = [
        'set terminal pngcairo size 900,480 font "DejaVu Sans,10"',
        'set output "%s"' % os.path.join(out, "threads.png"),
        'set datafile missing "?"',
        "set style data histograms",
        "set style histogram errorbars gap 1 lw 1",
        "set style fill solid 0.85 border -1",
        "set boxwidth 0.9",
        "set yrange [0:*]",
        "set grid ytics",
        'set ylabel "wall time, ms (median, min–max)"',
        "set key outside right top vertical font \",9\"",
        'set title "Flate on threads against tiff2pdf -z: %s"' % image_title(tuple(threads["image"])),
        'array T[%d] = [%s]' % (len(THREAD_WAYS), ", ".join('"%s"' % THREAD_WAY_TEXT[w] for w in THREAD_WAYS)),
        'plot for [i=0:%d] "%s" using (column(2+3*i)):(column(3+3*i)):(column(4+3*i)):xtic(1) title T[i+1]'
        % (len(THREAD_WAYS) - 1, path),
    ]
    script_path = os.path.join(scratch, "threads.gp")
    with open(script_path, "w") as f:
        f.write("\n".join(script) + "\n")
    result = subprocess.run([tools["gnuplot"], script_path], capture_output=True, text=True)
    if result.returncode != 0:
        log("gnuplot failed: %s" % result.stderr.strip())
        return False
    return True


# ---- Main -------------------------------------------------------------------

def build_type(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "none"
    except OSError:
        pass
    return "?"


def load_average():
    try:
        return "%.2f" % os.getloadavg()[0]
    except OSError:
        return "?"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", help="where VR8PDF.del, vr8pdf and bench/bench_probe are")
    parser.add_argument("--out", default=os.path.join(HERE, "results"), help="where the table and charts go")
    parser.add_argument("--work", help="where inputs and outputs go while running (default: BUILD/bench/work)")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--quick", action="store_true", help="small images, 2 runs: checks that everything works")
    group.add_argument("--smoke", action="store_true", help="two tiny images, 1 run (the test suite's check)")
    group.add_argument("--from-json", metavar="FILE",
                       help="measure nothing: write the table and charts again from a results.json")
    parser.add_argument("--runs", type=int, help="runs per figure (default 5, quick 2, smoke 1)")
    parser.add_argument("--only", help="comma-separated input names (photo, photo-large, indexed, text)")
    parser.add_argument("--no-converters", action="store_true", help="leave out ImageMagick, tiff2pdf, img2pdf")
    parser.add_argument("--timeout", type=float, default=600, help="seconds one measurement may take")
    parser.add_argument("--lossless-only", action="store_true",
                        help="only the files carried as they are (vr8pdf, img2pdf, tiff2pdf), into lossless.md")
    parser.add_argument("--no-threads", action="store_true",
                        help="leave out Flate on threads against tiff2pdf -z")
    parser.add_argument("--no-encryption", action="store_true",
                        help="leave out the encrypted pages beside the plain one")
    parser.add_argument("--instructions-before", metavar="BUILD",
                        help="also count the DCT and 24-bit LZW exports' instructions (callgrind) "
                             "in BUILD, a build from before the vectorised pixel reversal, and here")
    parser.add_argument("--flags", help=argparse.SUPPRESS)  # run.sh's own options, for the table
    args = parser.parse_args()
    if args.from_json is None and args.build_dir is None:
        parser.error("--build-dir is needed to measure")
    if args.runs is not None and args.runs < 1:
        parser.error("--runs must be at least 1")
    return parser, args


def log(text):
    print(text, file=sys.stderr, flush=True)


def measure(parser, args):
    mode = "smoke" if args.smoke else "quick" if args.quick else "full"
    runs = args.runs or DEFAULT_RUNS[mode]
    images = SIZES[mode]
    if args.only:
        wanted = args.only.split(",")
        images = [i for i in images if i[0] in wanted]
        if not images:
            parser.error("--only names no input")

    tools, versions = find_tools(args)
    for required in ("probe", "plugin"):
        if not os.path.exists(tools[required]):
            raise SystemExit("bench: %s not found; build first (bench/run.sh does)" % tools[required])
    if not tools["vr8pdf"]:
        log("bench: vr8pdf not built: its column shows n/a")
    for name in CONVERTERS:
        if not args.no_converters and not tools.get(name):
            log("bench: %s not installed: its column shows n/a" % name)

    work = os.path.abspath(args.work or os.path.join(args.build_dir, "bench", "work"))
    os.makedirs(work, exist_ok=True)
    password_file = os.path.join(work, "owner-password")
    with open(password_file, "w") as f:
        f.write("owner\n")

    if args.flags is not None:
        command = "bench/run.sh" + args.flags
    else:
        command = "bench/bench.py " + " ".join(sys.argv[1:])
    meta = {"mode": mode, "runs": runs, "command": command,
            "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "cpu": cpu_model(), "cpus": os.cpu_count() or 0, "load_start": load_average(),
            "versions": versions, "images": images, "build_type": build_type(args.build_dir),
            "build_dir": os.path.abspath(args.build_dir)}
    floor = probe(tools, ["run", os.path.join(work, "none"), "--", "true"], 60)
    meta["floor_kib"] = floor.get("peak_kib", 0)

    log("bench: %s mode, %d run%s per figure; inputs:" % (mode, runs, "" if runs == 1 else "s"))
    files = make_inputs(tools, images, work, log)
    report = {}
    failures = []
    for image in images if not args.lossless_only else []:
        name, kind = image[0], image[1]
        report[name] = {}
        for coding in CODINGS[kind]:
            log("  %s / %s" % (name, coding))
            cell = measure_cell(tools, image, coding, files[name], work, runs, args.timeout,
                                password_file, log)
            report[name][coding] = cell
            for way in ("codec", "plugin", "vr8pdf"):
                if way in cell and cell[way]["errors"]:
                    failures.append("%s %s %s: %s" % (name, coding, way, cell[way]["errors"][0]))
    extra = {}
    thread_image = [i for i in images if i[0] == THREAD_INPUT]
    if thread_image and not args.no_threads and not args.lossless_only:
        extra["threads"] = {"image": list(thread_image[0]), "cells": {}}
        for coding in THREAD_CODINGS:
            log("  %s / %s on threads" % (THREAD_INPUT, coding))
            cell = measure_thread_cell(tools, thread_image[0], coding, files[THREAD_INPUT], work,
                                       runs, args.timeout, log)
            extra["threads"]["cells"][coding] = cell
            for way in cell:
                if way != "tiff2pdf" and cell[way]["errors"]:
                    failures.append("%s %s %s: %s" % (THREAD_INPUT, coding, way,
                                                      cell[way]["errors"][0]))
    encryption_image = [i for i in images if i[0] == ENCRYPTION_INPUT]
    if encryption_image and not args.no_encryption:
        extra["encryption"] = {"image": list(encryption_image[0]), "cells": {}}
        for coding in ENCRYPTION_CODINGS:
            log("  %s / %s, encryption" % (ENCRYPTION_INPUT, coding))
            cell = measure_encryption_cell(tools, encryption_image[0], coding, work, runs,
                                           args.timeout, log)
            extra["encryption"]["cells"][coding] = cell
            if cell["plugin"]["errors"]:
                failures.append("%s %s plugin: %s" % (ENCRYPTION_INPUT, coding,
                                                      cell["plugin"]["errors"][0]))
    if thread_image and args.instructions_before:
        extra["reversal"] = measure_reversal(args, thread_image[0], log)
    if not args.no_converters:
        extra["lossless"] = measure_lossless(tools, images, files, work, runs, args.timeout, log)
        for name, entry in extra["lossless"].items():
            if entry["cell"]["vr8pdf"]["errors"]:
                failures.append("%s own data vr8pdf: %s" % (name, entry["cell"]["vr8pdf"]["errors"][0]))
    meta["load_end"] = load_average()
    return tools, meta, files, report, extra, failures


def relative_to(value, folder):
    """The figures with every path inside `folder` written relative to it, so
    that the saved file names no folder of the machine that made it."""
    prefix = folder.rstrip("/") + "/"
    if isinstance(value, str):
        return value.replace(prefix, "")
    if isinstance(value, list):
        return [relative_to(v, folder) for v in value]
    if isinstance(value, dict):
        return {k: relative_to(v, folder) for k, v in value.items() if k != "build_dir"}
    return value


def write_outputs(tools, meta, files, report, extra, out):
    images = [tuple(image) for image in meta["images"]]
    os.makedirs(out, exist_ok=True)
    threads, reversal = extra.get("threads"), extra.get("reversal")
    summary = summary_tables(report, images) + thread_tables(threads) + \
        lossless_tables(extra.get("lossless")) + reversal_tables(reversal) + \
        encryption_tables(extra.get("encryption"))
    lines = header_lines(meta, bool(threads)) + summary + detail_tables(report, images, files)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        saved = {"meta": meta, "files": files, "report": report, **extra}
        if meta.get("build_dir"):
            saved = relative_to(saved, meta["build_dir"])
        json.dump(saved, f, indent=1)
    with tempfile.TemporaryDirectory() as scratch:
        write_chart(tools, report, images, out, scratch, "wall_s", 1000.0,
                    "wall time, ms (log scale)", "chart.png")
        write_chart(tools, report, images, out, scratch, "peak_kib", 1 / 1024.0,
                    "peak resident memory, MiB (log scale)", "memory.png")
        if threads:
            write_thread_chart(tools, threads, out, scratch)
    print("\n".join(summary))
    log("bench: table in %s, charts beside it" % os.path.join(out, "results.md"))


def main():
    parser, args = parse_arguments()
    out = os.path.abspath(args.out)
    if args.from_json:
        with open(args.from_json) as f:
            saved = json.load(f)
        tools = {"gnuplot": shutil.which("gnuplot")}
        extra = {key: saved[key] for key in ("threads", "reversal", "lossless") if saved.get(key)}
        write_outputs(tools, saved["meta"], saved["files"], saved["report"], extra, out)
        return 0
    tools, meta, files, report, extra, failures = measure(parser, args)
    if args.lossless_only:
        os.makedirs(out, exist_ok=True)
        lines = header_lines(meta, False) + lossless_tables(extra.get("lossless"))
        with open(os.path.join(out, "lossless.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
    else:
        write_outputs(tools, meta, files, report, extra, out)
    if failures:
        log("bench: these measurements failed:\n  " + "\n  ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
