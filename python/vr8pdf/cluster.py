"""Archives of pictures converted on a Dask cluster, one task per output PDF
(or per chunk of K outputs).

    vr8pdf.batch(inputs, out_dir, *, client=None, each=True, retries=3, chunk=1,
                 keep_folders=False, report=None, **options)
    python3 -m vr8pdf.cluster [--scheduler ADDRESS] [--workers N] [--chunk K] [OPTIONS] -o OUT_DIR INPUT...

The module is not named after its function: `import vr8pdf.batch` would have
replaced the function vr8pdf.batch by the module. Its public names are
vr8pdf's too (vr8pdf.Summary, vr8pdf.Outcome, ...).

Before the first task the batch checks what would make every task fail: the
options, through vr8pdf's parser on the client, and the workers, each of
which must import vr8pdf and load the same plug-in. The paths are made
absolute on the client.

Every output belongs to exactly one task, and a task writes no other output
than its own: with ``each=True`` every input becomes OUT_DIR/NAME.pdf, named as
``vr8pdf --each`` names it; with ``each=False`` ``inputs`` maps the name of
each document to its inputs, its pages in that order.

A task is idempotent. It converts with ``skip_existing=True``, under the
output's lock, so that a task run again after its worker died finds the
output absent, complete (left as it is), or with
what the killed try left beside it (its unfinished new file, an update the
undo record rolls back), which is undone before anything else. Bad input is a result of the task
("refused", with the reason), never an exception, so that Dask does not run it
again; only a dead worker makes Dask run a task again.

With ``chunk=K`` a task converts K consecutive outputs of the plan, one after
the other, each as above, so that the scheduler handles K times fewer tasks.
A chunk run again starts over from its first output: those its killed try
finished are found complete (and counted converted, as a task of one output
whose finished try died is), the one it was writing is undone and written
again (and counted retried, as a task of one output whose try died while
writing it is).
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import dataclasses
import errno
import hashlib
import json
import os
import stat
import sys
import time
import uuid
from collections.abc import Iterable, Mapping

__all__ = [
    "batch", "plan", "check_options", "check_workers", "convert_output", "convert_chunk", "main",
    "Summary", "Outcome", "ClusterError", "Interrupted", "SchedulerLost",
    "CONVERTED", "ALREADY_THERE", "REFUSED", "FAILED", "STATUSES", "DEFAULT_RETRIES",
]

CONVERTED = "converted"
ALREADY_THERE = "already there"
REFUSED = "refused"
FAILED = "failed"
STATUSES = (CONVERTED, ALREADY_THERE, REFUSED, FAILED)

# The scheduler starts over with a task whose worker died this many times
# before it gives up on it (Dask's "distributed.scheduler.allowed-failures").
DEFAULT_RETRIES = 3

# Options that would let a task change what another task or an earlier run
# wrote, or that the batch sets itself.
_BATCH_OWNED = {"output", "each", "append", "replace", "skip_existing", "jobs", "no_wait"}
# A task's arguments stay in the scheduler's memory and are sent to workers:
# no password travels in them, only the names of the files that hold one, read
# by the task (the first line) and handed to convert for that call alone.
_SECRETS = {"owner_password", "user_password"}
_SECRET_FILES = {"owner_password_file": "owner_password", "user_password_file": "user_password"}

# A task's key names its output (or its chunk's first and last), then the batch:
# vr8pdf-NAME-BATCH, which the dashboard shows.
_KEY_PREFIX = "vr8pdf-"


class Outcome(dict):
    """What one task did with its output: a plain dict (a row of a DataFrame, a
    line of JSON) whose keys read as attributes too."""

    __slots__ = ()

    def __init__(self, output: str, status: str, reason: str = "", pages: int = 0,
                 worker: str = "", notes=()):
        # status: one of STATUSES; reason: for "refused" and "failed", the
        # messages, one per line; pages: pages written by this task; worker: host
        # name and process id of the worker that ran it; notes: vr8pdf's notices,
        # such as what a killed try left and was undone.
        super().__init__(output=output, status=status, reason=reason, pages=pages, worker=worker,
                         notes=list(notes))

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def but(self, **changes) -> "Outcome":
        return Outcome(**{**self, **changes})


@dataclasses.dataclass
class Summary:
    """The outcome of every output, and those written again after a worker died.

    ``retried`` maps an output that a try whose worker died was writing to the
    number of times its task was handed to a worker again, whatever the chunk.
    The count is the scheduler's: a plugin the batch installs on it counts each
    task's transitions to "processing"; one more than the first is a new try,
    because the worker that held the task died (while running it or before it
    began) or because its result died with a worker before the batch collected
    it. An output is retried when such a new try finds beside it the lock file
    of a conversion that never ended or what one left (the unfinished new
    file, an update to roll back), which its line tells in vr8pdf's words; the
    outputs of a chunk that the killed try had not reached are not. An output
    a retried task finds complete that was written after the batch began was
    finished by the try that died, whatever the chunk: it counts as
    "converted", not "already there" nor retried (decided as its result comes,
    so that the live line agrees), and its notes add "finished by the try
    whose worker died"; it has ``pages`` 0, as it was written by
    that try. ``planned`` and ``stopped`` tell a batch ended early (Ctrl-C, a
    lost scheduler) from a complete one.
    """

    outcomes: list[Outcome]
    retried: dict[str, int]
    seconds: float
    workers: int
    planned: int = 0  # the outputs of the batch; more than the outcomes when it was stopped
    stopped: str = ""  # why the batch ended before every output: "interrupted", the lost scheduler

    def of(self, status: str) -> list[Outcome]:
        return [o for o in self.outcomes if o.status == status]

    @property
    def ok(self) -> bool:
        return not self.of(REFUSED) and not self.of(FAILED)

    def table(self) -> str:
        counts = collections.Counter(o.status for o in self.outcomes)
        rows = [(status, counts[status]) for status in STATUSES]
        rows.append(("retried", len(self.retried)))
        if self.planned > len(self.outcomes):
            rows.append(("not done", self.planned - len(self.outcomes)))
        width = max(len(name) for name, _ in rows)
        lines = [f"{name:<{width}}  {count:>9}" for name, count in rows]
        rate = len(self.outcomes) / self.seconds if self.seconds > 0 else 0.0
        lines.append(f"{len(self.outcomes)} outputs in {self.seconds:.1f} s on {self.workers} "
                     f"thread{'s' if self.workers != 1 else ''} ({rate:.1f} a second)")
        for outcome in self.outcomes:
            if outcome.status in (REFUSED, FAILED):
                first, *rest = outcome.reason.splitlines() or [""]
                lines.append(f"{outcome.status}: {outcome.output}: {first}")
                lines.extend("    " + line for line in rest)
        notes = {o.output: o.notes for o in self.outcomes}
        for output, times in sorted(self.retried.items()):
            # What the new try found of the one that died, in vr8pdf's words.
            found = [note.removeprefix(output + ": ") for note in notes.get(output, ())]
            lines.append(f"retried: {output}: {times} more time{'s' if times != 1 else ''}"
                         + "".join("; " + note for note in found))
        if self.stopped:
            lines.append(f"stopped: {self.stopped}")
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table()


# ---- Names --------------------------------------------------------------------------

def _document_name(name: str) -> str:
    """A document's name as given (".pdf" added when missing), checked to name a
    file inside the output folder: relative, no "..", no hidden part (the names
    of the files beside an output begin with a dot)."""
    if not isinstance(name, str) or not name or "\0" in name:
        raise ValueError(f"a document's name must be a non-empty text: {name!r}")
    parts = name.split("/")
    if name.startswith("/") or any(part in ("", ".", "..") or part.startswith(".") for part in parts):
        raise ValueError(f"a document's name must be a relative path of visible names: {name!r}")
    return name if name.lower().endswith(".pdf") else name + ".pdf"


def plan(inputs, out_dir, *, each: bool = True, keep_folders: bool = False) -> list[tuple[str, list]]:
    """The outputs of a batch and their inputs, each output once, in order. The
    paths are absolute, made so here: a worker resolves a relative one in its
    own folder. With ``keep_folders``, an output sits in the folders of its
    input below the inputs' common folder (2019/001.png becomes
    OUT_DIR/2019/001.pdf).

    ValueError when two would be the same file."""
    import vr8pdf

    out_dir = os.path.abspath(os.fspath(out_dir))
    if keep_folders and not each:
        raise ValueError("keep_folders names the outputs after their inputs: it is for each=True")
    if each:
        if isinstance(inputs, (str, os.PathLike, Mapping)):
            raise TypeError("with each=True, inputs is a list of input files")
        inputs = [os.fspath(i) for i in inputs]
        for page in inputs:
            _check_regular(page)
        inputs = [os.path.abspath(i) for i in inputs]
        folder_of = _kept_folders(inputs, out_dir) if keep_folders else lambda _: out_dir
        pairs = [(os.path.relpath(vr8pdf.each_output_name(folder_of(i), i), out_dir), [i])
                 for i in inputs]
    else:
        if not isinstance(inputs, Mapping):
            raise TypeError("with each=False, inputs maps each document's name to its inputs")
        pairs = []
        for name, pages in inputs.items():
            if isinstance(pages, (str, os.PathLike, bytes)) or not isinstance(pages, Iterable):
                pages = [pages]
            pages = [os.fspath(p) if isinstance(p, os.PathLike) else p for p in pages]
            if not pages:
                raise ValueError(f"the document {name!r} has no inputs")
            for page in pages:
                _check_regular(page)
            pages = [os.path.abspath(p) if isinstance(p, str) else p for p in pages]
            pairs.append((_document_name(name), pages))
    seen: dict[str, object] = {}
    planned = []
    for name, pages in pairs:
        output = os.path.join(out_dir, name)
        if output in seen:
            raise ValueError(f"two inputs would both be written to {output}: "
                             f"{seen[output]!r} and {pages[0]!r}")
        seen[output] = pages[0]
        planned.append((output, pages))
    return planned


def _kept_folders(inputs: list[str], out_dir: str):
    """The output folder of each input: its own folder's path below the folder
    common to all inputs, inside ``out_dir``."""
    root = os.path.commonpath([os.path.dirname(i) for i in inputs]) if inputs else out_dir
    return lambda i: os.path.normpath(os.path.join(out_dir, os.path.relpath(os.path.dirname(i), root)))


_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
          (stat.S_ISSOCK, "a socket"), (stat.S_ISDIR, "a folder"))


def _check_regular(page) -> None:
    """A task reads files only: a FIFO or a device could keep it waiting for ever
    (or be read by one task only), so the batch refuses it before any task runs.
    A missing file is its task's to refuse."""
    if not isinstance(page, str):
        return
    if page == "-":
        raise ValueError("a task cannot read standard input: give a file")
    try:
        mode = os.stat(page).st_mode
    except OSError:
        return
    for test, kind in _KINDS:
        if test(mode):
            raise ValueError(f"{page} is {kind}, not a regular file: a batch takes files only")


