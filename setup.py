"""The build of the Python package vr8pdf for pip: the extension module _vr8pdf
and the plug-in beside it come from the project's CMake build, configured in a
temporary folder with the normal build's type and flags and built for the
package's target alone; the version is the project's (CMakeLists.txt)."""

import atexit
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))
# setuptools' own build folders, outside the source tree: its build/ would be the
# CMake build folder of the README, and a clone stays as it was.
SCRATCH = tempfile.mkdtemp(prefix="vr8pdf-setup-")
atexit.register(shutil.rmtree, SCRATCH, True)


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as lists:
        found = re.search(r"project\(\s*vr8pdf\s+VERSION\s+([0-9][0-9.]*)", lists.read())
    if found is None:
        raise RuntimeError("CMakeLists.txt names no project(vr8pdf VERSION ...)")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the extension by the project's CMake build, not by setuptools' compiler."""

    def build_extension(self, extension):
        module = os.path.abspath(self.get_ext_fullpath(extension.name))
        package = os.path.dirname(module)
        os.makedirs(package, exist_ok=True)
        cmake = os.environ.get("CMAKE", "cmake")
        with tempfile.TemporaryDirectory(prefix="vr8pdf-build-") as build:
            subprocess.run([cmake, "-S", SOURCE, "-B", build,
                            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                            "-DVR8PDF_PYTHON=ON", "-DVR8PDF_TESTS=OFF", "-DVR8PDF_BENCH=OFF",
                            "-DVR8PDF_FUZZ=OFF", "-DPython3_EXECUTABLE=" + sys.executable],
                           check=True)
            build_words = [cmake, "--build", build, "--target", "vr8pdf_python"]
            if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
                build_words += ["--parallel", str(min(os.cpu_count() or 1, 8))]
            subprocess.run(build_words, check=True)
            built = os.path.join(build, "python", "vr8pdf")
            modules = glob.glob(os.path.join(built, "_vr8pdf*.so"))
            if len(modules) != 1:
                raise RuntimeError("the CMake build made no single _vr8pdf module: %r" % modules)
            shutil.copyfile(modules[0], module)
            shutil.copyfile(os.path.join(built, "VR8PDF.del"), os.path.join(package, "VR8PDF.del"))


setup(
    version=project_version(),
    packages=["vr8pdf"],
    package_dir={"": "python"},
    package_data={"vr8pdf": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("vr8pdf._vr8pdf", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={"build": {"build_base": os.path.join(SCRATCH, "build")},
             "egg_info": {"egg_base": SCRATCH}},
)
