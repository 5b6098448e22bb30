"""Builds the gridmesh package with the project's CMake build.

pip install ./python --no-build-isolation configures the source tree above
this folder with Ninja (no tests, no tool, no benchmarks), builds the
extension gridmesh._gridmesh, the plug-in libgridmesh.so and the GDAL
module libgridmesh_gdal.so, and installs them with the package's Python
files; the extension loads the plug-in and the module from beside itself.
Needs what .ci/install-deps installs; nothing is downloaded.
"""

import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, find_packages, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(gridmesh VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DGRIDMESH_BUILD_TESTS=OFF", "-DGRIDMESH_BUILD_TOOLS=OFF",
            "-DGRIDMESH_BUILD_TERRAIN=ON", "-DGRIDMESH_BUILD_BENCH=OFF",
            "-DGRIDMESH_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "8")
        subprocess.run(["cmake", "--build", str(build), "-j", jobs,
                        "--target", "gridmesh_python", "gridmesh", "gridmesh_gdal"], check=True)
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(build / "python" / "gridmesh" / target.name), str(target))
        for library in ("libgridmesh.so", "libgridmesh_gdal.so"):
            self.copy_file(str(build / library), str(target.parent / library))


setup(
    version=project_version(),
    packages=find_packages(include=["gridmesh", "gridmesh.*"]),
    package_data={"": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("gridmesh._gridmesh", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