def _check_options(options: dict) -> None:
    owned = sorted(_BATCH_OWNED.intersection(options))
    if owned:
        raise ValueError("the batch names and protects every output itself: "
                         + ", ".join(owned) + " cannot be given")
    secret = sorted(_SECRETS.intersection(options))
    if secret:
        raise ValueError("a task's arguments are kept by the scheduler: give "
                         + ", ".join(s + "_file" for s in secret) + " (read by each task) instead of "
                         + ", ".join(secret))
    for option in _SECRET_FILES:
        if options.get(option) == "-":
            raise ValueError(f"{option}: a task cannot read standard input: give a file")
    import vr8pdf

    known = {entry["keyword"] for entry in vr8pdf.options() if entry["keyword"]}
    unknown = sorted(set(options) - known - set(_SECRET_FILES) - {"permissions"})
    if unknown:
        raise TypeError("vr8pdf.batch() got unexpected keyword arguments: " + ", ".join(unknown))


def check_options(options: dict) -> None:
    """Raises vr8pdf.UsageError when the command's parser refuses ``options``, as
    every task would: a conversion of one absent input into a scratch folder,
    which stops where that input is read, after the options, their
    combination and the passwords were checked, and writes nothing. The
    passwords are stand-ins: the tasks read the files."""
    import tempfile

    import vr8pdf

    encrypted = options.get("encrypt") not in (None, False)
    if encrypted and "owner_password_file" not in options:
        raise vr8pdf.UsageError(["encrypt needs an owner password: give owner_password_file= "
                                 "(--owner-password-file), read by each task"])
    if not encrypted and set(_SECRET_FILES).intersection(options):
        raise vr8pdf.UsageError(["password files need encrypt= (--encrypt): without it the files "
                                 "are written open"])
    given = {key: value for key, value in options.items() if key not in _SECRET_FILES}
    if "owner_password_file" in options:
        given["owner_password"] = "owner check"
    if "user_password_file" in options:
        given["user_password"] = "user check"
    with tempfile.TemporaryDirectory(prefix="vr8pdf-check-") as scratch:
        try:
            vr8pdf.convert([os.path.join(scratch, "absent.png")], os.path.join(scratch, "check.pdf"),
                           skip_existing=True, **given)
        except vr8pdf.InputError:
            return


