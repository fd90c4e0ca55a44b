"""Watch: sleep until the other side has written the control record; who is
there; and the record read without a lock, for observers."""
from __future__ import annotations

import ctypes
import enum
import errno
import math
import operator
import threading
import time
from types import TracebackType
from typing import Any, Callable, List, Optional, Type

from . import _native
from ._native import WINDOWS
from ._record import CtrlRecord, RECORD_SIZE

_wlib: Any
_load_problem: Optional[str]
try:
    _wlib = _native.load(_native.WATCH_LIBRARY)
    _load_problem = None
except OSError as exc:
    _wlib = None
    _load_problem = str(exc)

#: True when the watch library was found (Watch can be opened).
WATCH_AVAILABLE = _wlib is not None

if _wlib is not None:
    _wlib.VekCtrlWatchOpen.argtypes = [ctypes.c_char_p]
    _wlib.VekCtrlWatchOpen.restype = ctypes.c_void_p
    _wlib.VekCtrlWatchWait.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int]
    _wlib.VekCtrlWatchWait.restype = ctypes.c_int
    _wlib.VekCtrlWatchCancel.argtypes = [ctypes.c_void_p]
    _wlib.VekCtrlWatchCancel.restype = None
    _wlib.VekCtrlWatchClose.argtypes = [ctypes.c_void_p]
    _wlib.VekCtrlWatchClose.restype = None


def _declare(name: str, argtypes: List[Any], restype: Any) -> bool:
    """Declares a function added in 1.0.1; False when the library loaded is
    older and lacks it (the functions that need it then say so)."""
    function = getattr(_wlib, name, None) if _wlib is not None else None
    if function is None:
        return False
    function.argtypes = argtypes
    function.restype = restype
    return True


_ADDED = {
    "VekCtrlWatchOpenEx": _declare("VekCtrlWatchOpenEx", [ctypes.c_char_p, ctypes.c_uint],
                                   ctypes.c_void_p),
    "VekCtrlWatchNotifies": _declare("VekCtrlWatchNotifies", [ctypes.c_void_p], ctypes.c_int),
    "VekCtrlWatchProcessRuns": _declare("VekCtrlWatchProcessRuns", [ctypes.c_uint32],
                                        ctypes.c_int),
    "VekCtrlWatchTrackProcess": _declare("VekCtrlWatchTrackProcess",
                                         [ctypes.c_void_p, ctypes.c_uint32], ctypes.c_int),
    "VekCtrlWatchWaitOrEnd": _declare("VekCtrlWatchWaitOrEnd",
                                      [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int],
                                      ctypes.c_int),
    "VekCtrlWatchRead": _declare("VekCtrlWatchRead",
                                 [ctypes.c_char_p, ctypes.POINTER(CtrlRecord), ctypes.c_int],
                                 ctypes.c_int),
}

#: VekCtrlWatchOpenEx's flag, as Watch(handle, may_be_missing=True) passes it:
#: the file need not exist yet (its directory must).
MAY_BE_MISSING = 0x1

if WINDOWS:
    _CANCELLED, _GONE, _INVALID, _MISSING_LIBRARY = 1223, 2, 87, 126
    # ERROR_TIMEOUT, ERROR_HANDLE_EOF, ERROR_INVALID_PARAMETER (a process that does not run)
    _TIMED_OUT, _SHORT, _NOT_RUNNING = 1460, 38, 87
else:
    _CANCELLED, _GONE, _INVALID, _MISSING_LIBRARY = (errno.ECANCELED, errno.ENOENT,
                                                      errno.EINVAL, errno.ENOENT)
    _TIMED_OUT, _SHORT, _NOT_RUNNING = errno.ETIMEDOUT, errno.ENODATA, errno.ESRCH
_OPEN_REASONS = {_INVALID: "a null handle, unknown flags, or no regular file at the path"}
_WAIT_REASONS = {
    _CANCELLED: "cancelled (by cancel() or close())",
    _GONE: "the control file was removed or replaced by another file",
}

# The longest single wait in the library; a longer one goes in slices.  A
# slice also ends at this interval for Python's own sake: signal handlers
# (Ctrl-C's KeyboardInterrupt among them) run only between two calls.
_SLICE_MS = 250


