#!/usr/bin/python3
"""Pictures per second of a batch, three ways, on the same generated inputs, in one run:

  vr8pdf --each DIR --jobs N        the command, N inputs at once (--threads 1: N cores, as the others)
  vr8pdf.batch on a LocalCluster    N worker processes of one thread, tasks of K outputs (--chunks)
  img2pdf in a ProcessPoolExecutor  img2pdf.convert of each input, N processes

    bench/batch_throughput.py [--pictures 400] [--workers 1,4,8] [--chunks 1,25] [--command build/vr8pdf]
                              [--out bench/results]

Run with Debian's python3, the package vr8pdf importable (PYTHONPATH). The
figures go to OUT/batch_throughput.json and OUT/batch_throughput.md. Each way
writes into a fresh folder; its time runs from the first task to the last file
(the local cluster's start is timed on its own); outputs are checked to be
there, one a picture. For the batch, the CPU time of this process (the client
and the local scheduler both live in it) is given per output: what one
scheduler spends on each output, the figure that bounds a cluster's size.
"""

import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
import pictures  # noqa: E402


def img2pdf_one(job):
    import img2pdf

    source, target = job
    try:
        with open(target, "wb") as out:
            out.write(img2pdf.convert(source))
        return ""
    except Exception as error:  # a kind img2pdf does not take
        os.unlink(target)
        return f"{os.path.basename(source)}: {type(error).__name__}: {error}"


def outputs_of(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".pdf"))


def time_command(command, inputs, out, workers):
    started = time.monotonic()
    subprocess.run([command, "-q", "--no-progress", "--threads", "1", "--each", out, "--jobs", str(workers),
                    *inputs],
                   check=True)
    return time.monotonic() - started, []


def time_batch(inputs, out, workers, chunk):
    from distributed import Client, LocalCluster

    import vr8pdf.cluster as batch_module

    started = time.monotonic()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        up = time.monotonic() - started
        started, cpu = time.monotonic(), time.process_time()
        summary = batch_module.batch(inputs, out, client=client, chunk=chunk)
        seconds, cpu = time.monotonic() - started, time.process_time() - cpu
    problems = [f"{o.output}: {o.status} {o.reason}" for o in summary.outcomes if o.status != "converted"]
    return seconds, problems, up, cpu * 1000 / len(inputs)


def time_img2pdf(inputs, out, workers):
    jobs = [(i, os.path.join(out, os.path.splitext(os.path.basename(i))[0] + ".pdf")) for i in inputs]
    with ProcessPoolExecutor(workers) as pool:
        list(pool.map(abs, range(workers)))  # the processes started before the clock
        started = time.monotonic()
        problems = [p for p in pool.map(img2pdf_one, jobs, chunksize=4) if p]
        seconds = time.monotonic() - started
    return seconds, problems


def nothing(index):
    return index


def resident_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def scheduler_facts(workers, tasks=20000, held=50000):
    """Tasks a second that the local scheduler runs when they do nothing, and
    the memory of tasks it holds (client and scheduler together: both live in
    this process), for the design note."""
    from distributed import Client, LocalCluster, wait

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        wait(client.map(nothing, range(200), pure=False))
        started = time.monotonic()
        wait(client.map(nothing, range(tasks), pure=False))
        rate = tasks / (time.monotonic() - started)
        before = resident_mb()
        # Tasks that need a resource no worker has stay on the scheduler.
        futures = client.map(nothing, range(held), pure=False, resources={"absent": 1})
        deadline = time.monotonic() + 120
        while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.unrunnable)) < held:
            if time.monotonic() > deadline:
                break
            time.sleep(0.5)
        per_task = (resident_mb() - before) * 1e6 / held
        client.cancel(futures)
    return dict(workers=workers, noop_tasks_per_s=round(rate), bytes_per_held_task=round(per_task))


