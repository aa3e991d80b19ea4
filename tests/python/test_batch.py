"""vr8pdf.batch on a local Dask cluster: every output once, complete, also when
workers are killed in the middle of a batch."""

import importlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from distributed import Client, LocalCluster

sys.path.insert(0, os.path.dirname(__file__))
import pictures  # noqa: E402

import vr8pdf  # noqa: E402


def vr8pdf_batch(*arguments, **keywords):
    return vr8pdf.batch(*arguments, **keywords)

PICTURES = 500
WORKERS = 4


def command():
    path = os.environ.get("VR8PDF_COMMAND") or shutil.which("vr8pdf")
    assert path, "VR8PDF_COMMAND names the built vr8pdf command"
    return path


def qpdf():
    path = shutil.which("qpdf")
    assert path, "qpdf is missing (scripts/install-deps.sh installs it)"
    return path


def qpdf_complaints(path):
    run = subprocess.run([qpdf(), "--check", path], capture_output=True, text=True)
    return "" if run.returncode == 0 else f"{path}: {run.stdout}{run.stderr}"


def page_count(path):
    return int(subprocess.run([qpdf(), "--show-npages", path], capture_output=True, text=True,
                              check=True).stdout)


# The file identifier comes from the clock: two runs differ there only.
FILE_ID = re.compile(rb"/ID \[<[0-9A-F]{32}><[0-9A-F]{32}>\]")


def without_file_id(path):
    with open(path, "rb") as stream:
        data, found = FILE_ID.subn(b"/ID []", stream.read())
    assert found == 1, f"{path}: one /ID in the trailer of a new file"
    return data


def leftovers(folder):
    """Whatever is in `folder` that is not a PDF: scratch folders, locks and undo
    records (.NAME.vr8pdf-*), or anything else."""
    return sorted(name for name in os.listdir(folder) if not name.endswith(".pdf") or name.startswith("."))


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    return pictures.make_pictures(str(tmp_path_factory.mktemp("scans")), PICTURES)


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as connected:
        yield connected


@pytest.fixture(scope="module")
def first_run(scans, client, tmp_path_factory):
    out = str(tmp_path_factory.mktemp("first"))
    return out, vr8pdf_batch(scans, out, client=client)


def expected_names(scans):
    return sorted(os.path.splitext(os.path.basename(s))[0] + ".pdf" for s in scans)


def test_every_picture_becomes_a_checked_pdf(scans, first_run):
    out, summary = first_run
    assert [o.status for o in summary.outcomes] == ["converted"] * PICTURES, summary.table()
    assert summary.retried == {}
    assert sorted(os.listdir(out)) == expected_names(scans)
    with ThreadPoolExecutor(8) as pool:
        assert [c for c in pool.map(qpdf_complaints, (os.path.join(out, n) for n in os.listdir(out))) if c] == []


def test_a_batch_run_again_leaves_every_output_as_it_is(scans, first_run, client):
    out, _ = first_run
    before = {name: os.stat(os.path.join(out, name)).st_mtime_ns for name in os.listdir(out)}
    summary = vr8pdf_batch(scans, out, client=client)
    assert {o.status for o in summary.outcomes} == {"already there"}, summary.table()
    assert {name: os.stat(os.path.join(out, name)).st_mtime_ns for name in os.listdir(out)} == before


def kill_when_there(folder, count, pids):
    """SIGKILLs `pids` once `folder` holds `count` PDF files; the pids killed, as a
    future."""
    def kill():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if sum(name.endswith(".pdf") for name in os.listdir(folder)) >= count:
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                return pids
            time.sleep(0.005)
        return []

    os.makedirs(folder, exist_ok=True)
    return ThreadPoolExecutor(1).submit(kill)


