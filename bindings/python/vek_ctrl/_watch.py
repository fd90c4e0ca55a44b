"""Watch: sleep until the other side has written the control record."""
from __future__ import annotations

import ctypes
import errno
import math
import operator
import threading
import time
from types import TracebackType
from typing import Any, Optional, Type

from . import _native
from ._native import WINDOWS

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
    _wlib.VekCtrlWatchOpenEx.argtypes = [ctypes.c_char_p, ctypes.c_uint]
    _wlib.VekCtrlWatchOpenEx.restype = ctypes.c_void_p
    _wlib.VekCtrlWatchProcessRuns.argtypes = [ctypes.c_uint32]
    _wlib.VekCtrlWatchProcessRuns.restype = ctypes.c_int
    _wlib.VekCtrlWatchTrackProcess.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    _wlib.VekCtrlWatchTrackProcess.restype = ctypes.c_int
    _wlib.VekCtrlWatchWaitOrEnd.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int]
    _wlib.VekCtrlWatchWaitOrEnd.restype = ctypes.c_int

#: Watch(handle, may_be_missing=True): the file need not exist yet.
MAY_BE_MISSING = 0x1
#: Watch.wait_or_end's result once the followed process has ended.
ENDED = 2

if WINDOWS:
    _NO_PROCESS = 87
    _CANCELLED, _GONE, _INVALID, _MISSING_LIBRARY = 1223, 2, 87, 126
else:
    _NO_PROCESS = errno.ESRCH
    _CANCELLED, _GONE, _INVALID, _MISSING_LIBRARY = (errno.ECANCELED, errno.ENOENT,
                                                      errno.EINVAL, errno.ENOENT)
_OPEN_REASONS = {_INVALID: "a null handle"}
_WAIT_REASONS = {
    _CANCELLED: "cancelled (by cancel() or close())",
    _GONE: "the control file was removed or replaced by another file",
}

# The longest single wait in the library; a longer one goes in slices.  A
# slice also ends at this interval for Python's own sake: signal handlers
# (Ctrl-C's KeyboardInterrupt among them) run only between two calls.
_SLICE_MS = 250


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
        ptr = (_wlib.VekCtrlWatchOpenEx(path, MAY_BE_MISSING) if may_be_missing
               else _wlib.VekCtrlWatchOpen(path))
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
        return self._wait(seen_sequence, timeout, False) == 1

    def wait_or_end(self, seen_sequence: int, timeout: Optional[float] = None) -> int:
        """wait(), and the end of the process that track_process() named:
        1 when the record has changed, 0 when the time ran out, ENDED (2)
        once that process has ended (a change that is there too comes
        first, as 1).  Without a followed process it is wait() as 1 / 0."""
        return self._wait(seen_sequence, timeout, True)

    def track_process(self, pid: int) -> None:
        """Follows process `pid` (a reference to the process itself, not its
        id): wait_or_end() then also returns ENDED when it ends.  Raises
        Error (ESRCH / ERROR_INVALID_PARAMETER) when it does not run; pid 0
        stops following."""
        number = operator.index(pid)
        if not 0 <= number < 2**32:
            raise ValueError("pid %d is no 32-bit process id" % number)
        with self._lock:
            if self._ptr is None:
                raise _closed(self._handle)
            if _wlib.VekCtrlWatchTrackProcess(self._ptr, number) != 0:
                raise _native.failure("vek_ctrl.Watch.track_process", _native.last_error(),
                                      self._handle, {_NO_PROCESS: "process %d does not run"
                                                     % number})

    def _wait(self, seen_sequence: int, timeout: Optional[float], or_end: bool) -> int:
        seen = operator.index(seen_sequence)
        if not -2**31 <= seen < 2**31:
            raise ValueError("seen_sequence %d is no 32-bit sequence number" % seen)
        deadline: Optional[float] = None
        if timeout is not None:
            seconds = float(timeout)
            if not seconds >= 0 or math.isinf(seconds):
                raise ValueError("timeout must be None or a finite number of seconds >= 0")
            deadline = time.monotonic() + seconds
        with self._lock:
            if self._waiting:
                raise _native.failure("vek_ctrl.Watch.wait",
                                      170 if WINDOWS else errno.EBUSY, self._handle,
                                      {170 if WINDOWS else errno.EBUSY:
                                       "another thread waits on this watch"})
            # From here on close() leaves the freeing to this wait.
            self._waiting = True
        call = _wlib.VekCtrlWatchWaitOrEnd if or_end else _wlib.VekCtrlWatchWait
        try:
            with self._lock:
                ptr = self._ptr
            if ptr is None:
                raise _closed(self._handle)
            while True:
                if deadline is None:
                    ms = _SLICE_MS
                else:
                    ms = min(_SLICE_MS, max(0, math.ceil((deadline - time.monotonic()) * 1000)))
                result = call(ptr, seen, ms)
                if result in (1, ENDED):
                    return int(result)
                if result != 0:
                    raise _native.failure("vek_ctrl.Watch.wait", _native.last_error(),
                                          self._handle, _WAIT_REASONS)
                if deadline is not None and time.monotonic() >= deadline:
                    return 0
        finally:
            with self._lock:
                self._waiting = False
                if self._close_pending is not None:
                    _wlib.VekCtrlWatchClose(self._close_pending)
                    self._close_pending = None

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


def process_runs(pid: int) -> bool:
    """Whether process `pid` runs, by the rule attach uses for the recorded
    owner (another user's process runs; an ended one not yet reaped has
    ended; pid 0 never runs).  Needs the watch library."""
    number = operator.index(pid)
    if not 0 <= number < 2**32:
        raise ValueError("pid %d is no 32-bit process id" % number)
    if _wlib is None:
        raise _native.failure("vek_ctrl.process_runs", _MISSING_LIBRARY, None, {
            _MISSING_LIBRARY: "the watch library %s could not be loaded (%s)"
            % (_native.WATCH_LIBRARY, _load_problem)})
    return bool(_wlib.VekCtrlWatchProcessRuns(number) == 1)


def _closed(handle: Any) -> Exception:
    code = 6 if WINDOWS else errno.EBADF
    return _native.failure("vek_ctrl.Watch.wait", code, handle, {code: "the watch is closed"})
