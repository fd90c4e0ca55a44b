"""read_record: the record read without a lock, for observers."""
import errno
import os
import subprocess
import sys
import threading
import time

import pytest

import vek_ctrl

pytestmark = pytest.mark.usefixtures("watch_available")


def numbered(n):
    """A record whose every text and byte field tells which write made it."""
    rec = vek_ctrl.CtrlRecord()
    rec.valueA, rec.valueB, rec.valueC = n, -n, n * 3
    rec.textA = rec.textB = rec.textC = (b"%d " % n) * 20
    rec.freeArea[:] = [n % 256] * 939
    return rec


def is_numbered(rec):
    n = rec.valueA
    return (rec.valueB, rec.valueC) == (-n, n * 3) and rec.textA == rec.textB == rec.textC == \
        (b"%d " % n) * 20 and bytes(rec.freeArea) == bytes([n % 256]) * 939


def test_a_read_is_the_record_and_takes_nothing_over(ctl, vekctl):
    own = vek_ctrl.get(ctl).sequence              # this process's number: 1
    vekctl("set", ctl, "valueB=7")
    vekctl("set", ctl, "textC=read me")
    rec = vek_ctrl.read_record(ctl, timeout=0)
    assert bytes(rec) == open(ctl, "rb").read()
    assert (rec.valueB, rec.textC, rec.sequence) == (7, b"read me", own + 2)
    into = vek_ctrl.CtrlRecord()
    assert vek_ctrl.read_record(os.fsencode(ctl), into) is into and bytes(into) == bytes(rec)
    # The next set goes on from this process's own number, not the file's.
    vek_ctrl.set(ctl, rec)
    assert rec.sequence == own + 1


def test_a_file_that_is_not_one_record(tmp_path):
    path = tmp_path / "short.tmp"
    path.write_bytes(b"\x05" * 100)
    with pytest.raises(vek_ctrl.Error) as caught:
        vek_ctrl.read_record(path)
    assert caught.value.errno == errno.ENODATA and "100 bytes" in str(caught.value)
    rec = vek_ctrl.read_record(path, partial=True)
    assert bytes(rec) == b"\x05" * 100 + bytes(1652)
    path.write_bytes(bytes(range(256)) * 10)     # longer than a record: its first 1752 bytes
    assert bytes(vek_ctrl.read_record(path)) == (bytes(range(256)) * 10)[:1752]


def test_read_failures_leave_the_record_and_create_nothing(tmp_path):
    rec = numbered(3)
    cases = [(tmp_path / "missing", errno.ENOENT), (tmp_path, errno.EINVAL),
             (None, errno.EINVAL)]
    for path, code in cases:
        with pytest.raises(vek_ctrl.Error) as caught:
            vek_ctrl.read_record(path, rec, timeout=1)
        assert caught.value.errno == code, path
        assert is_numbered(rec) and rec.valueA == 3
    assert not (tmp_path / "missing").exists()
    with pytest.raises(TypeError):
        vek_ctrl.read_record(tmp_path / "x", bytearray(1752))
    for timeout in (-1, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            vek_ctrl.read_record(tmp_path / "x", timeout=timeout)


# Holds the record's lock (a classic one, as lockf takes it) in a process of
# its own until its standard input ends.
HOLD_CHILD = r"""
import fcntl, sys
with open(sys.argv[1], "r+b") as f:
    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1752, 0)
    print("held", flush=True)
    sys.stdin.read()
"""


def test_a_held_lock_is_waited_for_and_times_out(ctl):
    """A lock held by another process: the read sees a transfer under way,
    gives up after the time given, or waits for the holder when given no
    limit."""
    holder = subprocess.Popen([sys.executable, "-c", HOLD_CHILD, str(ctl)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        for timeout in (0, 0.1):
            started = time.monotonic()
            with pytest.raises(vek_ctrl.Error) as caught:
                vek_ctrl.read_record(ctl, timeout=timeout)
            assert caught.value.errno == errno.ETIMEDOUT and "locked" in str(caught.value)
            assert timeout * 0.5 <= time.monotonic() - started < 10
        release = threading.Timer(0.5, holder.stdin.close)
        release.start()
        started = time.monotonic()
        try:
            rec = vek_ctrl.read_record(ctl)
        finally:
            release.join()
        assert 0.4 <= time.monotonic() - started < 30
        assert rec.ownerPid == 4242
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait()


def test_beside_a_writer_every_read_is_whole_and_no_set_pauses(ctl):
    """Another thread sets numbered records back to back while this one
    reads: no read is torn, and no set meets a lock (a set that met one would
    pause for a second)."""
    stop = threading.Event()
    slowest = []

    def write():
        longest, n = 0.0, 0
        while not stop.is_set():
            n += 1
            rec = numbered(n)
            started = time.monotonic()
            vek_ctrl.set(ctl, rec)
            longest = max(longest, time.monotonic() - started)
        slowest.append(longest)
    writer = threading.Thread(target=write)
    writer.start()
    try:
        torn, seen = 0, set()
        until = time.monotonic() + 2
        while time.monotonic() < until or len(seen) < 3:
            rec = vek_ctrl.read_record(ctl, timeout=30)
            seen.add(rec.valueA)
            if rec.valueA and not is_numbered(rec):
                torn += 1
    finally:
        stop.set()
        writer.join()
    assert torn == 0
    assert len(seen) >= 3
    assert slowest[0] < 0.5
