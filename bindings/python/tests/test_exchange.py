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


# --- Who is there -------------------------------------------------------------
# The peer's id (tailValue bytes 0..3), the host a peer serves and follows, a
# peer that starts before its host: the rules of the guide's example protocol,
# for examples/peer.py and the README's peer, with this test as the host.

def peer_id(rec):
    return int.from_bytes(bytes(rec.tailValue[0:4]), "little")


def watching(pid):
    """Whether process `pid` has set up an inotify watch (its Watch is open)."""
    fds = pathlib.Path("/proc/%d/fdinfo" % pid)
    try:
        return any("inotify wd:" in f.read_text() for f in fds.iterdir())
    except OSError:
        return False


def until(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail("no %s within %d s" % (what, seconds))
        time.sleep(0.01)


def write(path, **fields):
    """A get, a change of the named fields and a set, as a host's write is."""
    rec = vek_ctrl.get(path)
    for name, value in fields.items():
        setattr(rec, name, value)
    vek_ctrl.set(path, rec)


def attach(path, owner):
    """What a host's attach writes: a record of zeros naming `owner`."""
    rec = vek_ctrl.get(path)
    fresh = vek_ctrl.CtrlRecord()
    fresh.ownerPid, fresh.starMark, fresh.sequence = owner, b"*" * 9, rec.sequence
    vek_ctrl.set(path, fresh)


def answered(path, round_no):
    until(lambda: vek_ctrl.get(path).valueB == round_no, "answer to round %d" % round_no)
    return vek_ctrl.get(path)


@pytest.mark.parametrize("case", ["before its host", "leftover END", "second peer", "host ends"])
@pytest.mark.parametrize("which", ["examples/peer.py", "README.md"])
def test_python_peers_know_who_is_there(tmp_path, vekctl, which, case):
    script = EXAMPLES / "peer.py"
    if which == "README.md":
        script = tmp_path / "readme_peer.py"
        script.write_text(readme_peer())
    ctl = tmp_path / "vek_ctrl.tmp"
    host, sleeper = os.getpid(), None
    if case == "host ends":
        sleeper = subprocess.Popen(["sleep", "120"])
        host = sleeper.pid
    if case == "leftover END":
        # An earlier host (ended) and a process that runs (pid 1) as its
        # peer's id left END after round 3.
        ended = subprocess.Popen(["true"])
        ended.wait()
        vekctl("init", ctl, "--owner", str(ended.pid))
        vekctl("set", ctl, "shortText=END", "valueA=3", "valueB=3", "valueC=9",
               "tailValue=01000000")
    elif case != "before its host":
        vekctl("init", ctl, "--owner", str(host))
    peer = subprocess.Popen([sys.executable, str(script), str(ctl)], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        until(lambda: watching(peer.pid) or peer.poll() is not None, "watch")
        assert peer.poll() is None, peer.communicate()[0]
        if case == "before its host":
            assert not ctl.exists()              # the peer creates nothing
            vekctl("init", ctl, "--owner", str(host))
        if case == "leftover END":
            attach(ctl, host)                    # the next host
        write(ctl, shortText=b"REQ", valueA=1)
        rec = answered(ctl, 1)
        assert (rec.valueC, peer_id(rec)) == (1, peer.pid)
        if case == "second peer":
            started = time.monotonic()
            second = subprocess.run([sys.executable, str(script), str(ctl)], env=child_env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    timeout=60)
            assert second.returncode == 8, second.stdout
            assert "another peer (pid %d) already serves host %d" % (peer.pid, host) \
                in second.stdout, second.stdout
            assert time.monotonic() - started < 5
            assert peer_id(vek_ctrl.get(ctl)) == peer.pid
        if case == "host ends":
            started = time.monotonic()
            sleeper.kill()
            sleeper.wait()
            out = peer.communicate(timeout=30)[0]
            assert peer.returncode == 6, out
            assert "host %d ended without" % host in out, out
            assert time.monotonic() - started < 5
            return
        write(ctl, shortText=b"REQ", valueA=2)
        assert peer_id(answered(ctl, 2)) == peer.pid
        write(ctl, shortText=b"END")
        out = peer.communicate(timeout=30)[0]
        assert peer.returncode == 0, out
    finally:
        for p in (peer, sleeper):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        peer.stdout.close()


@pytest.mark.parametrize("peer", ["c", "python"])
def test_python_host_gives_up_at_once_when_its_peer_is_killed(own_interpreter, c_peer_program,
                                                              peer):
    """The host follows the peer its answers name: killed in the middle of
    the exchange, it ends the host well before the host's timeout."""
    bin_dir = own_interpreter.parent
    ctl = bin_dir / "vek_ctrl.tmp"
    host = subprocess.Popen([str(own_interpreter), str(EXAMPLES / "host.py"), "--rounds", "46340",
                             "--timeout", "30"]
                            + (["--peer", c_peer_program] if peer == "c" else []),
                            cwd=bin_dir, env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        until(lambda: ctl.exists() and ctl.stat().st_size == vek_ctrl.RECORD_SIZE
              and vek_ctrl.get(ctl).valueB >= 5, "fifth answer")
        killed = peer_id(vek_ctrl.get(ctl))
        assert killed != 0
        started = time.monotonic()
        os.kill(killed, 9)
        out = host.communicate(timeout=60)[0]
        took = time.monotonic() - started
        assert host.returncode == 5, out[-2000:]
        assert re.search(r"^host: the peer (\(pid %d\) )?ended.* without answering round \d+$"
                         % killed, out, re.M), out[-2000:]
        assert took < 5, took
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        host.stdout.close()
        ctl.unlink()
