"""Fixtures for the vek_ctrl package's tests.

The module under test is whichever `import vek_ctrl` finds (PYTHONPATH for
the source tree, or the installed package).  The C programs come from the
build tree named by VEK_CTRL_BUILD (tools/vekctl, and the C host and peer
examples/c/bin/host and peer), or from PATH.  VEK_CTRL_TEST_STRICT=1 (CI) turns a
missing program or library into a failure instead of a skip.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[3]
BUILD = os.environ.get("VEK_CTRL_BUILD")
STRICT = os.environ.get("VEK_CTRL_TEST_STRICT") == "1"


def missing(what):
    if STRICT:
        pytest.fail("%s is missing (VEK_CTRL_TEST_STRICT=1)" % what)
    pytest.skip("%s is missing" % what)


def program(relative, name):
    path = os.path.join(BUILD, relative) if BUILD else shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        missing(name)
    return path


@pytest.fixture(scope="session")
def vekctl_path():
    return program("tools/vekctl", "vekctl")


@pytest.fixture(scope="session")
def c_host_program():
    """The C host of examples/c: `host [ROUNDS]` starts `peer CONTROL-FILE`
    from its own folder, where its control file goes too."""
    return program("examples/c/bin/host", "vek_c_host")


@pytest.fixture(scope="session")
def c_peer_program():
    return program("examples/c/bin/peer", "vek_c_peer")


@pytest.fixture
def vekctl(vekctl_path):
    """Runs vekctl; returns its standard output, fails the test on a non-zero exit."""
    def run(*args):
        done = subprocess.run([vekctl_path] + [os.fspath(a) for a in args],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, "vekctl %s: %s%s" % (args, done.stdout, done.stderr)
        return done.stdout
    return run


@pytest.fixture
def show(vekctl):
    """The record at a path as vekctl reads it (a dict)."""
    return lambda path: json.loads(vekctl("show", "--json", path))


@pytest.fixture
def ctl(tmp_path, vekctl):
    """A control file holding a client's initial record (owner 4242, sequence 1)."""
    path = tmp_path / "vek_ctrl.tmp"
    vekctl("init", path, "--owner", "4242")
    return path


@pytest.fixture(scope="session")
def watch_available():
    import vek_ctrl
    if not vek_ctrl.WATCH_AVAILABLE:
        missing("the watch library")


def child_env():
    """The environment for child processes: they import the same vek_ctrl."""
    import vek_ctrl
    env = dict(os.environ)
    package_dir = str(pathlib.Path(vek_ctrl.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_dir, env.get("PYTHONPATH")) if p)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


@pytest.fixture(scope="session")
def own_interpreter(tmp_path_factory):
    """A Python of its own (a venv with a copied interpreter): init_client
    places the control file next to it, in the venv's bin/."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--copies", "--without-pip", str(venv)],
                   check=True, timeout=120)
    python = venv / "bin" / "python3"
    assert os.path.realpath(python) == str(python), "the venv's interpreter is a link"
    return python
