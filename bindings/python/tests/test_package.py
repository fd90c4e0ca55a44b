"""`pip install bindings/python` into a virtual environment, offline, as the
README says; the version it installs is the header's, and the package is
typed."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import SOURCE, missing

PACKAGE = SOURCE / "bindings" / "python"


def header_version():
    text = (SOURCE / "include" / "vek_ctrl.h").read_text()
    return ".".join(re.search(r"^#define VEK_CTRL_VERSION_%s (\d+)$" % p, text, re.M).group(1)
                    for p in ("MAJOR", "MINOR", "PATCH", "TWEAK"))


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """The package's folder and the header, where they lie in the source tree
    (the build writes into the package's folder, so it gets a copy)."""
    root = tmp_path_factory.mktemp("tree")
    shutil.copytree(PACKAGE, root / "bindings" / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info",
                                                  "_version.py"))
    (root / "include").mkdir()
    shutil.copy(SOURCE / "include" / "vek_ctrl.h", root / "include")
    return root


def venv_run(venv, *args, **kw):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return subprocess.run([str(venv / "bin" / args[0])] + [str(a) for a in args[1:]],
                          env=env, capture_output=True, text=True, timeout=300, **kw)


@pytest.fixture(scope="module")
def venv(tree, tmp_path_factory):
    if subprocess.run(["/usr/bin/python3", "-c", "import setuptools"]).returncode != 0:
        missing("Debian's python3-setuptools")
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=300)
    done = venv_run(venv, "pip", "install", "--no-build-isolation", "--no-index",
                    tree / "bindings" / "python", cwd=str(tree))
    assert done.returncode == 0, done.stdout + done.stderr
    return venv


def test_pip_installs_the_package_with_the_headers_version(venv):
    version = header_version()
    done = venv_run(venv, "python", "-c", "import importlib.metadata as m, vek_ctrl, os; "
                    "print(vek_ctrl.__version__, m.version('vek_ctrl'), vek_ctrl.__file__, "
                    "vek_ctrl.RECORD_SIZE, vek_ctrl.WATCH_AVAILABLE)", cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [version, version, str(
        venv / "lib" / ("python%d.%d" % sys.version_info[:2]) / "site-packages" / "vek_ctrl" /
        "__init__.py"), "1752", "True"]
    installed = venv / "lib" / ("python%d.%d" % sys.version_info[:2]) / "site-packages"
    assert (installed / "vek_ctrl" / "py.typed").is_file()
    assert (installed / "vek_ctrl" / "_version.py").read_text().endswith(
        "version = %r\n" % version)


def test_the_installed_package_talks_to_the_library(venv, ctl, show):
    done = venv_run(venv, "python", "-c", "import sys, vek_ctrl; r = vek_ctrl.get(sys.argv[1]);"
                    " r.valueA = 77; vek_ctrl.set(sys.argv[1], r)", ctl, cwd="/")
    assert done.returncode == 0, done.stderr
    assert show(ctl)["valueA"] == 77


def test_a_build_outside_the_source_tree_says_why_it_fails(tree, venv, tmp_path):
    lone = tmp_path / "python"
    shutil.copytree(tree / "bindings" / "python", lone)
    done = venv_run(venv, "pip", "install", "--no-build-isolation", "--no-index", lone)
    assert done.returncode != 0
    assert "vek_ctrl.h is missing: build the Python package from the vek_ctrl source tree" in (
        done.stdout + done.stderr)


TYPED_USER = '''
import vek_ctrl

def serve(path: str) -> int:
    rec: vek_ctrl.CtrlRecord = vek_ctrl.get(path)
    rec.valueB = rec.valueA
    rec.textB = b"done"
    vek_ctrl.set(path, rec)
    with vek_ctrl.Watch(path) as watch:
        changed: bool = watch.wait(rec.sequence, timeout=1.5)
    return rec.sequence if changed else 0
'''


def test_type_checkers_read_the_packages_hints(venv, tmp_path):
    mypy = shutil.which("mypy")
    if mypy is None:
        missing("mypy")
    user = tmp_path / "user.py"
    user.write_text(TYPED_USER)
    wrong = tmp_path / "wrong.py"
    wrong.write_text(TYPED_USER.replace('rec.textB = b"done"', 'rec.textB = "done"')
                     .replace("timeout=1.5", 'timeout="1.5"'))
    site = next((venv / "lib").glob("python3*/site-packages"))
    env = dict(os.environ, MYPYPATH="", PYTHONPATH="")
    args = [mypy, "--strict", "--no-incremental", "--python-executable",
            str(venv / "bin" / "python")]
    done = subprocess.run(args + [str(user)], capture_output=True, text=True, env=env,
                          timeout=300, cwd=str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run(args + [str(wrong)], capture_output=True, text=True, env=env,
                          timeout=300, cwd=str(tmp_path))
    assert done.returncode == 1, done.stdout + done.stderr
    assert re.search(r'wrong\.py:7: error: Incompatible types in assignment .*"str".*"bytes"',
                     done.stdout), done.stdout
    assert re.search(r'wrong\.py:10: error: Argument "timeout" to "wait" of "Watch" has '
                     r'incompatible type "str"', done.stdout), done.stdout
    # The package itself passes the same check.
    done = subprocess.run(args + ["-p", "vek_ctrl"], capture_output=True, text=True, env=env,
                          timeout=300, cwd=str(site))
    assert done.returncode == 0, done.stdout + done.stderr
