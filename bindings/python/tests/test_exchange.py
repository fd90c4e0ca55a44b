"""Python and C on the two sides of one exchange: the example peer.py with
the C host vek_host, the example host.py with the C peer vek_peer, and
attaching as the client from Python."""
import errno
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import child_env

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def run(command, cwd, timeout=120):
    done = subprocess.run([str(c) for c in command], cwd=cwd, env=child_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout


@pytest.fixture
def c_host(tmp_path, vek_host):
    """vek_host in a fresh directory (its control file goes next to it) and a
    starter for the Python peer, run by this interpreter."""
    shutil.copy(vek_host, tmp_path / "vek_host")
    starter = tmp_path / "py_peer"
    starter.write_text('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (sys.executable,
                                                            EXAMPLES / "peer.py"))
    starter.chmod(0o755)
    return tmp_path


def test_python_peer_serves_the_c_host(c_host):
    status, out = run([c_host / "vek_host", "--rounds", "3", "--timeout", "30",
                       "--peer", c_host / "py_peer"], c_host)
    assert status == 0, out
    # The Python peer's side, then what the host read of its answers.
    for line in ('peer: round 1: read request "Complete for job 101": sequence 2',
                 "peer: round 3: answer written: sequence 7",
                 "peer: read the end of the exchange: sequence 8; 3 requests answered"):
        assert line in out.splitlines(), out
    for answer in (r'round 1: answer read: sequence 3\b.* result 200, "done: Complete for job 101"',
                   r'round 2: answer read: sequence 5\b.* result 171, "done: Draft for job 102"',
                   r"3 rounds done"):
        assert re.search(r"^host: .*" + answer, out, re.M), (answer, out)


def test_the_c_host_notices_a_python_peer_that_ends(c_host):
    status, out = run([c_host / "vek_host", "--rounds", "3", "--timeout", "30",
                       "--peer", c_host / "py_peer", "--", "--die-after", "1"], c_host)
    assert status == 5, out
    assert "the peer ended (exit status 7) without answering round 2" in out


def test_python_host_drives_the_c_peer(own_interpreter, vek_peer):
    bin_dir = own_interpreter.parent
    (bin_dir / "vek_ctrl.tmp").unlink(missing_ok=True)     # numbering starts at 1
    status, out = run([own_interpreter, EXAMPLES / "host.py", "--rounds", "3", "--timeout", "30",
                       "--peer", vek_peer], bin_dir)
    assert status == 0, out
    lines = out.splitlines()
    assert lines[0].startswith("host: attached as the client (pid ")
    assert lines[0].endswith("), control file %s" % (bin_dir / "vek_ctrl.tmp"))
    for line in ('host: round 2: answer read: sequence 5, result 171, "done: Draft for job 102"',
                 "host: end of exchange written: sequence 8",
                 "host: the peer ended with status 0; 3 rounds done"):
        assert line in lines, out
    assert re.search(r"^peer: .*3 requests answered", out, re.M), out
    (bin_dir / "vek_ctrl.tmp").unlink()


ATTACH_CHILD = r"""
import json, os, vek_ctrl
handle = vek_ctrl.init_client()
rec = vek_ctrl.get(handle)
try:
    vek_ctrl.init_client()
    second = None
except vek_ctrl.Error as e:
    second = [e.errno, str(e)]
print(json.dumps({"handle": handle, "type": type(handle).__name__, "owner": rec.ownerPid,
                  "pid": os.getpid(), "star": rec.starMark.decode(), "second": second}))
"""


def test_init_client_puts_the_file_beside_the_interpreter(own_interpreter):
    status, out = run([own_interpreter, "-c", ATTACH_CHILD], "/")
    assert status == 0, out
    seen = json.loads(out)
    assert seen["handle"] == str(own_interpreter.parent / "vek_ctrl.tmp")
    assert seen["type"] == "str" and seen["owner"] == seen["pid"] and seen["star"] == "*" * 9
    assert seen["second"][0] == errno.EBUSY
    assert "vek_ctrl.init_client failed: the recorded owner is still running" in seen["second"][1]
    os.remove(seen["handle"])
