"""The package as pip installs it from a clean clone of the source: its metadata,
version, types, and pages byte for byte the command's.

Run through ctest (Python.package): the build's command and the fixed clock
come from there, and the source is cloned from its git checkout."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("VR8PDF_SOURCE", ""))
BUILD = os.environ.get("VR8PDF_BUILD", "")
COMMAND = os.path.join(BUILD, "vr8pdf")
FIXED_TICKS = os.environ.get("VR8PDF_FIXED_TICKS_LIBRARY", "")


def project_version():
    lists = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(vr8pdf VERSION ([0-9.]+)", lists).group(1)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The package pip installs into a folder of its own from a clone of HEAD."""
    assert FIXED_TICKS and FIXED_TICKS in os.environ.get("LD_PRELOAD", ""), (
        "run these tests through ctest (-R Python.package)")
    if not (SOURCE / ".git").exists():
        pytest.skip("the source is no git checkout to clone")
    folder = tmp_path_factory.mktemp("package")
    clone = folder / "clone"
    subprocess.run(["git", "clone", "-q", str(SOURCE), str(clone)], check=True)
    target = folder / "site"
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    run = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                          "--no-deps", "--no-index", "--target", str(target), "."],
                         cwd=clone, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    status = subprocess.run(["git", "status", "--porcelain", "--ignored"], cwd=clone,
                            capture_output=True, text=True, check=True)
    assert status.stdout == "", "the build left files in the source: " + status.stdout
    return target


def run_python(target, code, *arguments, cwd):
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "VR8PDF_PLUGIN")}
    env["PYTHONPATH"] = str(target)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, *code, *arguments], env=env, cwd=cwd,
                          capture_output=True)


def test_the_package_has_its_metadata_version_and_types(installed):
    code = ["-c", "import importlib.metadata, vr8pdf; "
                  "print(vr8pdf.__file__); print(vr8pdf.__version__); "
                  "print(importlib.metadata.version('vr8pdf'))"]
    run = run_python(installed, code, cwd=installed.parent)
    assert run.returncode == 0, run.stderr
    where, version, metadata = run.stdout.decode().split()
    assert where.startswith(str(installed))
    assert version == metadata == project_version()
    package = installed / "vr8pdf"
    for name in ("py.typed", "__init__.pyi", "_vr8pdf.pyi", "VR8PDF.del", "__main__.py"):
        assert (package / name).is_file(), name
    assert [path.name for path in installed.glob("vr8pdf-*.dist-info")] == [
        "vr8pdf-%s.dist-info" % project_version()]


CONVERT = """
import sys, vr8pdf
pdf = vr8pdf.convert(sys.argv[1], page_size=(300, 400), compress="FLATE")
assert type(pdf) is vr8pdf.Document and len(pdf.pages) == 1
vr8pdf.convert(sys.argv[1], vr8pdf.MEMORY_NAME, page_size=(300, 400), compress="FLATE")
sys.stdout.buffer.write(pdf)
"""


def test_the_installed_package_writes_the_commands_pages(installed, tmp_path):
    picture = tmp_path / "in.pgm"
    picture.write_bytes(b"P5 3 2 255\n" + bytes(range(0, 240, 40)))
    run = run_python(installed, ["-c", CONVERT], str(picture), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    command = subprocess.run([COMMAND, "-q", "--page-size", "300x400pt", "-c", "flate", "-o",
                              "-", str(picture)], capture_output=True, check=True)
    assert run.stdout == (tmp_path / "<memory>").read_bytes()
    # The identifier is made of the output's name: the rest is the command's.
    identifier = re.compile(rb"/ID \[<[0-9A-Fa-f]+><[0-9A-Fa-f]+>\]")
    assert identifier.search(command.stdout)
    assert identifier.sub(b"", run.stdout) == identifier.sub(b"", command.stdout)
    module = run_python(installed, ["-m", "vr8pdf"], "-q", "--page-size", "300x400pt", "-c",
                        "flate", "-o", "-", str(picture), cwd=tmp_path)
    assert module.returncode == 0, module.stderr
    assert module.stdout == command.stdout


USER_CODE = """
import io
import vr8pdf

pdf: bytes = vr8pdf.convert("in.png", page_size=(595, 842.5), compress="g4", dpi=299.5)
pages: vr8pdf.Pages = vr8pdf.convert(["in.png"], "out.pdf", margin=(10, 12), rotate=90)
document: vr8pdf.Document = vr8pdf.convert(b"...", fit="INTO", page_size="A4")
written = vr8pdf.convert("in.png", io.BytesIO(), encrypt="aes256", owner_password="o")
laid = vr8pdf.convert("in.tif", "out.pdf", to_rgb=True, zlib_deflate=True, background="#336699")
summary: vr8pdf.Summary = vr8pdf.batch(["in.png"], "out", chunk=2, flatten=True, to_rgb=True)
ok: bool = summary.ok
vr8pdf.batch(["in.png"], "out", append=True)
try:
    pass
except vr8pdf.UsageError as error:
    lines: list[str] = error.messages
vr8pdf.convert("in.png", compress="zip")
vr8pdf.convert("in.png", append=True)
wrong: vr8pdf.Pages = vr8pdf.convert("in.png")
"""


def test_the_stubs_type_a_users_calls(installed, tmp_path):
    """mypy takes the choices as literals, the outputs' kinds by overload."""
    pytest.importorskip("mypy")
    (tmp_path / "user.py").write_text(USER_CODE)
    env = dict(os.environ, MYPYPATH=str(installed))
    env.pop("PYTHONPATH", None)
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          "--cache-dir", os.devnull, "--no-error-summary", "user.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True)
    errors = sorted({int(line.split(":")[1]) for line in run.stdout.splitlines()
                     if ": error:" in line})
    lines = USER_CODE.splitlines()
    expected = [number for number, line in enumerate(lines, 1)
                if "zip" in line or "append=True" in line or line.startswith("wrong")]
    assert errors == expected, run.stdout + run.stderr