# ---- The task -------------------------------------------------------------------------

def _checked_folder(out_dir: str, output: str) -> tuple[str, int]:
    """Why ``output`` cannot be written without going through a symbolic link
    inside ``out_dir`` and -1, or when it can, an empty reason and the folder
    that holds it, open (the caller closes it). The folders between are opened
    one by one, each beneath the one before, without following a link, and made
    where missing; a link that someone planted among them or as the output is
    refused, not followed: it could make two outputs one file or put a document
    into another user's folder."""
    name = os.path.relpath(output, out_dir)
    *folders, leaf = name.split(os.sep)
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    fd = os.open(out_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    held = -1
    try:
        for depth, folder in enumerate(folders):
            shown = os.path.join(out_dir, *folders[:depth + 1])
            try:
                os.mkdir(folder, dir_fd=fd)
            except FileExistsError:
                pass
            try:
                inner = os.open(folder, flags, dir_fd=fd)
            except OSError as error:
                if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                    raise
                return _not_followed(shown, fd, folder, output), -1
            os.close(fd)
            fd = inner
        try:
            found = os.lstat(leaf, dir_fd=fd)
        except FileNotFoundError:
            found = None
        if found is not None and stat.S_ISLNK(found.st_mode):
            return _not_followed(output, fd, leaf, output), -1
        held, fd = fd, -1
        return "", held
    finally:
        if fd >= 0:
            os.close(fd)


def _through_folder(folder_fd: int, output: str) -> str:
    """The path by which the conversion reaches ``output`` in the folder checked
    and held open as ``folder_fd``: through the descriptor where /proc shows it,
    so that no folder on the way can be swapped for a link after the check;
    else the output's own path."""
    through = f"/proc/self/fd/{folder_fd}"
    try:
        seen, held = os.stat(through), os.fstat(folder_fd)
    except OSError:
        return output
    if (seen.st_dev, seen.st_ino) != (held.st_dev, held.st_ino):
        return output
    return os.path.join(through, os.path.basename(output))


def _not_followed(shown: str, folder_fd: int, name: str, output: str) -> str:
    try:
        target = os.readlink(name, dir_fd=folder_fd)
    except OSError:
        return f"{shown} is not a folder; {output} is not written"
    return (f"{shown} is a symbolic link (to {target}); a batch follows no link inside its "
            f"output folder: it is left alone and {output} is not written")


def convert_output(output: str, inputs: list, options: dict, out_dir: str | None = None) -> Outcome:
    """The task of one output. Never raises for what the inputs or the output are:
    the outcome says it. With ``out_dir``, no link inside it is followed to the
    output: the folders checked are held open until the conversion's end, and
    the conversion refuses a link that appears as the output after the check."""
    import socket

    import vr8pdf

    worker = f"{socket.gethostname()}:{os.getpid()}"
    options = dict(options)
    try:
        for option, keyword in _SECRET_FILES.items():
            if option in options:
                try:
                    options[keyword] = _first_line(options.pop(option))
                except OSError as error:
                    return Outcome(output, REFUSED, f"{option}: {error}", 0, worker)
        if out_dir is not None:
            obstacle, folder_fd = _checked_folder(out_dir, output)
            if obstacle:
                return Outcome(output, REFUSED, obstacle, 0, worker)
            try:
                pages = vr8pdf._convert(inputs, output, _through_folder(folder_fd, output),
                                        skip_existing=True, **options)
            finally:
                os.close(folder_fd)
        else:
            folder = os.path.dirname(output)
            if folder:
                os.makedirs(folder, exist_ok=True)
            pages = vr8pdf.convert(inputs, output, skip_existing=True, **options)
    except (vr8pdf.UsageError, vr8pdf.InputError) as error:
        return Outcome(output, REFUSED, _reason(error), len(getattr(error, "pages", ()) or ()), worker)
    except (TypeError, ValueError) as error:  # an input of a kind convert does not take
        return Outcome(output, REFUSED, str(error), 0, worker)
    except vr8pdf.Error as error:
        return Outcome(output, FAILED, _reason(error), len(getattr(error, "pages", ()) or ()), worker)
    except Exception as error:  # the file system, memory: this output failed, not the batch
        return Outcome(output, FAILED, f"{type(error).__name__}: {error}", 0, worker)
    finally:
        for keyword in _SECRET_FILES.values():
            secret = options.pop(keyword, None)
            if secret is not None:
                secret[:] = bytes(len(secret))
    notes = tuple(line for line in pages.messages if ": added " not in line)
    if pages.skipped:
        return Outcome(output, ALREADY_THERE, "", 0, worker, notes)
    return Outcome(output, CONVERTED, "", len(pages), worker, notes)


def convert_chunk(chunk: list, options: dict, since: float,
                  out_dir: str | None = None) -> tuple[list[Outcome], list[str], list[str]]:
    """The task of a chunk of outputs, converted in order: their outcomes, the
    outputs found complete that were written at ``since`` (the batch's start)
    or later, and the outputs found unfinished: beside them the lock file of a
    conversion that never ended, or what such a conversion left and this one
    undid. A complete file written since the batch began can only be this
    task's own, finished by a try whose worker died, since no other task writes
    it (or by a run whose client is gone, still running); an unfinished one
    was being written by such a try. The batch decides with the scheduler's
    retry count how to count them."""
    outcomes, fresh, unfinished = [], [], []
    for output, inputs in chunk:
        locked = _lock_left_beside(output)
        outcome = convert_output(output, inputs, options, out_dir)
        outcomes.append(outcome)
        if outcome.status == ALREADY_THERE and _modified_since(output, since):
            fresh.append(output)
        elif locked or any(_INTERRUPTED in note for note in outcome.notes):
            unfinished.append(output)
    return outcomes, fresh, unfinished


# vr8pdf's words for what it undid of a conversion that was killed.
_INTERRUPTED = "of an interrupted run"
# vr8pdf keeps the names of the files beside an output to this many bytes.
_KEPT_NAME = 200


def _lock_left_beside(output: str) -> bool:
    """Whether the lock file of a conversion of ``output`` is there. A
    conversion holds it from before it reads its first input until its output
    is complete: one found before the conversion starts is what a killed one
    left. Only looked at; a link in its place is no lock of ours."""
    folder, name = os.path.split(output)
    try:
        return stat.S_ISREG(os.lstat(os.path.join(folder, f".{_kept_name(name)}.vr8pdf-lock")).st_mode)
    except (OSError, ValueError):
        return False


def _kept_name(name: str) -> str:
    """The output's name as vr8pdf begins the names of the files beside it
    with: a long one cut, with the FNV-1a digest of the whole name."""
    data = os.fsencode(name)
    if len(data) <= _KEPT_NAME:
        return name
    digest = 14695981039346656037
    for byte in data:
        digest = ((digest ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return os.fsdecode(data[:_KEPT_NAME - 17] + b"~" + b"%016x" % digest)


def _modified_since(path: str, since: float) -> bool:
    try:
        return os.stat(path).st_mtime >= since
    except OSError:
        return False


def _first_line(path) -> bytearray:
    """A password file's first line, without its line end, in a buffer that is
    wiped after the call."""
    with open(path, "rb") as stream:
        line = bytearray(stream.readline())
    while line[-1:] in (b"\n", b"\r"):
        del line[-1:]
    return line


def _reason(error: Exception) -> str:
    messages = getattr(error, "messages", None)
    return "\n".join(messages) if messages else str(error)


# ---- Counting retries on the scheduler --------------------------------------------------

_PLUGIN_NAME = "vr8pdf-retries"


def _retry_counter():
    """A scheduler plugin that counts how often each batch task goes to a worker.

    Defined inside a function so that it travels to the scheduler by value: the
    scheduler needs only distributed, not this package."""
    from distributed.diagnostics.plugin import SchedulerPlugin

    class RetryCounter(SchedulerPlugin):
        name = _PLUGIN_NAME

        def __init__(self, prefix):
            self.prefix = prefix
            self.starts = {}  # key: times it went to "processing"
            self.retried = {}  # key: starts - 1, kept after the key is forgotten

        def transition(self, key, start, finish, *args, **kwargs):
            if not isinstance(key, str) or not key.startswith(self.prefix):
                return
            if finish == "processing":
                starts = self.starts.get(key, 0) + 1
                self.starts[key] = starts
                if starts > 1:
                    self.retried[key] = starts - 1
            elif finish == "forgotten":
                self.starts.pop(key, None)

    return RetryCounter(_KEY_PREFIX)


def _retry_taker():
    """The function that takes a batch's counts off the plugin, run on the
    scheduler; made here so that it too travels by value."""
    plugin_name = _PLUGIN_NAME

    def take_retried(dask_scheduler=None, batch_suffix="", keys=None):
        plugin = dask_scheduler.plugins.get(plugin_name)
        if plugin is None:
            return {}
        if keys is not None:  # a look at these, the counts left for the end
            return {key: plugin.retried[key] for key in keys if key in plugin.retried}
        taken = {key: times for key, times in plugin.retried.items() if key.endswith(batch_suffix)}
        for key in taken:
            del plugin.retried[key]
        return taken

    return take_retried


# ---- The workers, checked before the first task -------------------------------------------

class ClusterError(RuntimeError):
    """The cluster cannot run the batch (a worker lacks the package or has
    another plug-in, the scheduler has no worker); no task was run."""


def _plugin_digest(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _worker_probe():
    """What a worker has of the package: the SHA-256 of the plug-in it would
    load, or why it has none. Made here so that it travels by value: a worker
    without the package must be able to run it."""
    def probe():
        try:
            import vr8pdf
            from vr8pdf import cluster
        except Exception as error:  # noqa: BLE001 - the reason is the answer
            return {"error": f"cannot import vr8pdf: {type(error).__name__}: {error}"}
        path = vr8pdf._plugin_path()
        try:
            return {"plugin": cluster._plugin_digest(path), "path": path}
        except OSError as error:
            return {"error": f"cannot read the plug-in {path}: {error.strerror or error}"}

    return probe


def check_workers(client) -> int:
    """Raises ClusterError unless every worker of ``client`` imports vr8pdf and
    would load the same plug-in as this process (the same file's SHA-256);
    returns the number of workers."""
    import vr8pdf

    mine = _plugin_digest(vr8pdf._plugin_path())
    answers = client.run(_worker_probe())
    if not answers:
        raise ClusterError("the scheduler has no worker yet (start dask-worker with its address): "
                           "no task was started")
    problems = []
    for worker, answer in sorted(answers.items()):
        if "error" in answer:
            problems.append(f"worker {worker}: {answer['error']}")
        elif answer["plugin"] != mine:
            problems.append(f"worker {worker}: its plug-in {answer['path']} is not this one's "
                            f"(SHA-256 {answer['plugin'][:16]}..., here {mine[:16]}...)")
    if problems:
        raise ClusterError("the workers cannot run the batch, no task was started:\n"
                           + "\n".join(problems))
    return len(answers)


_FINISHED_BY_KILLED_TRY = "finished by the try whose worker died"


def _chunks(planned: list, size: int) -> list[list]:
    return [planned[start:start + size] for start in range(0, len(planned), size)]


class Interrupted(KeyboardInterrupt):
    """Ctrl-C stopped the batch; ``summary`` holds the outcomes so far."""

    def __init__(self, summary):
        super().__init__(summary.stopped)
        self.summary = summary


class SchedulerLost(ConnectionError):
    """The connection to the scheduler was lost; ``summary`` holds the outcomes
    so far."""

    def __init__(self, summary):
        super().__init__(summary.stopped)
        self.summary = summary


# ---- The batch ------------------------------------------------------------------------

def batch(inputs, out_dir, *, client=None, each: bool = True, retries: int = DEFAULT_RETRIES,
          workers: int | None = None, window: int | None = None, progress: bool | None = None,
          chunk: int = 1, keep_folders: bool = False, report=None, **options) -> Summary:
    """Converts ``inputs`` into PDF files in ``out_dir`` on a Dask cluster.

    ``client``: a ``distributed.Client``; None starts a local cluster of
    ``workers`` processes (default: the usable cores), one thread each, for this
    batch. ``retries``: how often the scheduler of that local cluster starts a
    task again after its worker died; on a given client the scheduler's own
    "distributed.scheduler.allowed-failures" rules. ``window``: at most this
    many tasks are on the scheduler at once (default: 16 per thread), the next
    submitted as each ends, so that a batch of millions keeps the scheduler
    small. ``progress``: a line on standard error counting the outputs done,
    their rate and the time left (default: when standard error is a
    terminal). ``options``: the options of ``vr8pdf.convert`` for every
    output; ``threads`` (Flate on threads within one task) is 1 unless given,
    since the tasks share the cores. ``chunk``: outputs a task converts, in the
    plan's order (default 1); larger chunks spare the scheduler on clusters of
    many workers (the window then counts chunks). The summary counts outputs,
    whatever the chunk. ``keep_folders``: each output in the folders of its
    input below the inputs' common folder, so that 2019/001.png and
    2020/001.png do not collide. ``report``: a file that receives each
    outcome as a line of JSON as it comes.

    The paths are made absolute here, before any task. Returns a Summary;
    raises before any task runs when the batch itself cannot be: ValueError
    or TypeError (two inputs of one output name, an option the batch owns, an
    input that is no regular file), vr8pdf.UsageError (options the command
    refuses), ClusterError (a worker without the package or with another
    plug-in). Ctrl-C raises Interrupted, a lost scheduler SchedulerLost, both
    with the ``summary`` so far. A task follows no symbolic link inside
    ``out_dir``: an output reached through one is refused, also one swapped
    in after the task's check (the folders checked stay open and the output is
    written through them; the conversion refuses a link as the output).
    """
    _check_options(options)
    if isinstance(chunk, bool) or not isinstance(chunk, int) or chunk < 1:
        raise ValueError(f"chunk is the number of outputs a task converts, 1 or more: {chunk!r}")
    if client is not None and workers is not None:
        raise ValueError("workers is for the local cluster: a client's scheduler has its own workers")
    # As with the command's --jobs: the tasks running side by side share the
    # cores already, so each codes Flate on one thread unless told otherwise.
    options.setdefault("threads", 1)
    # Read by each task, in the worker's own folder.
    for option in _SECRET_FILES:
        if isinstance(options.get(option), (str, os.PathLike)):
            options[option] = os.path.abspath(os.fspath(options[option]))
    planned = plan(inputs, out_dir, each=each, keep_folders=keep_folders)
    check_options(options)
    out_dir = os.path.abspath(os.fspath(out_dir))
    if client is None:
        import dask
        from distributed import Client, LocalCluster

        count = workers or len(os.sched_getaffinity(0))
        with dask.config.set({"distributed.scheduler.allowed-failures": retries}):
            with _ignoring_ctrl_c():
                cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
            with cluster, Client(cluster) as own:
                return _run(own, planned, options, window, progress, chunk, out_dir, report)
    return _run(client, planned, options, window, progress, chunk, out_dir, report)


@contextlib.contextmanager
def _ignoring_ctrl_c():
    """The worker processes of a local cluster are started ignoring SIGINT, which
    they keep: Ctrl-C at a terminal reaches every process of the group, and the
    batch, not each worker, ends the run (the cluster is closed with it)."""
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


class _Progress:
    """The live line: outputs done of all, by status, the rate and the time left."""

    def __init__(self, total: int, shown: bool):
        self.total, self.shown = total, shown
        self.started = time.monotonic()
        self.counts = collections.Counter()

    def count(self, outcomes, retried: int = 0) -> None:
        self.counts.update(o.status for o in outcomes)
        if not self.shown:
            return
        done = sum(self.counts.values())
        parts = ", ".join([f"{self.counts[s]} {s}" for s in STATUSES if self.counts[s]]
                          + ([f"{retried} retried"] if retried else []))
        seconds = time.monotonic() - self.started
        rate = done / seconds if seconds > 0 else 0.0
        left = f", {_duration((self.total - done) / rate)} left" if rate > 0 and done < self.total else ""
        sys.stderr.write(f"\r{done}/{self.total} outputs: {parts} ({rate:.1f} a second{left})\x1b[K")
        sys.stderr.flush()

    def end(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _duration(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    hours, rest = divmod(seconds, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}" if hours else f"{rest // 60}:{rest % 60:02d}"


def _key_name(task: list, out_dir: str) -> str:
    first, last = os.path.relpath(task[0][0], out_dir), os.path.relpath(task[-1][0], out_dir)
    return first if len(task) == 1 else f"{first}..{last}"


def _run(client, planned, options, window, progress, chunk=1, out_dir=None, report=None) -> Summary:
    from distributed import as_completed

    out_dir = os.path.abspath(os.fspath(out_dir)) if out_dir is not None else None
    check_workers(client)
    if out_dir is not None:
        os.makedirs(out_dir, exist_ok=True)
    threads = max(1, sum(client.nthreads().values()))
    window = window or 16 * threads
    if progress is None:
        progress = sys.stderr.isatty()
    client.register_scheduler_plugin(_retry_counter(), name=_PLUGIN_NAME, idempotent=True)
    batch_suffix = f"-{uuid.uuid4().hex}"
    take_retried = _retry_taker()
    outputs_of: dict[str, list[str]] = {}  # a task's key: its outputs
    outcomes: list[Outcome] = []
    retried_outputs: dict[str, int] = {}  # an output a killed try was writing: its task's retries
    # Stamps of the file system come from a coarser clock than time.time().
    since = time.time() - 1.0
    started = time.monotonic()
    tasks = _chunks(planned, chunk)
    pending = iter(tasks)
    live = _Progress(len(planned), progress)
    futures = set()
    stream = open(report, "w", encoding="utf-8") if report is not None else None

    def submit_next():
        for task in pending:
            key = f"{_KEY_PREFIX}{_key_name(task, out_dir or '')}{batch_suffix}"
            outputs_of[key] = [output for output, _ in task]
            future = client.submit(convert_chunk, task, options, since, out_dir, key=key, pure=False)
            futures.add(future)
            return future
        return None

    def take(future, result) -> list[Outcome]:
        if isinstance(result, tuple) and len(result) == 3 and isinstance(result[0], list):
            found, fresh, unfinished = result
            if fresh or unfinished:
                # What a try whose worker died left: told now, so that the live
                # line agrees with the table.
                times = client.run_on_scheduler(take_retried, keys=[future.key]).get(future.key)
                if times:
                    found = [o.but(status=CONVERTED, notes=o.notes + [_FINISHED_BY_KILLED_TRY])
                             if o.output in fresh else o for o in found]
                    retried_outputs.update((output, times) for output in unfinished)
            return found
        # The scheduler gave up: its workers kept dying (KilledWorker), or the task was lost.
        reason = _task_error(future, result)
        return [Outcome(output, FAILED, reason) for output in outputs_of[future.key]]

    stopped = ""
    try:
        first = [f for f in (submit_next() for _ in range(min(window, len(tasks)))) if f is not None]
        done = as_completed(first, with_results=True, raise_errors=False)
        for future, result in done:
            if client.status not in ("running", "connecting", "newly-created"):
                stopped = "the connection to the scheduler was lost"
                break
            if _lost_with_the_scheduler(future, result, client):
                stopped = "the connection to the scheduler was lost"
                break
            found = take(future, result)
            outcomes.extend(found)
            if stream is not None:
                for outcome in found:
                    stream.write(json.dumps(outcome) + "\n")
                stream.flush()
            futures.discard(future)
            future.release()
            following = submit_next()
            if following is not None:
                done.add(following)
            live.count(found, len(retried_outputs))
    except KeyboardInterrupt:
        stopped = "interrupted"
    except (OSError, TimeoutError) as error:
        stopped = f"the connection to the scheduler was lost: {error}"
    finally:
        live.end()
        if stream is not None:
            stream.close()
    if stopped:
        _cancel(client, futures)
    if not stopped or client.status == "running":
        try:
            # The batch's counts, taken off the scheduler's plugin.
            client.run_on_scheduler(take_retried, batch_suffix=batch_suffix)
        except (OSError, TimeoutError, KeyboardInterrupt):
            if not stopped:
                raise
    order = {output: index for index, (output, _) in enumerate(planned)}
    outcomes.sort(key=lambda o: order[o.output])
    summary = Summary(outcomes, dict(sorted(retried_outputs.items())), time.monotonic() - started, threads, len(planned),
                      stopped)
    if stopped == "interrupted":
        raise Interrupted(summary)
    if stopped:
        raise SchedulerLost(summary)
    return summary


def _lost_with_the_scheduler(future, result, client) -> bool:
    """A future cancelled because the client lost its scheduler, not a task's outcome."""
    if isinstance(result, tuple):
        return False
    return future.status == "cancelled" and client.status != "running"


def _cancel(client, futures) -> None:
    """Best effort: the tasks not yet run are dropped; a running one ends its output."""
    try:
        if client.status == "running":
            client.cancel(list(futures))
    except Exception:  # noqa: BLE001 - the scheduler may be gone already
        pass


def _task_error(future, result) -> str:
    error = result if isinstance(result, BaseException) else None
    if error is None:
        try:
            error = future.exception()
        except Exception as lost:  # the future itself was cancelled or lost
            error = lost
    return f"{type(error).__name__}: {error}" if error is not None else f"no outcome: {result!r}"


# ---- python3 -m vr8pdf.cluster ----------------------------------------------------------

# The command's options that a batch takes in its own way: the permissions
# withheld become convert's set of those allowed.
_WITHHELD = {"no-print": "print", "no-modify": "modify", "no-copy": "copy", "no-annotate": "annotate"}
_PASSWORD_FILES = ("owner-password-file", "user-password-file")
# Where a batch's task does otherwise than the command.
_BATCH_HELP = {
    "threads": "1-64, Flate on N threads within each task (default 1: the tasks share the cores)",
    "owner-password-file": "owner password: first line of FILE, read by each task",
    "user-password-file": "user password, to open the PDFs: likewise",
}


def _add_convert_options(group) -> None:
    """The command's options from its table (vr8pdf.options()), but for those
    the batch owns."""
    import vr8pdf

    for entry in vr8pdf.options():
        option, keyword = entry["option"], entry["keyword"]
        if option in _PASSWORD_FILES:
            keyword = option.replace("-", "_")
        elif option in _WITHHELD:
            group.add_argument("--" + option, dest="withheld", action="append_const",
                               const=_WITHHELD[option], help=entry["help"])
            continue
        if keyword is None or keyword in _BATCH_OWNED:
            continue
        flags = ["--" + option] + (["-" + entry["short"]] if entry["short"] else [])
        help_text = _BATCH_HELP.get(option, entry["help"])
        if entry["argument"] is None:
            group.add_argument(*flags, dest="convert:" + keyword, action="store_true", default=None,
                               help=help_text)
        elif entry["optional_argument"]:
            group.add_argument(*flags, dest="convert:" + keyword, nargs="?", const=True, default=None,
                               metavar=entry["argument"].strip("[]"), help=help_text)
        else:
            group.add_argument(*flags, dest="convert:" + keyword, default=None,
                               metavar=entry["argument"], help=help_text)


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m vr8pdf.cluster",
        usage="%(prog)s [--scheduler ADDRESS | --workers N] [OPTIONS] -o OUT_DIR INPUT...",
        description="Converts every INPUT into OUT_DIR/NAME.pdf (NAME: its file name without "
                    "the extension), one Dask task per output, and prints what became of each. "
                    "An output that is already there, complete, is left as it is: a batch can be "
                    "run again after it was stopped.")
    batch_group = parser.add_argument_group("the batch")
    batch_group.add_argument("-o", "--output", metavar="OUT_DIR", required=True,
                             help="the folder of the PDF files (made when missing)")
    batch_group.add_argument("--scheduler", metavar="ADDRESS",
                             help="the Dask scheduler to use (default: a local cluster)")
    batch_group.add_argument("--workers", type=int, metavar="N",
                             help="processes of the local cluster (default: the usable cores)")
    batch_group.add_argument("--chunk", type=int, default=1, metavar="K",
                             help="outputs converted by one task, in order (default 1; some 100 "
                                  "spare the scheduler on clusters of many workers)")
    batch_group.add_argument("--retries", type=int, default=DEFAULT_RETRIES, metavar="N",
                             help="on the local cluster, how often a task is started again after "
                                  f"its worker died (default {DEFAULT_RETRIES})")
    batch_group.add_argument("--keep-folders", action="store_true",
                             help="each output in its input's folders below the inputs' common "
                                  "folder (2019/001.png: OUT_DIR/2019/001.pdf)")
    batch_group.add_argument("--report", metavar="FILE",
                             help="each output's outcome as a line of JSON, as it comes")
    batch_group.add_argument("--inputs-from", metavar="FILE",
                             help="more inputs, one a line (-: standard input)")
    batch_group.add_argument("--documents-from", metavar="FILE",
                             help="documents of several pages instead: each line NAME, a tab and "
                                  "the inputs separated by tabs; written to OUT_DIR/NAME.pdf")
    shown = batch_group.add_mutually_exclusive_group()
    shown.add_argument("--progress", dest="show_progress", action="store_true", default=None,
                       help="count the outputs done on standard error")
    shown.add_argument("--no-progress", dest="show_progress", action="store_false",
                       help="no count (default unless standard error is a terminal)")
    batch_group.add_argument("inputs", nargs="*", metavar="INPUT")
    parser.set_defaults(withheld=None)
    _add_convert_options(parser.add_argument_group("the options of vr8pdf for every output"))
    return parser


def _read_lines(path):
    if path == "-":
        return [line.rstrip("\n") for line in sys.stdin if line.strip()]
    with open(path, encoding="utf-8") as stream:
        return [line.rstrip("\n") for line in stream if line.strip()]


def _one_line_logs() -> None:
    """Dask's log lines without their tracebacks: a lost scheduler is told by
    the summary, not by the stack of each connection that failed."""
    import logging

    def shorten(record):
        record.exc_info, record.exc_text, record.stack_info = None, None, None
        return bool(record.getMessage().strip())

    # Some of its errors are logged under the name of the caller's module, which
    # reach the last resort handler.
    handlers = logging.getLogger("distributed").handlers + logging.getLogger("tornado").handlers
    for handler in handlers + [logging.lastResort]:
        if handler is not None:
            handler.addFilter(shorten)


def main(argv=None) -> int:
    parser = _parser()
    arguments = parser.parse_args(argv)
    options = {key.split(":", 1)[1]: value for key, value in vars(arguments).items()
               if key.startswith("convert:") and value is not None}
    if arguments.withheld:
        options["permissions"] = set(_WITHHELD.values()) - set(arguments.withheld)
    inputs = list(arguments.inputs)
    if arguments.inputs_from:
        inputs += _read_lines(arguments.inputs_from)
    each = arguments.documents_from is None
    if each:
        work = inputs
    else:
        if inputs:
            parser.error("--documents-from names every input: give no INPUT besides it")
        work = {}
        for line in _read_lines(arguments.documents_from):
            name, *pages = line.split("\t")
            if name in work:
                parser.error(f"--documents-from: the document {name} is named twice")
            work[name] = pages
    if not work:
        parser.error("no INPUT given")
    if arguments.scheduler and arguments.workers:
        parser.error("--workers is for the local cluster: a scheduler has its own workers")
    if arguments.keep_folders and not each:
        parser.error("--keep-folders names the outputs after their inputs: not with --documents-from")
    import vr8pdf

    import distributed  # noqa: F401 - its log handlers exist once it is imported

    _one_line_logs()
    client = None
    try:
        if arguments.scheduler:
            from distributed import Client

            try:
                client = Client(arguments.scheduler)
            except (OSError, TimeoutError) as error:
                print(f"{parser.prog}: cannot reach the scheduler {arguments.scheduler}: {error}",
                      file=sys.stderr)
                return 1
        summary = batch(work, arguments.output, client=client, each=each, retries=arguments.retries,
                        workers=arguments.workers, progress=arguments.show_progress,
                        chunk=arguments.chunk, keep_folders=arguments.keep_folders,
                        report=arguments.report, **options)
    except (ValueError, TypeError) as error:
        parser.error(str(error))
    except vr8pdf.UsageError as error:
        parser.error(_reason(error))
    except ClusterError as error:
        print(f"{parser.prog}: {error}", file=sys.stderr)
        return 2
    except Interrupted as stop:
        print(stop.summary.table())
        return 130
    except KeyboardInterrupt:
        print(f"{parser.prog}: interrupted before any task", file=sys.stderr)
        return 130
    except SchedulerLost as stop:
        print(stop.summary.table())
        return 1
    finally:
        if client is not None:
            _close_quietly(client)
    print(summary.table())
    return 0 if summary.ok else 1


def _close_quietly(client) -> None:
    try:
        client.close(timeout=10)
    except Exception:  # noqa: BLE001 - a lost scheduler: nothing left to close
        pass


if __name__ == "__main__":
    # Through the module as imported, so that its tasks and records are
    # vr8pdf.cluster's, which the workers import, not this script's.
    from vr8pdf.cluster import main as _main

    sys.exit(_main())