def megapixels(inputs):
    from PIL import Image

    total = 0
    for path in inputs:
        with Image.open(path) as image:
            total += image.width * image.height
    return total / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pictures", type=int, default=400)
    parser.add_argument("--workers", default="1,4,8")
    parser.add_argument("--chunks", default="1,25", help="outputs a task of vr8pdf.batch converts")
    parser.add_argument("--command", default=os.path.join(HERE, "..", "build", "vr8pdf"))
    parser.add_argument("--out", default=os.path.join(HERE, "results"))
    arguments = parser.parse_args()
    counts = [int(n) for n in arguments.workers.split(",")]
    chunks = [int(n) for n in arguments.chunks.split(",")]
    ways = ["vr8pdf --each --jobs"] + [f"vr8pdf.batch chunk={k}" for k in chunks] + ["img2pdf pool"]

    scratch = tempfile.mkdtemp(prefix="vr8pdf-batch-bench-")
    try:
        inputs = pictures.make_pictures(os.path.join(scratch, "in"), arguments.pictures)
        size = sum(os.path.getsize(i) for i in inputs)
        mp = megapixels(inputs)
        rows = []
        for workers in counts:
            for way in ways:
                out = tempfile.mkdtemp(dir=scratch, prefix="out-")
                extra = {}
                if way == "vr8pdf --each --jobs":
                    seconds, problems = time_command(arguments.command, inputs, out, workers)
                elif way.startswith("vr8pdf.batch"):
                    chunk = int(way.rsplit("=", 1)[1])
                    seconds, problems, extra["cluster_start_s"], extra["client_scheduler_cpu_ms_per_output"] = \
                        time_batch(inputs, out, workers, chunk)
                else:
                    seconds, problems = time_img2pdf(inputs, out, workers)
                made = outputs_of(out)
                written = sum(os.path.getsize(os.path.join(out, n)) for n in made)
                rows.append(dict(way=way, workers=workers, seconds=round(seconds, 3),
                                 pictures_per_s=round(len(made) / seconds, 1),
                                 per_worker=round(len(made) / seconds / workers, 1),
                                 outputs=len(made), output_mb=round(written / 1e6, 1),
                                 problems=problems[:5], problem_count=len(problems), **extra))
                print(f"{way:22} N={workers:<2} {len(made)} outputs in {seconds:.2f} s: "
                      f"{len(made) / seconds:.1f}/s ({len(problems)} problems)", flush=True)
                shutil.rmtree(out)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    scheduler = scheduler_facts(max(counts))
    print(f"scheduler: {scheduler}", flush=True)
    machine = dict(cpus=os.cpu_count(), usable=len(os.sched_getaffinity(0)), load=os.getloadavg(),
                   processor=platform.processor() or platform.machine(), python=platform.python_version())
    facts = dict(pictures=arguments.pictures, input_mb=round(size / 1e6, 1), megapixels=round(mp, 1),
                 kinds=[f"{suffix} {mode}" for suffix, mode, _ in pictures.KINDS], machine=machine, rows=rows,
                 scheduler=scheduler)
    os.makedirs(arguments.out, exist_ok=True)
    with open(os.path.join(arguments.out, "batch_throughput.json"), "w") as out:
        json.dump(facts, out, indent=1)
    with open(os.path.join(arguments.out, "batch_throughput.md"), "w") as out:
        out.write(table(facts))
    print(table(facts))


def table(facts):
    machine = facts["machine"]
    lines = [
        "# Batch throughput: pictures per second",
        "",
        f"{facts['pictures']} generated pictures ({facts['megapixels']} megapixels, {facts['input_mb']} MB of "
        f"files; kinds in turn: {', '.join(facts['kinds'])}), each into its own PDF; "
        f"{machine['usable']} usable cores, load {machine['load'][0]:.1f} at the end (other work ran "
        "on the machine). The batch's time excludes starting the local cluster (given apart).",
        "",
        "| way | N | seconds | pictures/s | per worker | outputs | MB written | problems |",
        "|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for row in facts["rows"]:
        note = str(row["problem_count"])
        if row["problems"]:
            note += ": " + "; ".join(row["problems"][:2]).replace("|", "/")
        if "cluster_start_s" in row:
            note += (f" (cluster start {row['cluster_start_s']:.1f} s; client and scheduler "
                     f"{row['client_scheduler_cpu_ms_per_output']:.2f} ms CPU an output)")
        lines.append(f"| {row['way']} | {row['workers']} | {row['seconds']:.2f} | {row['pictures_per_s']:.1f} | "
                     f"{row['per_worker']:.1f} | {row['outputs']} | {row['output_mb']} | {note} |")
    scheduler = facts.get("scheduler")
    if scheduler:
        lines += ["", f"The local scheduler with {scheduler['workers']} workers: "
                      f"{scheduler['noop_tasks_per_s']} tasks a second that do nothing; "
                      f"{scheduler['bytes_per_held_task']} bytes of memory for each task it holds "
                      "(client and scheduler together)."]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