def _require(name: str, what: str, handle: Any = None) -> None:
    """Raises Error when the watch library, or its function `name`, is missing."""
    if _wlib is None:
        raise _native.failure(what, _MISSING_LIBRARY, handle, {
            _MISSING_LIBRARY: "the watch library %s could not be loaded (%s)"
            % (_native.WATCH_LIBRARY, _load_problem)})
    if not _ADDED.get(name, True):
        raise _native.failure(what, _MISSING_LIBRARY, handle, {
            _MISSING_LIBRARY: "the watch library %s is older than this package (no %s)"
            % (_native.WATCH_LIBRARY, name)})


def _deadline_of(timeout: Optional[float]) -> Optional[float]:
    if timeout is None:
        return None
    seconds = float(timeout)
    if not seconds >= 0 or math.isinf(seconds):
        raise ValueError("timeout must be None or a finite number of seconds >= 0")
    return time.monotonic() + seconds


def _slice_ms(deadline: Optional[float]) -> int:
    if deadline is None:
        return _SLICE_MS
    return min(_SLICE_MS, max(0, math.ceil((deadline - time.monotonic()) * 1000)))


def _pid_arg(pid: object, what: str) -> int:
    number = operator.index(pid)  # type: ignore[arg-type]
    if not 0 <= number < 2**32:
        raise ValueError("%s: process id %d is out of range (0 to 4294967295)" % (what, number))
    return number


class WaitResult(enum.IntEnum):
    """What Watch.wait_or_end saw: the values of VekCtrlWatchWaitOrEnd."""
    TIMED_OUT = 0
    CHANGED = 1
    ENDED = 2


#: Watch.wait_or_end's result once the followed process has ended.
ENDED = WaitResult.ENDED


def process_runs(pid: int) -> bool:
    """Whether process `pid` runs, by the rule attach uses for the recorded
    owner: a process that has ended but is not yet reaped does not; another
    user's process, which the caller may not query, does.  False for 0."""
    _require("VekCtrlWatchProcessRuns", "vek_ctrl.process_runs")
    return bool(_wlib.VekCtrlWatchProcessRuns(_pid_arg(pid, "vek_ctrl.process_runs")) == 1)


def read_record(handle: Any, record: Optional[CtrlRecord] = None,
                timeout: Optional[float] = None, partial: bool = False) -> CtrlRecord:
    """Reads the record at `handle` without taking its lock, for observers
    (a monitor, a tool): it never makes a transfer of host or peer wait, and
    never returns half a write.  It waits for a transfer under way instead:
    timeout None as long as transfers keep the record locked, else at most
    that many seconds (0: not at all), then Error with ETIMEDOUT /
    ERROR_TIMEOUT.

    Returns `record` filled, or a new CtrlRecord.  The process's sequence
    number is not taken over (a set after it goes on from the process's own).
    A file holding fewer than 1752 bytes raises Error with ENODATA /
    ERROR_HANDLE_EOF, as get does, unless `partial`: then its bytes are
    returned with zeros after them.  A missing file raises ENOENT /
    ERROR_FILE_NOT_FOUND and is not created; what is no regular file EINVAL /
    ERROR_INVALID_PARAMETER.  On failure `record` is left as it was.
    """
    what = "vek_ctrl.read_record"
    if record is not None and not isinstance(record, CtrlRecord):
        raise TypeError("%s: the record must be a vek_ctrl.CtrlRecord, not %s"
                        % (what, type(record).__name__))
    _require("VekCtrlWatchRead", what, handle)
    path = _native.encode_handle(handle, what)
    deadline = _deadline_of(timeout)
    read = CtrlRecord()
    while True:
        count = _wlib.VekCtrlWatchRead(path, read, _slice_ms(deadline))
        if count >= 0:
            break
        code = _native.last_error()
        if code != _TIMED_OUT or (deadline is not None and time.monotonic() >= deadline):
            raise _native.failure(what, code, handle, {
                _TIMED_OUT: "the record stayed locked by a transfer",
                _INVALID: "a null handle, or no regular file at the path"})
    if count < RECORD_SIZE and not partial:
        raise _native.failure(what, _SHORT, handle, {
            _SHORT: "the file holds %d bytes, fewer than 1752" % count})
    if record is None:
        return read
    ctypes.memmove(ctypes.addressof(record), ctypes.addressof(read), RECORD_SIZE)
    return record


