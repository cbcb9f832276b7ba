"""Builds the native module with the project's CMake (the folder above this
one) and puts it, with a copy of libparvex.so.1, into the package, which then
needs nothing of the build tree: the module finds the library beside it."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(parvex\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        raise RuntimeError("no project version in " + str(ROOT / "CMakeLists.txt"))
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        package = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DPARVEX_BUILD_PYTHON=ON", "-DPARVEX_BUILD_TESTS=OFF", "-DPARVEX_BUILD_TOOLS=OFF",
                     "-DPython3_EXECUTABLE=" + sys.executable,
                     "-DPARVEX_PYTHON_INSTALL_DIR=" + str(package.parent)]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
        subprocess.check_call(["cmake", "--build", str(build), "--target", "parvex_python", "--parallel", jobs])
        subprocess.check_call(["cmake", "--install", str(build), "--component", "python"])


setup(
    version=project_version(),
    ext_modules=[Extension("parvex._parvex", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
