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

if WINDOWS:
    _CANCELLED, _GONE, _INVALID, _MISSING_LIBRARY = 1223, 2, 87, 126
else:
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

    def __init__(self, handle: Any) -> None:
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
                result = _wlib.VekCtrlWatchWait(ptr, seen, ms)
                if result == 1:
                    return True
                if result != 0:
                    raise _native.failure("vek_ctrl.Watch.wait", _native.last_error(),
                                          self._handle, _WAIT_REASONS)
                if deadline is not None and time.monotonic() >= deadline:
                    return False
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


def _closed(handle: Any) -> Exception:
    code = 6 if WINDOWS else errno.EBADF
    return _native.failure("vek_ctrl.Watch.wait", code, handle, {code: "the watch is closed"})