class Watch:
    """A watch on one control file: wait() sleeps until someone has written.

        with vek_ctrl.Watch(path) as w:
            vek_ctrl.set(path, rec)                  # rec.sequence is stamped
            if w.wait(rec.sequence, timeout=5.0):    # True: someone wrote
                vek_ctrl.get(path, rec)

    The file must exist; the watch only reads it (never creates, locks or
    writes it).  Pass the sequence of your own last get or set, so that your
    own writes never wake you.  A change only says that someone wrote: the
    record itself says who and what.

    One thread waits at a time.  cancel() and close() may be called from any
    thread (or a signal handler) while it does: the wait then raises Error
    with ECANCELED / ERROR_CANCELLED.

    may_be_missing=True accepts a path whose directory exists but which names
    no file yet (a peer started before its host): wait() then returns True
    once a file with a whole record is there, and follows that file.
    track_process(pid) makes wait_or_end() also return ENDED once that
    process has ended.
    """

    def __init__(self, handle: Any, may_be_missing: bool = False) -> None:
        self._ptr: Optional[int] = None
        # Re-entrant: a signal handler that cancels or closes runs in the
        # main thread, perhaps while that thread is inside wait's own locks.
        self._lock = threading.RLock()
        self._waiting = False
        self._close_pending: Optional[int] = None
        if _wlib is None:
            raise _native.failure("vek_ctrl.Watch", _MISSING_LIBRARY, handle, {
                _MISSING_LIBRARY: "the watch library %s could not be loaded (%s)"
                % (_native.WATCH_LIBRARY, _load_problem)})
        self._handle = handle
        path = _native.encode_handle(handle, "vek_ctrl.Watch")
        if may_be_missing:
            _require("VekCtrlWatchOpenEx", "vek_ctrl.Watch", handle)
            ptr = _wlib.VekCtrlWatchOpenEx(path, MAY_BE_MISSING)
        else:
            ptr = _wlib.VekCtrlWatchOpen(path)
        if not ptr:
            raise _native.failure("vek_ctrl.Watch", _native.last_error(), handle,
                                  _OPEN_REASONS)
        self._ptr = ptr

    def wait(self, seen_sequence: int, timeout: Optional[float] = None) -> bool:
        """Waits until the record's sequence differs from `seen_sequence` and
        no transfer holds its lock.

        timeout: None waits without limit; otherwise seconds (a float, 0 looks
        once).  Returns True when the record has changed (a get right after
        goes through at once), False when the time ran out first.  Raises
        Error on failure: ECANCELED / ERROR_CANCELLED after cancel() or
        close(), ENOENT / ERROR_FILE_NOT_FOUND when the file was removed or
        replaced (open a new Watch to follow the new file).
        """
        return self._wait("vek_ctrl.Watch.wait", _wlib.VekCtrlWatchWait if _wlib else None,
                          seen_sequence, timeout) == WaitResult.CHANGED

    def wait_or_end(self, seen_sequence: int,
                    timeout: Optional[float] = None) -> WaitResult:
        """wait(), and ENDED once the process of track_process() has ended.

        Returns WaitResult.CHANGED, TIMED_OUT or ENDED (an IntEnum: compare
        with the members, as TIMED_OUT alone is false).  A change that is
        there too wins, so the last record is read before the end is learnt;
        once seen, the end is kept: every later call returns ENDED (or
        CHANGED) at once, until track_process() follows another process.
        """
        _require("VekCtrlWatchWaitOrEnd", "vek_ctrl.Watch.wait_or_end", self._handle)
        return self._wait("vek_ctrl.Watch.wait_or_end", _wlib.VekCtrlWatchWaitOrEnd,
                          seen_sequence, timeout)

    def _wait(self, what: str, call: Optional[Callable[[int, int, int], int]],
              seen_sequence: int, timeout: Optional[float]) -> WaitResult:
        seen = operator.index(seen_sequence)
        if not -2**31 <= seen < 2**31:
            raise ValueError("seen_sequence %d is no 32-bit sequence number" % seen)
        deadline = _deadline_of(timeout)
        with self._lock:
            if self._waiting:
                raise _busy(what, self._handle)
            # From here on close() leaves the freeing to this wait.
            self._waiting = True
        try:
            with self._lock:
                ptr = self._ptr
            if ptr is None or call is None:
                raise _closed(what, self._handle)
            while True:
                result = call(ptr, seen, _slice_ms(deadline))
                if result in (WaitResult.CHANGED, WaitResult.ENDED):
                    return WaitResult(result)
                if result != 0:
                    raise _native.failure(what, _native.last_error(), self._handle,
                                          _WAIT_REASONS)
                if deadline is not None and time.monotonic() >= deadline:
                    return WaitResult.TIMED_OUT
        finally:
            with self._lock:
                self._waiting = False
                if self._close_pending is not None:
                    _wlib.VekCtrlWatchClose(self._close_pending)
                    self._close_pending = None

    def track_process(self, pid: int) -> None:
        """Makes wait_or_end() also return ENDED once process `pid` has
        ended.  The watch holds the process itself (a pidfd, a process
        handle), so a later process given the same id is not taken for it.
        0 stops following.  Raises Error with ESRCH / ERROR_INVALID_PARAMETER
        when the process does not run (then none is followed).  Not while a
        wait is in progress (EBUSY / ERROR_BUSY).
        """
        what = "vek_ctrl.Watch.track_process"
        number = _pid_arg(pid, what)
        _require("VekCtrlWatchTrackProcess", what, self._handle)
        with self._lock:
            if self._waiting:
                raise _busy(what, self._handle)
            if self._ptr is None:
                raise _closed(what, self._handle)
            if _wlib.VekCtrlWatchTrackProcess(self._ptr, number) != 0:
                raise _native.failure(what, _native.last_error(), self._handle, {
                    _NOT_RUNNING: "process %d does not run" % number})

    @property
    def notifies(self) -> bool:
        """True when the system notifies the watch of changes (it sleeps
        until told, looking once a second besides); False when it looks at
        the file every 10 ms instead (Linux: the user's inotify limits
        reached, a file system without inotify)."""
        _require("VekCtrlWatchNotifies", "vek_ctrl.Watch.notifies", self._handle)
        with self._lock:
            if self._ptr is None:
                raise _closed("vek_ctrl.Watch.notifies", self._handle)
            return bool(_wlib.VekCtrlWatchNotifies(self._ptr) == 1)

    def cancel(self) -> None:
        """Makes the wait in progress -- or, when none is, the next one --
        raise Error with ECANCELED / ERROR_CANCELLED.  Ignored once closed."""
        with self._lock:
            if self._ptr is not None:
                _wlib.VekCtrlWatchCancel(self._ptr)

    def close(self) -> None:
        """Frees the watch.  A wait in progress ends as by cancel(), and the
        watch is freed when it has.  Closing twice is allowed."""
        with self._lock:
            ptr, self._ptr = self._ptr, None
            if ptr is None:
                return
            if self._waiting:
                _wlib.VekCtrlWatchCancel(ptr)
                self._close_pending = ptr
            else:
                _wlib.VekCtrlWatchClose(ptr)

    @property
    def closed(self) -> bool:
        return self._ptr is None

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]],
                 value: Optional[BaseException], traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        # Only when nothing refers to it any more, so no wait is in progress.
        if getattr(self, "_ptr", None) is not None and _wlib is not None:
            _wlib.VekCtrlWatchClose(self._ptr)
            self._ptr = None


def _closed(what: str, handle: Any) -> Exception:
    code = 6 if WINDOWS else errno.EBADF
    return _native.failure(what, code, handle, {code: "the watch is closed"})


def _busy(what: str, handle: Any) -> Exception:
    code = 170 if WINDOWS else errno.EBUSY
    return _native.failure(what, code, handle, {code: "another thread waits on this watch"})