def test_workers_killed_in_the_middle_lose_and_double_nothing(scans, first_run, client, tmp_path):
    first_out, _ = first_run
    out = str(tmp_path / "killed")
    pids = list(client.run(os.getpid).values())[:2]
    killer = kill_when_there(out, PICTURES // 4, pids)
    summary = vr8pdf_batch(scans, out, client=client)
    killed = killer.result()

    assert killed == pids, "the batch ended before a quarter of it was there"
    statuses = {o.status for o in summary.outcomes}
    assert statuses <= {"converted", "already there"}, summary.table()
    assert len(summary.outcomes) == PICTURES
    assert_retries_of_killed_tries(summary, pids)
    assert sorted(os.listdir(out)) == expected_names(scans), leftovers(out)
    with ThreadPoolExecutor(8) as pool:
        assert [c for c in pool.map(qpdf_complaints, (os.path.join(out, n) for n in os.listdir(out))) if c] == []
    for name in os.listdir(out):
        assert without_file_id(os.path.join(out, name)) == without_file_id(os.path.join(first_out, name)), name


CHUNK = 25


def assert_retries_of_killed_tries(summary, pids):
    """Retried: the outputs the killed tries were writing, at most one a killed
    worker, and told with what was undone; an output a killed try finished is
    converted, with its note, not retried."""
    finished_before = {o.output for o in summary.of("converted") if FINISHED_BY_KILLED_TRY in o.notes}
    assert summary.retried or finished_before, summary.table()
    assert len(summary.retried) <= len(pids), summary.table()
    assert finished_before.isdisjoint(summary.retried), summary.table()
    assert summary.of("already there") == [], summary.table()
    assert re.search(rf"^retried +{len(summary.retried)}$", summary.table(), re.M)
    for outcome in summary.outcomes:  # what a retried task found of the killed try is told
        for note in outcome.notes if outcome.output not in finished_before else ():
            assert outcome.output in summary.retried, note
            assert note.removeprefix(outcome.output + ": ") in summary.table()


FINISHED_BY_KILLED_TRY = "finished by the try whose worker died"


def test_workers_killed_in_the_middle_of_chunks_lose_and_double_nothing(scans, first_run, client, tmp_path):
    """A chunk run again starts over from its first output: those its killed
    try finished count as converted, the one it was writing is undone."""
    first_out, _ = first_run
    out = str(tmp_path / "killed")
    pids = list(client.run(os.getpid).values())[:2]
    killer = kill_when_there(out, PICTURES // 4, pids)
    summary = vr8pdf_batch(scans, out, client=client, chunk=CHUNK)
    killed = killer.result()

    assert killed == pids, "the batch ended before a quarter of it was there"
    assert [o.status for o in summary.outcomes] == ["converted"] * PICTURES, summary.table()
    assert re.search(r"^converted +500$", summary.table(), re.M)
    # Not every output of a chunk run again: only those its killed try was writing.
    assert_retries_of_killed_tries(summary, pids)
    assert sorted(os.listdir(out)) == expected_names(scans), leftovers(out)
    with ThreadPoolExecutor(8) as pool:
        assert [c for c in pool.map(qpdf_complaints, (os.path.join(out, n) for n in os.listdir(out))) if c] == []
    for name in os.listdir(out):
        assert without_file_id(os.path.join(out, name)) == without_file_id(os.path.join(first_out, name)), name

    again = vr8pdf_batch(scans, out, client=client, chunk=CHUNK)
    assert {o.status for o in again.outcomes} == {"already there"}, again.table()


def test_documents_of_several_pages(scans, client, tmp_path):
    documents = {
        "letters/first": scans[0:3],     # a folder made for it
        "second.pdf": [scans[5]],
        "third": scans[8:16],
    }
    summary = vr8pdf_batch(documents, tmp_path, client=client, each=False)
    assert [(os.path.relpath(o.output, tmp_path), o.status) for o in summary.outcomes] == [
        ("letters/first.pdf", "converted"), ("second.pdf", "converted"), ("third.pdf", "converted")]
    assert [page_count(str(tmp_path / n)) for n in ("letters/first.pdf", "second.pdf", "third.pdf")] == [3, 1, 8]
    assert leftovers(tmp_path) == ["letters"] and leftovers(tmp_path / "letters") == []
    for name in ("letters/first.pdf", "second.pdf", "third.pdf"):
        assert qpdf_complaints(str(tmp_path / name)) == ""


def test_bad_inputs_are_refused_with_their_reason_and_the_rest_converted(scans, client, tmp_path, capsys):
    inputs = tmp_path / "in"
    inputs.mkdir()
    (inputs / "notes.png").write_bytes(b"not a picture at all\n")
    with open(scans[0], "rb") as whole:
        (inputs / "cut.png").write_bytes(whole.read(2000))
    out = tmp_path / "out"
    summary = vr8pdf_batch([scans[0], str(inputs / "notes.png"), str(inputs / "cut.png"), scans[1]],
                           out, client=client, progress=True)
    assert re.search(r"\r4/4 outputs: 2 converted, 2 refused \(\d+\.\d a second\)\x1b\[K\n$",
                     capsys.readouterr().err)
    got = {os.path.basename(o.output): o for o in summary.outcomes}
    assert [got[n].status for n in ("scan00000.pdf", "notes.pdf", "cut.pdf", "scan00001.pdf")] == [
        "converted", "refused", "refused", "converted"], summary.table()
    assert "not a BMP, PNG, JPEG, TIFF, PNM, GIF, WebP or JPEG 2000 file" in got["notes.pdf"].reason
    assert "cut.png" in got["cut.pdf"].reason
    assert summary.retried == {} and not summary.ok
    assert sorted(os.listdir(out)) == ["scan00000.pdf", "scan00001.pdf"]
    assert "refused: " + str(out / "notes.pdf") in summary.table()


def test_a_bad_input_inside_a_chunk_is_refused_and_the_chunk_s_other_outputs_written(scans, client, tmp_path):
    (tmp_path / "notes.png").write_bytes(b"not a picture at all\n")
    (tmp_path / "scan00003.pdf").write_bytes(b"%PDF-1.4\nsomeone else's\n")
    inputs = [scans[0], str(tmp_path / "notes.png"), scans[1], scans[2], scans[3], scans[4], scans[5]]
    summary = vr8pdf_batch(inputs, tmp_path, client=client, chunk=3)
    got = [(os.path.basename(o.output), o.status) for o in summary.outcomes]
    assert got == [("scan00000.pdf", "converted"), ("notes.pdf", "refused"), ("scan00001.pdf", "converted"),
                   ("scan00002.pdf", "converted"), ("scan00003.pdf", "refused"), ("scan00004.pdf", "converted"),
                   ("scan00005.pdf", "converted")], summary.table()
    assert summary.retried == {} and not summary.ok
    assert (tmp_path / "scan00003.pdf").read_bytes() == b"%PDF-1.4\nsomeone else's\n"
    for name in ("scan00000.pdf", "scan00001.pdf", "scan00002.pdf", "scan00004.pdf", "scan00005.pdf"):
        assert qpdf_complaints(str(tmp_path / name)) == ""
    assert not (tmp_path / "notes.pdf").exists()


def test_an_existing_file_of_another_program_is_refused_and_kept(scans, client, tmp_path):
    (tmp_path / "scan00000.pdf").write_bytes(b"%PDF-1.4\nsomeone else's\n")
    summary = vr8pdf_batch([scans[0]], tmp_path, client=client)
    assert summary.outcomes[0].status == "refused", summary.table()
    assert (tmp_path / "scan00000.pdf").read_bytes() == b"%PDF-1.4\nsomeone else's\n"


def test_a_link_planted_as_an_output_is_refused_not_followed(scans, client, tmp_path):
    (tmp_path / "scan00001.pdf").symlink_to("scan00000.pdf")
    summary = vr8pdf_batch(scans[0:2], tmp_path, client=client)
    got = [(os.path.basename(o.output), o.status) for o in summary.outcomes]
    assert got == [("scan00000.pdf", "converted"), ("scan00001.pdf", "refused")], summary.table()
    assert "scan00001.pdf is a symbolic link (to scan00000.pdf)" in summary.outcomes[1].reason
    assert os.readlink(tmp_path / "scan00001.pdf") == "scan00000.pdf"
    assert page_count(str(tmp_path / "scan00000.pdf")) == 1


@pytest.mark.parametrize("swapped", ["output", "folder"])
def test_a_link_swapped_in_after_the_check_is_not_followed(scans, tmp_path, monkeypatch, swapped):
    """Between a task's check of the output folder and its conversion, another
    process puts a symbolic link in the place of the output, or of the folder
    that holds it: the conversion follows neither, and nothing is written where
    the link leads."""
    from vr8pdf import cluster

    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    (out / "letters").mkdir(parents=True)
    elsewhere.mkdir()
    output = str(out / "letters" / "scan.pdf")
    checked = cluster._checked_folder

    def check_then_swap(out_dir, path):
        found = checked(out_dir, path)
        if swapped == "output":
            os.symlink(elsewhere / "scan.pdf", output)
        else:
            os.rename(out / "letters", tmp_path / "moved")
            os.symlink(elsewhere, out / "letters")
        return found

    monkeypatch.setattr(cluster, "_checked_folder", check_then_swap)
    outcome = cluster.convert_output(output, [scans[0]], {}, str(out))
    assert os.listdir(elsewhere) == [], outcome
    if swapped == "output":
        assert outcome.status == "refused", outcome
        assert f"{output}: a symbolic link, not followed" in outcome.reason, outcome
        assert os.readlink(output) == str(elsewhere / "scan.pdf")
    else:
        # Written into the folder that was checked, wherever it went.
        assert outcome.status == "converted", outcome
        assert os.listdir(tmp_path / "moved") == ["scan.pdf"]
        assert page_count(str(tmp_path / "moved" / "scan.pdf")) == 1
        assert os.path.islink(out / "letters")


@pytest.fixture
def shared_folder():
    """A folder every user may reach, outside the test's own private one."""
    import tempfile

    folder = tempfile.mkdtemp(prefix="vr8pdf-shared-")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def as_user(uid, *words):
    subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *words], check=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="planting a link as another user needs root")
