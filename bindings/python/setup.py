"""The build's one computed part: the version, read from include/vek_ctrl.h
(two folders up), given to the package's metadata and stored in the built
package as vek_ctrl/_version.py.  Everything else is in pyproject.toml."""
import os
import runpy

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, os.pardir, os.pardir, "include", "vek_ctrl.h")


def header_version():
    if not os.path.isfile(HEADER):
        raise SystemExit("vek_ctrl: %s is missing: build the Python package from the "
                         "vek_ctrl source tree (bindings/python)" % os.path.normpath(HEADER))
    version_of = runpy.run_path(os.path.join(HERE, "vek_ctrl", "_header.py"))["version_of"]
    with open(HEADER, encoding="ascii") as f:
        return version_of(f.read())


VERSION = header_version()


class BuildPy(build_py):
    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "vek_ctrl", "_version.py")
        with open(target, "w", encoding="ascii") as f:
            f.write('"""Written by the build from include/vek_ctrl.h."""\n'
                    "version = %r\n" % VERSION)


setup(version=VERSION, cmdclass={"build_py": BuildPy})
