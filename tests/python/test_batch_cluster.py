"""vr8pdf.batch on a cluster of separate dask-scheduler and dask-worker processes
on 127.0.0.1: what it refuses before the first task, --keep-folders, and a run
whose workers, client and scheduler are killed under it."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from distributed import Client

sys.path.insert(0, os.path.dirname(__file__))
import pictures  # noqa: E402

import vr8pdf  # noqa: E402

PICTURES = 200
SCHEDULER = shutil.which("dask-scheduler") or "/usr/bin/dask-scheduler"
WORKER = shutil.which("dask-worker") or "/usr/bin/dask-worker"
# A client that cannot reach its scheduler gives up after this, not the default 30 s.
CONNECT = {"DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "5s"}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"waited {seconds} s for {what}"
        time.sleep(0.05)


class Cluster:
    """A scheduler and its workers, each a process of its own, in folders of
    their own (a relative path means another file there)."""

    def __init__(self, folder, blocked_workers=False):
        self.folder = folder
        self.address = f"tcp://127.0.0.1:{free_port()}"
        self.blocked = blocked_workers
        os.makedirs(folder / "scheduler", exist_ok=True)
        self.scheduler = subprocess.Popen(
            [SCHEDULER, "--host", "127.0.0.1", "--port", self.address.rsplit(":", 1)[1],
             "--no-dashboard"], cwd=folder / "scheduler", stdout=subprocess.DEVNULL,
            stderr=open(folder / "scheduler.log", "w"))
        self.workers = []

    def start_worker(self):
        number = len(self.workers)
        os.makedirs(self.folder / f"worker{number}", exist_ok=True)
        if self.blocked:  # a worker whose Python has no vr8pdf
            words = [sys.executable, "-c", "import sys; sys.modules['vr8pdf'] = None; "
                     "sys.argv[0] = 'dask-worker'; from distributed.cli.dask_worker import main; main()"]
        else:
            words = [WORKER]
        worker = subprocess.Popen(words + [self.address, "--nthreads", "1", "--no-dashboard", "--no-nanny"],
                                  cwd=self.folder / f"worker{number}", stdout=subprocess.DEVNULL,
                                  stderr=open(self.folder / f"worker{number}.log", "w"))
        self.workers.append(worker)
        return worker

    def client(self):
        return Client(self.address, timeout=60)

    def stop(self):
        for process in self.workers + [self.scheduler]:
            if process.poll() is None:
                process.terminate()
        for process in self.workers + [self.scheduler]:
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def _key_recorder():
    """A scheduler plugin that keeps every key the scheduler was given; made in
    a function so that it travels by value."""
    from distributed.diagnostics.plugin import SchedulerPlugin

    class Keys(SchedulerPlugin):
        name = "test-keys"

        def __init__(self):
            self.keys = []

        def transition(self, key, start, finish, *args, **kwargs):
            if start == "released" and finish == "waiting":
                self.keys.append(str(key))

    return Keys()


def seen_keys(client):
    return client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.plugins["test-keys"].keys))


def cluster_of(tmp_path, workers, blocked=False):
    cluster = Cluster(tmp_path / "cluster", blocked)
    for _ in range(workers):
        cluster.start_worker()
    client = cluster.client()
    client.wait_for_workers(workers, timeout=60)
    client.register_scheduler_plugin(_key_recorder(), name="test-keys")
    return cluster, client


def run_module(*words, cwd, **popen):
    return subprocess.Popen([sys.executable, "-m", "vr8pdf.cluster", "--no-progress", *words], cwd=cwd,
                            env={**os.environ, **CONNECT}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


def finished(process, seconds=300):
    stdout, stderr = process.communicate(timeout=seconds)
    return process.returncode, stdout, stderr


def qpdf_complaints(path):
    run = subprocess.run([shutil.which("qpdf"), "--check", path], capture_output=True, text=True)
    return "" if run.returncode == 0 else f"{path}: {run.stdout}{run.stderr}"


def all_checked(paths):
    with ThreadPoolExecutor(8) as pool:
        return [c for c in pool.map(qpdf_complaints, paths) if c]


def counts(table):
    return {name: int(count) for name, count in re.findall(r"^([a-z ]+?) +(\d+)$", table, re.M)}


def pdfs(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".pdf") and not name.startswith("."))


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    return pictures.make_pictures(str(tmp_path_factory.mktemp("scans")), PICTURES, width=160, height=120)


# ---- Refused before the first task ------------------------------------------------------

@pytest.mark.parametrize("blocked, words, message", [
    (False, ["--page-size", "A9"], "takes A0-A6, B4, B5"),
    (False, ["--encrypt", "128"], "encrypt needs an owner password: give owner_password_file="),
    (True, [], "cannot import vr8pdf: "),
])
def test_a_batch_that_no_task_could_run_is_refused_before_any_task(blocked, words, message, scans, tmp_path):
    cluster, client = cluster_of(tmp_path, 1, blocked)
    try:
        shutil.copy(scans[0], tmp_path / "in.png")
        code, stdout, stderr = finished(run_module("--scheduler", cluster.address, *words, "-o", "out", "in.png",
                                                   cwd=tmp_path))
        assert code == 2 and message in stderr, stdout + stderr
        assert "Traceback" not in stderr and "failed" not in stdout
        assert [key for key in seen_keys(client) if key.startswith("vr8pdf-")] == []
        assert not (tmp_path / "out").exists()
    finally:
        client.close()
        cluster.stop()


def test_the_function_and_its_module_keep_their_names():
    script = ("import vr8pdf.cluster, vr8pdf\nfrom vr8pdf.cluster import Summary\n"
              "from vr8pdf import Outcome, ClusterError, batch\n"
              "assert callable(vr8pdf.batch) and vr8pdf.batch is vr8pdf.cluster.batch\n"
              "assert vr8pdf.Summary is Summary and isinstance(Outcome('a.pdf', 'converted'), dict)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr


def test_an_unreachable_scheduler_ends_with_a_message(tmp_path):
    (tmp_path / "in.png").write_bytes(b"")
    code, stdout, stderr = finished(run_module("--scheduler", f"tcp://127.0.0.1:{free_port()}", "-o", "out",
                                               "in.png", cwd=tmp_path), 120)
    assert code == 1 and "cannot reach the scheduler" in stderr and "Traceback" not in stderr, stderr


# ---- Outputs named after their folders ------------------------------------------------------

def test_keep_folders_names_outputs_after_their_inputs_folders(scans, tmp_path):
    for year, scan in (("2019", scans[0]), ("2020", scans[1]), ("2020/march", scans[2])):
        os.makedirs(tmp_path / "in" / year)
        shutil.copy(scan, tmp_path / "in" / year / "001.png")
    inputs = ["in/2019/001.png", "in/2020/001.png", "in/2020/march/001.png"]
    with pytest.raises(ValueError, match="two inputs would both be written to"):
        vr8pdf.batch([str(tmp_path / i) for i in inputs], tmp_path / "flat", client=object())
    cluster, client = cluster_of(tmp_path, 2)
    try:
        code, stdout, stderr = finished(run_module("--scheduler", cluster.address, "--keep-folders",
                                                   "--report", "report.jsonl", "-o", "out", *inputs,
                                                   cwd=tmp_path))
        assert code == 0, stdout + stderr
        made = sorted(os.path.relpath(os.path.join(folder, name), tmp_path / "out")
                      for folder, _, names in os.walk(tmp_path / "out") for name in names)
        assert made == ["2019/001.pdf", "2020/001.pdf", "2020/march/001.pdf"]
        assert all_checked([str(tmp_path / "out" / name) for name in made]) == []
        keys = [key for key in seen_keys(client) if key.startswith("vr8pdf-")]
        assert sorted(key.rsplit("-", 1)[0] for key in keys) == ["vr8pdf-" + name for name in made]
        with open(tmp_path / "report.jsonl") as report:
            lines = [json.loads(line) for line in report]
        assert sorted((line["output"], line["status"], line["pages"]) for line in lines) == [
            (str(tmp_path / "out" / name), "converted", 1) for name in made]
    finally:
        client.close()
        cluster.stop()


# ---- Killed under it -----------------------------------------------------------------------

def test_workers_killed_and_started_and_the_client_killed_lose_and_double_nothing(scans, tmp_path):
    names = sorted(os.path.splitext(os.path.basename(s))[0] + ".pdf" for s in scans)
    os.symlink(os.path.dirname(scans[0]), tmp_path / "scans")
    inputs = [os.path.join("scans", os.path.basename(s)) for s in scans]
    out = tmp_path / "out"
    cluster, client = cluster_of(tmp_path, 3)
    try:
        first = run_module("--scheduler", cluster.address, "--report", "first.jsonl", "-o", "out", *inputs,
                           cwd=tmp_path)
        wait_for(lambda: out.exists() and len(pdfs(out)) >= 40, "40 outputs")
        os.kill(cluster.workers[0].pid, signal.SIGKILL)
        cluster.start_worker()
        wait_for(lambda: len(pdfs(out)) >= 100 or first.poll() is not None, "100 outputs")
        first.send_signal(signal.SIGKILL)
        finished(first)
        assert first.returncode == -signal.SIGKILL, "the first run ended before it was killed"
        with open(tmp_path / "first.jsonl") as report:
            reported = [json.loads(line) for line in report]
        assert len({line["output"] for line in reported}) == len(reported)

        there = set(pdfs(out))
        again = run_module("--scheduler", cluster.address, "--report", "again.jsonl", "-o", "out", *inputs,
                           cwd=tmp_path)
        code, stdout, stderr = finished(again)
        assert code == 0, stdout + stderr
        table = counts(stdout)
        assert table["converted"] + table["already there"] == PICTURES, stdout
        assert table["refused"] == 0 and table["failed"] == 0, stdout
        assert table["already there"] >= len(there), stdout
        with open(tmp_path / "again.jsonl") as report:
            outcomes = [json.loads(line) for line in report]
        assert sorted(os.path.basename(o["output"]) for o in outcomes) == names
        assert sum(o["status"] == "already there" for o in outcomes) == table["already there"]
        assert {os.path.basename(o["output"]) for o in outcomes if o["status"] == "converted"}.isdisjoint(there)
        started = f":{cluster.workers[-1].pid}"
        assert any(o["worker"].endswith(started) for o in reported + outcomes), "the new worker took tasks"
        assert sorted(os.listdir(out)) == names, "every output once, nothing beside them"
        assert all_checked([str(out / name) for name in names]) == []
    finally:
        client.close()
        cluster.stop()


@pytest.mark.parametrize("stop, code, said", [
    ("interrupt", 130, "stopped: interrupted"),
    # Ctrl-C at a terminal reaches the local cluster's workers too.
    ("interrupt the local cluster", 130, "stopped: interrupted"),
    ("scheduler", 1, "stopped: the connection to the scheduler was lost"),
])
def test_a_batch_stopped_under_it_prints_what_it_did(stop, code, said, scans, tmp_path):
    cluster, client = cluster_of(tmp_path, 1)
    out = tmp_path / "out"
    try:
        where = ["--workers", "1"] if stop.endswith("local cluster") else ["--scheduler", cluster.address]
        run = run_module(*where, "-o", "out", *scans, cwd=tmp_path, start_new_session=True)
        wait_for(lambda: out.exists() and len(pdfs(out)) >= 20, "20 outputs")
        if stop.startswith("interrupt"):
            os.killpg(run.pid, signal.SIGINT)
        else:
            client.close()
            os.kill(cluster.scheduler.pid, signal.SIGKILL)
        returned, stdout, stderr = finished(run, 120)
        assert returned == code and said in stdout, stdout + stderr
        assert "Traceback" not in stderr, stderr
        table = counts(stdout)
        assert table["not done"] > 0 and table["converted"] + table["not done"] == PICTURES, stdout
        assert table["converted"] <= len(pdfs(out)), "every output counted is there"
    finally:
        client.close()
        cluster.stop()


def _killer_after_first_output(marker):
    """A worker plugin that kills its worker right after the first batch task
    it ran ended (its outputs written), before the result leaves it; the first
    worker to get there only, by the marker file. Made in a function so that it
    travels by value."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class KillAfterFirst(WorkerPlugin):
        name = "test-kill-after-first"

        def transition(self, key, start, finish, **kwargs):
            if str(key).startswith("vr8pdf-") and finish == "memory":
                try:
                    os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                except FileExistsError:
                    return
                os.kill(os.getpid(), signal.SIGKILL)

    return KillAfterFirst()