def test_a_folder_link_another_user_planted_in_the_output_folder_is_not_followed(scans, client, shared_folder):
    alice, mallory = 65533, 65534
    private = os.path.join(shared_folder, "alice")
    os.mkdir(private, 0o700)
    os.chown(private, alice, alice)
    out = os.path.join(shared_folder, "out")
    os.mkdir(out)
    os.chmod(out, 0o1777)
    as_user(mallory, "ln", "-s", private, os.path.join(out, "letters"))
    summary = vr8pdf_batch({"letters/1987-04": [scans[0]], "second": [scans[1]]}, out, client=client,
                           each=False)
    assert [o.status for o in summary.outcomes] == ["refused", "converted"], summary.table()
    assert f"{out}/letters is a symbolic link (to {private})" in summary.outcomes[0].reason
    assert os.listdir(private) == []
    assert sorted(os.listdir(out)) == ["letters", "second.pdf"] and os.path.islink(os.path.join(out, "letters"))

    # A task of several outputs refuses the one alone.
    summary = vr8pdf_batch({"letters/1987-05": [scans[2]], "third": [scans[3]]}, out, client=client,
                           each=False, chunk=2)
    assert [o.status for o in summary.outcomes] == ["refused", "converted"], summary.table()
    assert os.listdir(private) == []


