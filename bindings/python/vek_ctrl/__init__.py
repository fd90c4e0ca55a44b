"""vek_ctrl: the control record that a host application and its peer share.

Pure ctypes over the vek_ctrl library: libvek_ctrl.so.1 on Linux (found as the
dynamic linker finds it: LD_LIBRARY_PATH, then the installed libvek-ctrl1),
vek_ctrlDLL.dll on Windows (this package's folder first, then python.exe's
folder, the system folder and os.add_dll_directory's folders; a 32-bit DLL
needs a 32-bit Python).

    import vek_ctrl
    rec = vek_ctrl.get(path)              # read the record
    rec.valueC = 200                      # change only your own fields
    rec.textB = b"done"
    vek_ctrl.set(path, rec)               # rec.sequence is stamped in place

A handle is the control file's path: str, bytes or os.PathLike.  Every
failure raises vek_ctrl.Error, an OSError whose errno is the reason the
library left (see Error).  Calls release the GIL; a call that meets a locked
record retries for up to about nine seconds before it fails with EAGAIN.

With the watch library (libvek_ctrl_watch.so.1 / vek_ctrl_watch.dll), Watch
sleeps until the other side has written, read_record reads the record
without its lock (for observers: it never makes a transfer wait) and
process_runs tells whether a process runs; WATCH_AVAILABLE says whether it
was found.
"""
from __future__ import annotations

import ctypes
import importlib
import os
from typing import Optional, Union

from ._native import Error, WINDOWS as _WINDOWS
from . import _native
from ._record import CtrlRecord, RECORD_SIZE

__all__ = ["CtrlRecord", "RECORD_SIZE", "Error", "get", "set", "init_server", "init_client",
           "Watch", "WATCH_AVAILABLE", "MAY_BE_MISSING", "WaitResult", "ENDED", "read_record",
           "process_runs", "Handle", "__version__"]

#: What the functions take as a handle: the control file's path.
Handle = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _version() -> str:
    # A built package holds _version.py, written from include/vek_ctrl.h by
    # the build; a source checkout reads that header itself.
    try:
        return str(importlib.import_module("._version", __name__).version)
    except ImportError:
        pass
    from ._header import version_of
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                          os.pardir, "include", "vek_ctrl.h")
    try:
        with open(header, encoding="ascii") as f:
            return version_of(f.read())
    except (OSError, ValueError):
        return "0+unknown"


#: The library's version, "1.0.0.1": the one include/vek_ctrl.h gives.
__version__: str = _version()

try:
    _lib = _native.load(_native.LIBRARY)
except OSError as exc:
    raise ImportError(
        "vek_ctrl: cannot load %s (%s); %s" % (
            _native.LIBRARY, exc,
            "put vek_ctrlDLL.dll into this package's folder or next to python.exe"
            if _WINDOWS else
            "install libvek-ctrl1, or name its folder in LD_LIBRARY_PATH")) from exc

_RecordPtr = ctypes.POINTER(CtrlRecord)
_lib.DllVekCtrlGet.argtypes = [ctypes.c_char_p, _RecordPtr]
_lib.DllVekCtrlGet.restype = ctypes.c_int
_lib.DllVekCtrlSet.argtypes = [ctypes.c_char_p, _RecordPtr]
_lib.DllVekCtrlSet.restype = ctypes.c_int
_lib.DllVekCtrlInitServer.argtypes = [ctypes.c_char_p]
_lib.DllVekCtrlInitServer.restype = ctypes.c_int
_lib.DllVekCtrlInitClient.argtypes = []
_lib.DllVekCtrlInitClient.restype = ctypes.c_char_p


def _record_arg(record: object, what: str) -> CtrlRecord:
    if not isinstance(record, CtrlRecord):
        raise TypeError("%s: the record must be a vek_ctrl.CtrlRecord, not %s"
                        % (what, type(record).__name__))
    return record


def get(handle: Handle, record: Optional[CtrlRecord] = None) -> CtrlRecord:
    """Reads the whole record at `handle`.

    Returns `record` filled with what the file holds, or a new CtrlRecord when
    none is given.  The process then takes over the record's sequence number
    (its next set is stamped one above it).  On failure `record` is left as it
    was: the library reads into a record of this call's own, copied over only
    when it is whole.
    Like every Get, it creates an empty file when there is none at the path
    (and then fails: ENODATA / ERROR_HANDLE_EOF).
    """
    if record is not None:
        _record_arg(record, "vek_ctrl.get")
    path = _native.encode_handle(handle, "vek_ctrl.get")
    read = CtrlRecord()
    if _lib.DllVekCtrlGet(path, read) != 0:
        raise _native.failure("vek_ctrl.get", _native.last_error(), handle)
    if record is None:
        return read
    ctypes.memmove(ctypes.addressof(record), ctypes.addressof(read), RECORD_SIZE)
    return record


# The library's own word for a write, though it hides the builtin here.
def set(handle: Handle, record: CtrlRecord) -> None:  # noqa: A001
    """Writes `record` over the file's record at `handle`.

    As in C, the record changes in place: `keptValue` becomes the file's
    value (a set never changes it) and `sequence` the number stamped on this
    write (the process's next number).  Everything else is written as given,
    so read with get first and change only your own fields.
    """
    _record_arg(record, "vek_ctrl.set")
    path = _native.encode_handle(handle, "vek_ctrl.set")
    if _lib.DllVekCtrlSet(path, record) != 0:
        raise _native.failure("vek_ctrl.set", _native.last_error(), handle)


def init_server(handle: Handle) -> None:
    """The peer's check of the handle it was given: the file must exist and
    be open-able for update.  Creates, locks, reads and writes nothing."""
    path = _native.encode_handle(handle, "vek_ctrl.init_server")
    if _lib.DllVekCtrlInitServer(path) != 0:
        raise _native.failure("vek_ctrl.init_server", _native.last_error(), handle)


def init_client() -> str:
    """Attaches the calling process as the client and returns the handle (str).

    The control file is placed next to the process's executable: for a
    Python program that is the interpreter's folder (for example /usr/bin,
    which an ordinary user cannot write).  A host written in Python runs from
    an interpreter of its own, e.g. a virtual environment made with
    `python3 -m venv --copies`, whose bin/ (Scripts\\ on Windows) then holds
    the control file.  Fails with EBUSY / ERROR_BUSY while the client
    recorded in the file still runs.
    """
    raw = _lib.DllVekCtrlInitClient()
    if raw is None:
        raise _native.failure("vek_ctrl.init_client", _native.last_error(), None,
                              _native.too_long_reasons)
    return _native.decode_handle(raw)


from ._watch import (Watch, WATCH_AVAILABLE, MAY_BE_MISSING,  # noqa: E402  (needs Error
                     WaitResult, ENDED, read_record, process_runs)  # and the loader)
