"""Failures: each raises vek_ctrl.Error with the errno the library left and a
message that names it."""
import errno
import fcntl
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import vek_ctrl
from vek_ctrl import _native
from conftest import SOURCE, child_env

CALLS = {
    "get": lambda h: vek_ctrl.get(h),
    "set": lambda h: vek_ctrl.set(h, vek_ctrl.CtrlRecord()),
    "init_server": lambda h: vek_ctrl.init_server(h),
}


def short_file(d):
    path = d / "short"
    path.write_bytes(b"x" * 26)
    return path


# (case, the handle made in a fresh directory, {call: (errno, words in the message)})
CASES = [
    ("missing directory", lambda d: d / "no" / "vek_ctrl.tmp",
     dict.fromkeys(CALLS, (errno.ENOENT, "No such file or directory"))),
    ("empty handle", lambda d: "",
     dict.fromkeys(CALLS, (errno.ENOENT, "No such file or directory"))),
    ("null handle", lambda d: None,
     dict.fromkeys(CALLS, (errno.EINVAL, "a null handle"))),
    ("a directory", lambda d: d,
     dict.fromkeys(CALLS, (errno.EISDIR, "Is a directory"))),
    ("short file", short_file,
     {"get": (errno.ENODATA, "fewer than 1752 bytes"),
      "set": (errno.ENODATA, "fewer than 1752 bytes")}),
    ("NUL in the path", lambda d: os.path.join(d, "a\0b"),
     dict.fromkeys(CALLS, (errno.EINVAL, "NUL"))),
]


@pytest.mark.parametrize("case, make, expected", CASES, ids=[c[0] for c in CASES])
def test_failures_raise_error_with_the_librarys_errno(tmp_path, case, make, expected):
    for call, (code, words) in expected.items():
        handle = make(tmp_path)
        with pytest.raises(vek_ctrl.Error) as caught:
            CALLS[call](handle)
        e = caught.value
        assert isinstance(e, OSError)
        assert (e.errno, e.filename) == (code, handle), (call, str(e))
        assert "vek_ctrl.%s failed" % call in str(e) and words in e.strerror, (call, str(e))
    # Nothing was made on the way: no file at the part before a NUL, none
    # in a missing directory.
    assert sorted(os.listdir(tmp_path)) == (["short"] if case == "short file" else [])


def test_init_server_creates_nothing_and_get_creates_an_empty_file(tmp_path):
    path = tmp_path / "vek_ctrl.tmp"
    with pytest.raises(vek_ctrl.Error) as caught:
        vek_ctrl.init_server(path)
    assert caught.value.errno == errno.ENOENT and not path.exists()
    with pytest.raises(vek_ctrl.Error) as caught:
        vek_ctrl.get(path)
    assert caught.value.errno == errno.ENODATA and path.stat().st_size == 0


PERMISSION_CHILD = r"""
import errno, sys, vek_ctrl
for call in (lambda: vek_ctrl.get(sys.argv[1]), lambda: vek_ctrl.init_server(sys.argv[1]),
             lambda: vek_ctrl.set(sys.argv[1], vek_ctrl.CtrlRecord())):
    try:
        call()
    except vek_ctrl.Error as e:
        print(e.errno, e)
    else:
        print("no failure")
"""


def test_permission_denied_is_eacces():
    """The file belongs to another user and only it may use it: the child
    runs as `nobody` when the tests run as root, with its own copy of the
    package and the library in a directory it can read."""
    import pwd
    work = tempfile.mkdtemp(prefix="vek_perm_")
    try:
        os.chmod(work, 0o755)
        path = os.path.join(work, "vek_ctrl.tmp")
        with open(path, "wb") as f:
            f.write(bytes(vek_ctrl.RECORD_SIZE))
        env = child_env()
        run_as = None
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            shutil.copytree(os.path.dirname(vek_ctrl.__file__), os.path.join(work, "vek_ctrl"))
            shutil.copy(_library_file(), os.path.join(work, _native.LIBRARY))
            env.update(PYTHONPATH=work, LD_LIBRARY_PATH=work, HOME=work)

            def run_as():
                os.setgid(nobody.pw_gid)
                os.setgroups([])
                os.setuid(nobody.pw_uid)
        os.chmod(path, 0o600 if run_as else 0o000)
        done = subprocess.run([sys.executable, "-c", PERMISSION_CHILD, path], env=env,
                              preexec_fn=run_as, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == [
            "%d [Errno %d] vek_ctrl.%s failed: Permission denied: %r" % (errno.EACCES, errno.EACCES,
                                                                         call, path)
            for call in ("get", "init_server", "set")]
    finally:
        shutil.rmtree(work)


def _library_file():
    """The file of the loaded libvek_ctrl.so.1, as the dynamic linker found it."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            if line.rstrip().endswith("/" + _native.LIBRARY) or "/libvek_ctrl.so.1." in line:
                return line.split(None, 5)[5].strip()
    raise AssertionError("libvek_ctrl.so.1 is not mapped")


def test_a_record_locked_through_the_ten_attempts_is_eagain(ctl):
    """Another descriptor holds the record's lock for the whole retry (about
    nine seconds); other Python threads run meanwhile (the call releases the
    GIL)."""
    holder = os.open(ctl, os.O_RDWR)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.wait(0.05):
            ticks.append(1)
    try:
        fcntl.fcntl(holder, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 1752, 0))
        ticker = threading.Thread(target=tick)
        ticker.start()
        started = time.monotonic()
        with pytest.raises(vek_ctrl.Error) as caught:
            vek_ctrl.get(ctl)
        took = time.monotonic() - started
        stop.set()
        ticker.join()
    finally:
        os.close(holder)
    assert caught.value.errno == errno.EAGAIN
    assert "stayed locked through ten attempts" in str(caught.value)
    assert 5 < took < 120
    assert len(ticks) > 20
    vek_ctrl.get(ctl)                           # and the lock is gone with its holder


def failure_rows():
    """(errno name, Windows error) of each row of the library's failure table
    that leaves a value of its own, from src/record/ctrl_error.h."""
    text = (SOURCE / "src" / "record" / "ctrl_error.h").read_text()
    rows = re.findall(r"XX\((\w+), \d+, \"[^\"]*\", (\w+), (\w+), (\d+)\)", text)
    rows += re.findall(r"XX\((\w+), (E\w+), (\w+), (\d+)\)", text)
    return {name: (err, int(win)) for name, err, _, win in rows if err != "0"}


def test_the_reasons_are_the_librarys_table():
    rows = failure_rows()
    assert set(rows) == {"OWNER_ALIVE", "READ", "WRITE", "BAD_FILE", "LOCK", "NULL_ARGUMENT",
                         "PATH_TOO_LONG"}
    too_long = rows.pop("PATH_TOO_LONG")
    assert (getattr(errno, too_long[0]), too_long[1]) == (_native.LINUX_TOO_LONG,
                                                          _native.WINDOWS_TOO_LONG)
    linux = {getattr(errno, err): win for err, win in rows.values()}
    assert set(_native.LINUX_REASONS) == set(linux)
    for code, win in linux.items():
        assert _native.WINDOWS_REASONS[win] == _native.LINUX_REASONS[code]
    assert set(_native.WINDOWS_REASONS) == set(linux.values())