@pytest.mark.parametrize("chunk", [1, 3])
def test_an_output_its_killed_try_finished_counts_as_converted_whatever_the_chunk(chunk, scans, tmp_path, capsys):
    cluster, client = cluster_of(tmp_path, 2)
    try:
        client.register_worker_plugin(_killer_after_first_output(str(tmp_path / "killed")))
        summary = vr8pdf.batch(scans[:3], tmp_path / "out", client=client, chunk=chunk, progress=True)
        assert (tmp_path / "killed").exists() and len(cluster.workers) == 2
        assert cluster.workers[0].poll() is not None or cluster.workers[1].poll() is not None
        assert [o.status for o in summary.outcomes] == ["converted"] * 3, summary.table()
        finished_before = [o.output for o in summary.outcomes if "finished by the try whose worker died" in o.notes]
        # Finished, not written again: no retry of its output.
        assert finished_before and summary.retried == {}, summary.table()
        assert re.search(r"^converted +3$", summary.table(), re.M)
        # The live line said what the table says.
        assert re.search(r"\r3/3 outputs: 3 converted \(", capsys.readouterr().err)
        assert all_checked(sorted(str(tmp_path / "out" / name) for name in pdfs(tmp_path / "out"))) == []
    finally:
        client.close()
        cluster.stop()