@pytest.mark.parametrize("each", [True, False])
def test_an_input_that_is_no_regular_file_is_refused_before_any_task(scans, each, tmp_path):
    os.mkfifo(tmp_path / "scanner")
    inputs = [scans[0], str(tmp_path / "scanner")]
    with pytest.raises(ValueError, match=re.escape(f"{tmp_path}/scanner is a FIFO, not a regular file")):
        vr8pdf_batch(inputs if each else {"both": inputs}, tmp_path / "out", client=object(), each=each)
    assert not (tmp_path / "out").exists()
    run = run_module("--workers", "1", "-o", "out", scans[0], "scanner", "/dev/null", cwd=tmp_path)
    assert run.returncode == 2 and "scanner is a FIFO, not a regular file" in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("inputs, each, options, message", [
    (["a/x.png", "b/x.tif"], True, {}, "two inputs would both be written to"),
    ({"x": ["a.png"], "x.pdf": ["b.png"]}, False, {}, "two inputs would both be written to"),
    ({"../x": ["a.png"]}, False, {}, "relative path of visible names"),
    ({"/tmp/x": ["a.png"]}, False, {}, "relative path of visible names"),
    ({".x": ["a.png"]}, False, {}, "relative path of visible names"),
    ({"x": []}, False, {}, "has no inputs"),
    (["a.png"], True, {"append": True}, "append cannot be given"),
    (["a.png"], True, {"replace": True}, "replace cannot be given"),
    (["a.png"], True, {"owner_password": "secret"}, "owner_password_file"),
    (["a.png"], True, {"user_password_file": "-"}, "a task cannot read standard input"),
    (["a.png"], True, {"pages_size": "A4"}, "unexpected keyword arguments: pages_size"),
    (["a.png"], True, {"chunk": 0}, "chunk is the number of outputs a task converts, 1 or more: 0"),
    (["a.png"], True, {"chunk": "100"}, "chunk is the number of outputs a task converts, 1 or more: '100'"),
])
def test_a_batch_that_cannot_be_is_refused_before_any_task(inputs, each, options, message, tmp_path):
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        vr8pdf_batch(inputs, tmp_path / "out", client=object(), each=each, **options)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("options, message", [
    ({"page_size": "A9"}, "takes A0-A6, B4, B5"),
    ({"margin": "-3mm"}, "takes a length with a unit"),
    ({"fit": "into"}, "without it the page is the picture's size"),
    ({"encrypt": "128"}, "encrypt needs an owner password: give owner_password_file="),
    ({"user_password_file": "user.txt"}, "password files need encrypt="),
])
def test_options_the_command_refuses_are_refused_before_any_task(options, message, scans, tmp_path):
    """Checked by vr8pdf's own parser on the client: the client given is no
    client at all, and nothing is written."""
    with pytest.raises(vr8pdf.UsageError, match=re.escape(message)):
        vr8pdf_batch(scans[:2], tmp_path / "out", client=object(), **options)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["scan.png", "a.b.tif", "noext", ".hidden", "x.", "dir/y.jpg"])
