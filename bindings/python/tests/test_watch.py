"""Watch: sleeping until the other side has written, and ending a wait."""
import errno
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vek_ctrl
from conftest import child_env

pytestmark = pytest.mark.usefixtures("watch_available")


def later(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.start()
    return timer


def once_waiting(w, action):
    """Runs `action` in a thread once a wait on `w` is in progress."""
    def run():
        deadline = time.monotonic() + 30
        while not w._waiting and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)
        action()
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_wait_times_out_and_wakes_on_another_writer(ctl, vekctl):
    seen = vek_ctrl.get(ctl).sequence
    with vek_ctrl.Watch(ctl) as w:
        assert w.wait(seen, timeout=0) is False
        started = time.monotonic()
        assert w.wait(seen, timeout=0.3) is False
        assert 0.25 <= time.monotonic() - started < 30
        assert w.wait(seen - 1, timeout=0) is True        # it differs already
        timer = later(0.3, lambda: vekctl("set", ctl, "textC=from vekctl"))
        started = time.monotonic()
        try:
            assert w.wait(seen, timeout=60) is True
        finally:
            timer.join()
        assert 0.25 <= time.monotonic() - started < 60
    rec = vek_ctrl.get(ctl)
    assert (rec.sequence, rec.textC) == (seen + 1, b"from vekctl")


def test_own_writes_do_not_wake(ctl):
    rec = vek_ctrl.get(ctl)
    with vek_ctrl.Watch(ctl) as w:
        vek_ctrl.set(ctl, rec)
        assert w.wait(rec.sequence, timeout=0.3) is False


@pytest.mark.parametrize("end", ["cancel", "close"])
def test_cancel_or_close_from_another_thread_ends_the_wait(ctl, end):
    seen = vek_ctrl.get(ctl).sequence
    w = vek_ctrl.Watch(ctl)
    timer = once_waiting(w, getattr(w, end))
    started = time.monotonic()
    with pytest.raises(vek_ctrl.Error) as caught:
        w.wait(seen)
    timer.join()
    assert time.monotonic() - started < 30
    assert caught.value.errno == errno.ECANCELED and "cancelled" in str(caught.value)
    assert w.closed == (end == "close")
    if end == "cancel":                   # a cancelled watch goes on working
        assert w.wait(seen, timeout=0) is False
    w.close()
    w.close()
    with pytest.raises(vek_ctrl.Error) as caught:
        w.wait(seen, timeout=0)
    assert caught.value.errno == errno.EBADF and "closed" in str(caught.value)
    w.cancel()                            # ignored once closed


def test_one_thread_waits_at_a_time(ctl):
    seen = vek_ctrl.get(ctl).sequence
    with vek_ctrl.Watch(ctl) as w:
        first = []

        def wait():
            try:
                first.append(w.wait(seen, timeout=60))
            except vek_ctrl.Error as e:
                first.append(e.errno)
        waiter = threading.Thread(target=wait)
        waiter.start()
        deadline = time.monotonic() + 30
        while not w._waiting and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(vek_ctrl.Error) as caught:
            w.wait(seen, timeout=0)
        w.cancel()
        waiter.join()
    assert caught.value.errno == errno.EBUSY and "another thread waits" in str(caught.value)
    assert first == [errno.ECANCELED]


def test_watch_failures(tmp_path, ctl):
    with pytest.raises(vek_ctrl.Error) as caught:
        vek_ctrl.Watch(tmp_path / "missing")
    assert caught.value.errno == errno.ENOENT and not (tmp_path / "missing").exists()
    seen = vek_ctrl.get(ctl).sequence
    with vek_ctrl.Watch(ctl) as w:
        replacement = tmp_path / "new"
        replacement.write_bytes(open(ctl, "rb").read())
        os.replace(replacement, ctl)
        with pytest.raises(vek_ctrl.Error) as caught:
            w.wait(seen, timeout=10)
        assert caught.value.errno == errno.ENOENT
        assert "removed or replaced" in str(caught.value)
        for seq, timeout in ((2**31, None), (0, -1), (0, float("nan")), (0, float("inf"))):
            with pytest.raises(ValueError):
                w.wait(seq, timeout)


# Python leaves SIGINT ignored when it was ignored at its start (a child of a
# background job): the child takes Python's own handler back, as an
# interactive program has it.
CTRL_C_CHILD = r"""
import signal, sys, vek_ctrl
signal.signal(signal.SIGINT, signal.default_int_handler)
w = vek_ctrl.Watch(sys.argv[1])
print("waiting", flush=True)
w.wait(vek_ctrl.get(sys.argv[1]).sequence)
"""