def _kill_at(marker, name, when):
    """Made to run on each worker (by value): the first worker to reach the
    output `name` SIGKILLs itself there, by the marker file: "before" its
    conversion begins, "while" it holds the output's lock (a thread kills the
    process once the lock file is there), or "after" the output is complete,
    before the task's result leaves the worker."""
    def install():
        import threading

        from vr8pdf import cluster

        real = cluster.convert_output

        def first():
            try:
                os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
                return True
            except FileExistsError:
                return False

        def killer(lock):
            while not os.path.exists(lock):
                time.sleep(0.001)
            os.kill(os.getpid(), signal.SIGKILL)

        def convert_output(output, *arguments, **keywords):
            if os.path.basename(output) != name or not first():
                return real(output, *arguments, **keywords)
            if when == "before":
                os.kill(os.getpid(), signal.SIGKILL)
            if when == "while":
                lock = os.path.join(os.path.dirname(output), f".{name}.vr8pdf-lock")
                threading.Thread(target=killer, args=(lock,), daemon=True).start()
            outcome = real(output, *arguments, **keywords)
            os.kill(os.getpid(), signal.SIGKILL)
            return outcome

        cluster.convert_output = convert_output

    return install


def live_counts(stderr):
    last = stderr.rsplit("\r", 1)[-1]
    found = re.match(r"(\d+)/\d+ outputs: (.*?) \(", last)
    assert found, stderr
    return {name: int(count) for count, name in re.findall(r"(\d+) ([a-z ]+)", found.group(2))}