def test_outputs_are_named_as_the_command_names_them(name, scans, tmp_path):
    source = tmp_path / "in" / name
    source.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(scans[0], source)
    subprocess.run([command(), "-q", "--each", str(tmp_path / "each"), str(source)], check=True)
    [(output, _)] = vr8pdf.plan([str(source)], tmp_path / "each")
    assert os.listdir(tmp_path / "each") == [os.path.basename(output)]


def run_module(*words, cwd):
    return subprocess.run([sys.executable, "-m", "vr8pdf.cluster", "--no-progress", *words], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_the_module_as_a_command(scans, tmp_path):
    (tmp_path / "bad.png").write_bytes(b"GIF89a")
    (tmp_path / "list").write_text(f"{scans[1]}\n{scans[2]}\n")
    run = run_module("--workers", "2", "--title", "Batch", "--inputs-from", "list", "-o", "out",
                     scans[0], "bad.png", cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert re.search(r"^converted +3$", run.stdout, re.M) and re.search(r"^refused +1$", run.stdout, re.M)
    assert f"refused: {tmp_path}/out/bad.pdf: " in run.stdout
    assert sorted(os.listdir(tmp_path / "out")) == ["scan00000.pdf", "scan00001.pdf", "scan00002.pdf"]
    with open(tmp_path / "out" / "scan00000.pdf", "rb") as made:
        assert b"/Title (Batch)" in made.read()

    (tmp_path / "documents").write_text(f"both\t{scans[0]}\t{scans[1]}\nthird\t{scans[2]}\n")
    run = run_module("--workers", "1", "--chunk", "2", "--documents-from", "documents", "-o", "docs",
                     cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert re.search(r"^converted +2$", run.stdout, re.M), run.stdout
    assert page_count(str(tmp_path / "docs" / "both.pdf")) == 2
    assert page_count(str(tmp_path / "docs" / "third.pdf")) == 1


def test_the_module_encrypts_with_a_password_each_task_reads(scans, tmp_path):
    (tmp_path / "owner.txt").write_text("owner secret\n")
    run = run_module("--workers", "1", "--encrypt", "128", "--owner-password-file", "owner.txt",
                     "--no-print", "-o", "out", scans[0], cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    shown = subprocess.run([qpdf(), "--show-encryption", "--password=owner secret", "out/scan00000.pdf"],
                           cwd=tmp_path, capture_output=True, text=True, check=True).stdout
    assert "R = 3" in shown and "print high resolution: not allowed" in shown
    assert "modify anything: allowed" in shown and "Supplied password is owner password" in shown

    run = run_module("--workers", "1", "--encrypt", "--owner-password-file", "missing.txt", "-o", "out2",
                     scans[0], cwd=tmp_path)
    assert run.returncode == 1 and f"refused: {tmp_path}/out2/scan00000.pdf: owner_password_file: " in run.stdout
    assert os.listdir(tmp_path / "out2") == []


@pytest.mark.parametrize("words, message", [
    (["-o", "out"], "no INPUT given"),
    (["--append", "-o", "out", "a.png"], "unrecognized arguments: --append"),
    (["--scheduler", "tcp://127.0.0.1:1", "--workers", "2", "-o", "out", "a.png"], "--workers is for the local"),
    (["--chunk", "0", "-o", "out", "a.png"], "chunk is the number of outputs a task converts, 1 or more: 0"),
])
def test_the_module_refuses_what_makes_no_batch(words, message, tmp_path):
    run = run_module(*words, cwd=tmp_path)
    assert run.returncode == 2 and message in run.stderr, run.stderr
    assert not (tmp_path / "out").exists()


def test_a_scheduler_that_cannot_import_vr8pdf_counts_the_retries_too(scans, tmp_path):
    """The scheduler of a real cluster need not have the package: the batch's
    plugin and its query travel by value; the workers import vr8pdf."""
    blocked = ("import sys; sys.modules['vr8pdf'] = None; sys.argv[0] = 'dask-scheduler'; "
               "from distributed.cli.dask_scheduler import main; main()")
    file = str(tmp_path / "scheduler.json")
    scheduler = subprocess.Popen([sys.executable, "-c", blocked, "--host", "127.0.0.1", "--port", "0",
                                  "--no-dashboard", "--scheduler-file", file])
    workers = []
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(file) and time.monotonic() < deadline:
            time.sleep(0.1)
        workers = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                     file, "--nthreads", "1", "--no-dashboard", "--no-nanny"])
                   for _ in range(2)]
        with Client(scheduler_file=file) as remote:
            remote.wait_for_workers(2, timeout=60)
            assert remote.run_on_scheduler(lambda: __import__("importlib.util").util.find_spec("vr8pdf")
                                           is None)
            killer = kill_when_there(str(tmp_path / "out"), 10, [workers[0].pid])
            summary = vr8pdf_batch(scans[:60], tmp_path / "out", client=remote)
            assert killer.result() == [workers[0].pid], "the batch ended before 10 outputs were there"
            assert {o.status for o in summary.outcomes} <= {"converted", "already there"}, summary.table()
            # Known on the scheduler: the output the killed try was writing, or one it finished.
            assert_retries_of_killed_tries(summary, [workers[0].pid])
            assert sorted(os.listdir(tmp_path / "out")) == expected_names(scans[:60])
    finally:
        for process in workers + [scheduler]:
            process.terminate()
            process.wait(30)


@pytest.mark.parametrize("chunk", [1, 10])
def test_a_task_whose_worker_dies_once_too_often_fails_and_a_second_run_finishes_it(chunk, scans, tmp_path):
    import dask

    out = str(tmp_path / "out")
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as fragile:
            killer = kill_when_there(out, 10, list(fragile.run(os.getpid).values())[:1])
            summary = vr8pdf_batch(scans[:60], out, client=fragile, chunk=chunk)
            assert killer.result(), "the batch ended before 10 outputs were there"
            assert len(summary.outcomes) == 60, summary.table()
            failed = summary.of("failed")
            assert failed and all("KilledWorker" in o.reason for o in failed), summary.table()
            assert len(failed) % chunk == 0, "a chunk given up on fails whole"
            assert not summary.ok
            # A result lost with the worker is computed again: its output is there.
            assert {o.status for o in summary.outcomes} <= {"converted", "already there", "failed"}
            assert {o.output for o in summary.of("already there")} <= set(summary.retried)

            again = vr8pdf_batch(scans[:60], out, client=fragile, chunk=chunk)
    # A try killed after its rename left a complete output: "already there" then.
    assert {o.output for o in again.of("converted")} <= {o.output for o in failed}, again.table()
    assert {o.status for o in again.outcomes} == {"converted", "already there"}
    assert sorted(os.listdir(out)) == expected_names(scans[:60])
    for outcome in failed:
        assert qpdf_complaints(outcome.output) == ""
