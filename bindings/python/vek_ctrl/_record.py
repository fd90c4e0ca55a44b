"""The control record as a ctypes structure, laid out as in vek_ctrl.h."""
from __future__ import annotations

import ctypes
import operator
from typing import Any, Dict, Tuple

RECORD_SIZE = 1752

def _byte_array(length: int) -> Any:
    """c_ubyte * length, except that a value outside 0..255 raises
    OverflowError instead of being stored modulo 256."""

    class ByteArray(ctypes.Array):  # type: ignore[type-arg]
        _type_ = ctypes.c_ubyte
        _length_ = length

        def __setitem__(self, index: Any, value: Any) -> None:
            values = list(value) if isinstance(index, slice) else [value]
            for number in map(operator.index, values):
                if not 0 <= number <= 255:
                    raise OverflowError("a byte of the record: %d is out of range (0 to 255)"
                                        % number)
            super().__setitem__(index, values if isinstance(index, slice) else value)

    ByteArray.__name__ = ByteArray.__qualname__ = "c_ubyte_Array_%d" % length
    return ByteArray


# (name, type, offset): the header's fields in order, with the offsets its
# compile-time checks name.  The structure is built from this table and then
# checked against it, so that a table that does not add up fails at import
# instead of moving the fields a peer in another language reads.
_LAYOUT = (
    ("ownerPid", ctypes.c_uint32, 0),
    ("valueA", ctypes.c_int32, 4),
    ("valueB", ctypes.c_int32, 8),
    ("shortText", ctypes.c_char * 4, 12),
    ("keptValue", ctypes.c_int32, 16),
    ("valueC", ctypes.c_int32, 20),
    ("textA", ctypes.c_char * 256, 24),
    ("textB", ctypes.c_char * 256, 280),
    ("textC", ctypes.c_char * 256, 536),
    ("sequence", ctypes.c_int32, 792),
    ("starMark", ctypes.c_char * 9, 796),
    ("freeArea", _byte_array(939), 805),
    ("tailValue", _byte_array(8), 1744),
)

# The integer fields and the values they hold.  ctypes itself would store
# 2**31 in an int32_t as -2**31 without a word: a peer would read another
# number than the one its host meant.
_RANGES: Dict[str, Tuple[int, int]] = {
    name: (0, 2**32 - 1) if ctype is ctypes.c_uint32 else (-2**31, 2**31 - 1)
    for name, ctype, _ in _LAYOUT if ctype in (ctypes.c_uint32, ctypes.c_int32)
}
_FIELDS = frozenset(name for name, _, _ in _LAYOUT)


class CtrlRecord(ctypes.Structure):
    """The 1752-byte control record (little-endian, no padding).

    Integer fields are Python ints; assigning one a value the field cannot
    hold (valueA = 2**31, ownerPid = -1) raises OverflowError and leaves the
    field as it was.  Text fields (shortText, textA, textB, textC, starMark)
    are bytes: reading one gives its bytes up to the first NUL; assigning
    bytes copies them and, when there is room, one NUL after them (a value as
    long as the field has none; a longer one raises ValueError).  freeArea
    and tailValue are arrays of unsigned bytes (bytes(record.tailValue) gives
    them all); storing a number outside 0..255 in one raises OverflowError.  A name that is no field (rec.valuea = 1) raises
    AttributeError instead of making a Python attribute the library never
    sees.

    The library gives meaning to three fields only: ownerPid (the attached
    client), keptValue (a set keeps the file's value) and sequence (stamped
    by every write).  The others belong to the host and its peer.
    """

    _pack_ = 1
    _fields_ = [(name, ctype) for name, ctype, _ in _LAYOUT]

    # For type checkers: the fields as Python sees them.
    ownerPid: int
    valueA: int
    valueB: int
    shortText: bytes
    keptValue: int
    valueC: int
    textA: bytes
    textB: bytes
    textC: bytes
    sequence: int
    starMark: bytes
    freeArea: "ctypes.Array[ctypes.c_ubyte]"
    tailValue: "ctypes.Array[ctypes.c_ubyte]"

    def __setattr__(self, name: str, value: Any) -> None:
        bounds = _RANGES.get(name)
        if bounds is not None:
            number = operator.index(value)       # TypeError for 1.5, as ctypes
            low, high = bounds
            if not low <= number <= high:
                raise OverflowError("CtrlRecord.%s = %d: out of range (%d to %d)"
                                    % (name, number, low, high))
        elif name not in _FIELDS and not name.startswith("_"):
            raise AttributeError("CtrlRecord has no field %r" % name)
        super().__setattr__(name, value)

    def __repr__(self) -> str:
        return "CtrlRecord(ownerPid=%d, sequence=%d, keptValue=%d, shortText=%r)" % (
            self.ownerPid, self.sequence, self.keptValue, self.shortText)


def _check_layout() -> None:
    problems = []
    if ctypes.sizeof(CtrlRecord) != RECORD_SIZE:
        problems.append("size %d, not %d" % (ctypes.sizeof(CtrlRecord), RECORD_SIZE))
    for name, _, offset in _LAYOUT:
        found = getattr(CtrlRecord, name).offset
        if found != offset:
            problems.append("%s at %d, not %d" % (name, found, offset))
    if problems:
        raise ImportError("vek_ctrl: CtrlRecord does not match the library's record: "
                          + "; ".join(problems))


_check_layout()
