"""pip install . : builds the Python module imfeat with the project's CMake.

Offline with Debian's tools (cmake, g++, pybind11-dev, python3-setuptools); in a
virtual environment made with --system-site-packages, install with
    pip install --no-build-isolation .
(build isolation would download setuptools).
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def build_jobs(environ=os.environ):
    """The build's parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL, else JOBS (the
    Makefile's variable), else every core. A value that is not a positive whole
    number stops the build with a sentence rather than passing it on."""
    for name in ("CMAKE_BUILD_PARALLEL_LEVEL", "JOBS"):
        value = environ.get(name, "").strip()
        if value:
            if not value.isdigit() or int(value) < 1:
                raise SystemExit(f"{name} must be a positive whole number (it is {value!r})")
            return int(value)
    return os.cpu_count() or 2


class CMakeBuild(build_ext):
    """Configures the project without the Octave modules and builds only imfeat."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        made = os.path.join(build, "module")
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                               "-DTOOLBOX_OCTAVE=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
                               f"-DIMFEAT_PYTHON_DIR={made}"])
        subprocess.check_call(["cmake", "--build", build, "--target", "imfeat_python",
                               "-j", str(build_jobs())])
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        (module,) = glob.glob(os.path.join(made, "imfeat*.so"))
        shutil.copyfile(module, target)


setup(ext_modules=[Extension("imfeat", sources=[])], cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": "build-pip"}}, zip_safe=False)