@pytest.mark.parametrize("when, retried", [
    ("while", ["scan00004.pdf"]),  # the output it was writing: converted again
    ("after", []),  # complete: converted, "finished by the try whose worker died"
    ("before", []),  # no trace of its try: converted as for the first time
])
def test_a_killed_try_counts_the_same_retries_whatever_the_chunk(when, retried, scans, tmp_path, capsys):
    # The output killed at is large, so that its try holds the lock long.
    pictures.make_pictures(str(tmp_path / "in"), 8, width=160, height=120)
    big = pictures.make_pictures(str(tmp_path / "big"), 5, width=2400, height=1800)[4]
    inputs = sorted(str(tmp_path / "in" / name) for name in os.listdir(tmp_path / "in"))
    inputs[4] = os.path.join(os.path.dirname(inputs[4]), "scan00004" + os.path.splitext(big)[1])
    shutil.copy(big, inputs[4])
    cluster, client = cluster_of(tmp_path, 2)
    try:
        found = {}
        for chunk in (1, 6):
            marker, out = tmp_path / f"killed{chunk}", tmp_path / f"out{chunk}"
            client.run(_kill_at(str(marker), "scan00004.pdf", when))
            summary = vr8pdf.batch(inputs, out, client=client, chunk=chunk, progress=True)
            assert marker.exists(), "a worker was killed"
            cluster.start_worker()
            client.wait_for_workers(2, timeout=60)
            assert [o.status for o in summary.outcomes] == ["converted"] * 8, summary.table()
            found[chunk] = sorted(os.path.basename(output) for output in summary.retried)
            table = counts(summary.table())
            assert table["retried"] == len(summary.retried), summary.table()
            # The last live line says what the table says.
            live = live_counts(capsys.readouterr().err)
            assert live == {name: n for name, n in table.items() if n}, (live, summary.table())
            assert pdfs(out) == sorted(os.path.basename(o.output) for o in summary.outcomes)
            assert sorted(os.listdir(out)) == pdfs(out), "nothing beside the outputs"
            assert all_checked([str(out / name) for name in pdfs(out)]) == []
            killed = [o for o in summary.outcomes if os.path.basename(o.output) == "scan00004.pdf"][0]
            assert ("finished by the try whose worker died" in killed.notes) == (when == "after")
        assert found == {1: retried, 6: retried}
    finally:
        client.close()
        cluster.stop()
