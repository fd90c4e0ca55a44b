"""Python and C on the two sides of one exchange: the example peer.py and the
README's peer with the C host, the example host.py with the C peer and with
peer.py, a request left by an earlier run, a third writer, and attaching as
the client from Python."""
import errno
import json
import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

import vek_ctrl
from conftest import child_env

HERE = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = HERE / "examples"


def run(command, cwd, timeout=120):
    done = subprocess.run([str(c) for c in command], cwd=cwd, env=child_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout


def readme_peer():
    """The README's peer: the Python block after the peer-sample mark."""
    text = (HERE / "README.md").read_text()
    found = re.search(r"<!-- peer-sample -->\n```python\n(.*?)```", text, re.S)
    assert found, "README.md has no peer sample"
    return found.group(1)


def host_with_peer(folder, host, script, *peer_args):
    """The C host in a folder of its own with `peer` beside it: a starter
    that runs the Python peer `script` under this interpreter."""
    folder.mkdir(exist_ok=True)
    (folder / "host").write_bytes(pathlib.Path(host).read_bytes())
    (folder / "host").chmod(0o755)
    starter = folder / "peer"
    starter.write_text('#!/bin/sh\nexec "%s" "%s" "$@" %s\n'
                       % (sys.executable, script, " ".join(peer_args)))
    starter.chmod(0o755)
    return folder / "host"


def expect_rounds(out, rounds):
    """The C host's (and host.py's) lines for rounds answered right."""
    for n in range(1, rounds + 1):
        assert re.search(r'^host: round %d answered, sequence \d+, result %d: "round %d done"$'
                         % (n, n * n, n), out, re.M), out
    assert re.search(r"^host: %d rounds done, the peer ended with status 0$" % rounds,
                     out, re.M), out


@pytest.mark.parametrize("peer", ["examples/peer.py", "README.md"])
def test_python_peers_serve_the_c_host(tmp_path, c_host_program, peer):
    script = EXAMPLES / "peer.py"
    if peer == "README.md":
        script = tmp_path / "readme_peer.py"
        script.write_text(readme_peer())
    host = host_with_peer(tmp_path / "run", c_host_program, script)
    status, out = run([host, "5"], host.parent)
    assert status == 0, out
    expect_rounds(out, 5)
    if peer == "examples/peer.py":
        assert "peer: the host ended the exchange after 5 rounds" in out.splitlines(), out
        # Each side says what it does before it writes it.
        lines = out.splitlines()
        assert lines.index('peer: round 2: request "request 2", answering') < \
            lines.index('host: round 2 answered, sequence 5, result 4: "round 2 done"'), out


def test_the_c_host_notices_a_python_peer_that_ends(tmp_path, c_host_program):
    host = host_with_peer(tmp_path, c_host_program, EXAMPLES / "peer.py", "--die-after", "1")
    status, out = run([host, "3"], tmp_path, timeout=60)
    assert status != 0, out
    assert "peer: ending without answering round 2 (--die-after 1)" in out, out
    assert "host: round 2 answered" not in out, out


@pytest.mark.parametrize("peer", ["c", "python"])
def test_python_host_drives_a_peer(own_interpreter, c_peer_program, peer):
    bin_dir = own_interpreter.parent
    program = c_peer_program if peer == "c" else None
    status, out = run([own_interpreter, EXAMPLES / "host.py", "--rounds", "4", "--timeout", "30"]
                      + (["--peer", program] if program else []), bin_dir)
    assert status == 0, out
    lines = out.splitlines()
    assert lines[0].startswith("host: attached, control file %s; the peer "
                               % (bin_dir / "vek_ctrl.tmp")), out
    expect_rounds(out, 4)
    (bin_dir / "vek_ctrl.tmp").unlink()


def wait_for_line(process, wanted, seconds=30):
    """Reads the process's lines until one equals `wanted`; returns those read."""
    seen = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        seen.append(line.rstrip("\n"))
        if seen[-1] == wanted:
            return seen
    pytest.fail("no line %r; the process said %r" % (wanted, seen))


def test_a_request_left_by_an_earlier_run_is_not_answered(tmp_path, ctl, vekctl, show):
    """A peer started on a file whose last host asked round 5 ignores it and
    serves the new host, which starts at round 1."""
    vekctl("set", ctl, "shortText=REQ", "valueA=5", "textA=request 5")
    stale = show(ctl)["sequence"]
    peer = subprocess.Popen([sys.executable, str(EXAMPLES / "peer.py"), str(ctl),
                             "--timeout", "30"], env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        wait_for_line(peer, "peer: sequence %d: round 5 is no request of this host "
                            "(last answered: 0), ignored" % stale)
        assert show(ctl)["valueB"] == 0
        # A new host attaches (a record of zeros) and asks round 1, then 2.
        vekctl("init", ctl, "--owner", "4343")
        for n in (1, 2):
            rec = vek_ctrl.get(ctl)
            rec.shortText, rec.valueA, rec.textA = b"REQ", n, b"request %d" % n
            answer = ask(ctl, rec)
            assert (answer.valueB, answer.valueC, answer.textB) == (n, n * n, b"round %d done" % n)
        rec = vek_ctrl.get(ctl)
        rec.shortText = b"END"
        vek_ctrl.set(ctl, rec)
        assert peer.wait(30) == 0
    finally:
        if peer.poll() is None:
            peer.kill()
            peer.wait()
        peer.stdout.close()


def ask(path, rec, seconds=30):
    """Writes a request and returns the record that answers it."""
    vek_ctrl.set(path, rec)
    with vek_ctrl.Watch(path) as watch:
        seen = rec.sequence
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            watch.wait(seen, timeout=1)
            got = vek_ctrl.get(path)
            if got.valueB == rec.valueA:
                return got
            seen = got.sequence
    pytest.fail("no answer to round %d" % rec.valueA)


# third.py PEER-SCRIPT VEKCTL CONTROL-FILE: once the first request is in the
# file, another program (vekctl) writes the record; then the peer starts.
THIRD_WRITER_PEER = r"""
import runpy, subprocess, sys
import vek_ctrl
peer, vekctl, path = sys.argv[1:4]
with vek_ctrl.Watch(path) as watch:
    rec = vek_ctrl.get(path)
    while rec.shortText != b"REQ":
        if not watch.wait(rec.sequence, timeout=30):
            sys.exit("third.py: no request")
        vek_ctrl.get(path, rec)
subprocess.run([vekctl, "set", path, "textC=third writer"], check=True)
sys.argv = [peer, path]
runpy.run_path(peer, run_name="__main__")
"""


def test_python_host_waits_past_a_third_writer(own_interpreter, tmp_path, vekctl_path):
    bin_dir = own_interpreter.parent
    starter = tmp_path / "third.py"
    starter.write_text(THIRD_WRITER_PEER)
    wrapper = tmp_path / "peer"
    wrapper.write_text('#!/bin/sh\nexec "%s" "%s" "%s" "%s" "$1"\n'
                       % (sys.executable, starter, EXAMPLES / "peer.py", vekctl_path))
    wrapper.chmod(0o755)
    status, out = run([own_interpreter, EXAMPLES / "host.py", "--rounds", "2", "--timeout", "30",
                       "--peer", wrapper], bin_dir)
    assert status == 0, out
    assert re.search(r"^host: sequence \d+ is no answer to round 1: another writer, ignored$",
                     out, re.M), out
    expect_rounds(out, 2)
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