def test_ctrl_c_interrupts_a_wait_without_limit(ctl):
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, str(ctl)], env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode in (-signal.SIGINT, 130) and "KeyboardInterrupt" in err, err


def test_a_signal_handler_may_close_the_watch_it_waits_on(ctl):
    """The handler runs in the waiting thread itself, between two slices of
    the wait: the wait ends and the watch is freed once it has."""
    seen = vek_ctrl.get(ctl).sequence
    w = vek_ctrl.Watch(ctl)
    previous = signal.signal(signal.SIGALRM, lambda *_: w.close())
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(vek_ctrl.Error) as caught:
            w.wait(seen, timeout=30)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert caught.value.errno == errno.ECANCELED and w.closed
    assert w._close_pending is None


def test_a_watch_on_a_file_that_may_be_missing(tmp_path, vekctl):
    later = tmp_path / "later.tmp"
    with pytest.raises(vek_ctrl.Error) as caught:
        vek_ctrl.Watch(later)
    assert caught.value.errno == errno.ENOENT
    with pytest.raises(vek_ctrl.Error) as caught:
        vek_ctrl.Watch(tmp_path / "no directory" / "later.tmp", may_be_missing=True)
    assert caught.value.errno == errno.ENOENT
    with vek_ctrl.Watch(later, may_be_missing=True) as w:
        assert w.wait(0, timeout=0) is False
        assert not later.exists()                 # the watch creates nothing
        timer = threading.Timer(0.3, lambda: vekctl("init", later, "--owner", "4242"))
        timer.start()
        try:
            assert w.wait(0, timeout=60) is True
        finally:
            timer.join()
    assert vek_ctrl.read_record(later).ownerPid == 4242


def test_the_watch_says_whether_it_is_notified(ctl):
    w = vek_ctrl.Watch(ctl)
    assert w.notifies is True                     # inotify, on the file systems of the tests
    w.close()
    with pytest.raises(vek_ctrl.Error) as caught:
        w.notifies
    assert caught.value.errno == errno.EBADF


def test_process_runs_by_the_owner_rule():
    assert vek_ctrl.process_runs(os.getpid()) is True
    assert vek_ctrl.process_runs(0) is False
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    try:
        deadline = time.monotonic() + 30          # ended, not yet reaped: a zombie
        while vek_ctrl.process_runs(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert vek_ctrl.process_runs(pid) is False
    finally:
        os.waitpid(pid, 0)
    for pid in (-1, 2**32):
        with pytest.raises(ValueError):
            vek_ctrl.process_runs(pid)


def test_wait_or_end_tells_a_change_then_the_followed_process_ending(ctl, vekctl):
    seen = vek_ctrl.get(ctl).sequence
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                             stdin=subprocess.PIPE)
    with vek_ctrl.Watch(ctl) as w:
        try:
            w.track_process(child.pid)
            assert w.wait_or_end(seen, timeout=0) is vek_ctrl.WaitResult.TIMED_OUT
            vekctl("set", ctl, "valueA=1")
            child.stdin.close()                   # the child ends
            child.wait(timeout=30)
            # The change is there too, and wins; then the end, and it stays.
            assert w.wait_or_end(seen, timeout=30) is vek_ctrl.WaitResult.CHANGED
            assert w.wait_or_end(seen + 1, timeout=30) is vek_ctrl.ENDED
            assert w.wait_or_end(seen + 1, timeout=0) is vek_ctrl.ENDED
            assert w.wait(seen + 1, timeout=0) is False    # wait() never tells an end
            w.track_process(0)                    # followed no more
            assert w.wait_or_end(seen + 1, timeout=0) is vek_ctrl.WaitResult.TIMED_OUT
            with pytest.raises(vek_ctrl.Error) as caught:
                w.track_process(child.pid)        # reaped: no such process
            assert caught.value.errno == errno.ESRCH and "does not run" in str(caught.value)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()


def test_track_process_is_refused_while_a_wait_is_in_progress(ctl):
    seen = vek_ctrl.get(ctl).sequence
    with vek_ctrl.Watch(ctl) as w:
        outcome = []

        def track():
            try:
                w.track_process(os.getpid())
                outcome.append("tracked")
            except vek_ctrl.Error as e:
                outcome.append(e.errno)
            w.cancel()
        thread = once_waiting(w, track)
        with pytest.raises(vek_ctrl.Error):
            w.wait_or_end(seen, timeout=60)
        thread.join()
    assert outcome == [errno.EBUSY]
