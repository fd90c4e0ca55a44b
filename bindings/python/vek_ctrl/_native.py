"""Loading the native libraries, passing handles and raising their failures."""
from __future__ import annotations

import ctypes
import errno
import os
import sys
from typing import Any, Dict, Optional, Union

WINDOWS = sys.platform == "win32"

if WINDOWS:
    LIBRARY = "vek_ctrlDLL.dll"
    WATCH_LIBRARY = "vek_ctrl_watch.dll"
else:
    LIBRARY = "libvek_ctrl.so.1"
    WATCH_LIBRARY = "libvek_ctrl_watch.so.1"


def load(name: str) -> ctypes.CDLL:
    """Loads a library of this project, keeping its errno / last error.

    Linux: by soname, so the dynamic linker's usual search applies
    (LD_LIBRARY_PATH, then the installed libvek-ctrl1).  Windows: the copy in
    this package's folder when there is one, otherwise by name, which Python
    looks for in python.exe's folder, the system folder and the folders given
    to os.add_dll_directory (not in PATH).
    """
    if WINDOWS:
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
        return ctypes.CDLL(here if os.path.isfile(here) else name, use_last_error=True)
    return ctypes.CDLL(name, use_errno=True)


def last_error() -> int:
    """The reason the library left for the calling thread's last call."""
    if sys.platform == "win32":
        return ctypes.get_last_error()
    return ctypes.get_errno()


class Error(OSError):
    """A call into vek_ctrl failed.

    errno: on Linux the errno the library left; on Windows Python's errno for
    the Win32 error in winerror, which is what GetLastError() returned after
    the call.  strerror names the failure; filename is the handle, when the
    call had one.
    """


# Failures that no system call reports: the library leaves these values
# itself (the errno and Windows columns of its failure table).  Every other
# value is the system's own error and is described as the system does.
LINUX_REASONS: Dict[int, str] = {
    errno.EBADF: "no open file reached the lock step",
    errno.EAGAIN: "the record stayed locked through ten attempts",
    errno.ENODATA: "the file holds fewer than 1752 bytes",
    errno.EINVAL: "invalid argument (a null handle or record)",
    errno.ENOSPC: "could not write the whole record",
    errno.EBUSY: "the recorded owner is still running",
}
WINDOWS_REASONS: Dict[int, str] = {
    6: LINUX_REASONS[errno.EBADF],       # ERROR_INVALID_HANDLE
    33: LINUX_REASONS[errno.EAGAIN],     # ERROR_LOCK_VIOLATION
    38: LINUX_REASONS[errno.ENODATA],    # ERROR_HANDLE_EOF
    87: LINUX_REASONS[errno.EINVAL],     # ERROR_INVALID_PARAMETER
    112: LINUX_REASONS[errno.ENOSPC],    # ERROR_DISK_FULL
    170: LINUX_REASONS[errno.EBUSY],     # ERROR_BUSY
}
# Attach only: the executable's directory does not fit the handle.
LINUX_TOO_LONG, WINDOWS_TOO_LONG = errno.ENAMETOOLONG, 206   # ERROR_FILENAME_EXCED_RANGE
TOO_LONG_REASON = "the executable's directory is too long for the handle"

_REASONS = WINDOWS_REASONS if WINDOWS else LINUX_REASONS


def describe(code: int, reasons: Optional[Dict[int, str]] = None) -> str:
    """The meaning of an errno (Linux) / Win32 error (Windows) value."""
    text = (_REASONS if reasons is None else reasons).get(code)
    if text is not None:
        return text
    if sys.platform == "win32":
        return ctypes.FormatError(code).strip()
    return os.strerror(code)


def failure(what: str, code: int, handle: Any = None,
            reasons: Optional[Dict[int, str]] = None) -> Error:
    """The Error for a failed call: `what` failed for the reason `code`."""
    message = "%s failed: %s" % (what, describe(code, reasons))
    if WINDOWS:
        # OSError turns the Win32 error into errno and keeps it as winerror.
        return Error(None, message, handle, code)
    return Error(code, message, handle)


def encode_handle(handle: Any, what: str) -> Optional[bytes]:
    """A handle as the NUL-terminated bytes the library takes.

    str: on Linux encoded as the file system encodes names (os.fsencode, so
    a name read from os.listdir comes back as its bytes); on Windows in the
    process's ANSI code page, the narrow strings the DLL passes to the
    system.  bytes are passed as they are.  None is passed as a null handle,
    which the library refuses (EINVAL / ERROR_INVALID_PARAMETER).
    """
    if handle is None:
        return None
    path: Union[str, bytes] = os.fspath(handle)
    if isinstance(path, str):
        if WINDOWS:
            try:
                path = path.encode("mbcs", "strict")
            except UnicodeEncodeError:
                raise Error(None, "%s failed: the path cannot be written in the ANSI code page"
                            % what, handle, 87) from None
        else:
            path = os.fsencode(path)
    if b"\0" in path:
        # The library would see only the part before the NUL: another file.
        raise failure(what, 87 if WINDOWS else errno.EINVAL, handle,
                      {87 if WINDOWS else errno.EINVAL: "the path holds a NUL byte"})
    return path


def decode_handle(raw: bytes) -> str:
    """A handle returned by the library, as str (the inverse of encode_handle)."""
    if WINDOWS:
        return raw.decode("mbcs")
    return os.fsdecode(raw)


too_long_reasons = dict(_REASONS)
too_long_reasons[WINDOWS_TOO_LONG if WINDOWS else LINUX_TOO_LONG] = TOO_LONG_REASON
