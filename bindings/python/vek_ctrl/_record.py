"""The control record as a ctypes structure, laid out as in vek_ctrl.h."""
import ctypes

RECORD_SIZE = 1752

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
    ("freeArea", ctypes.c_ubyte * 939, 805),
    ("tailValue", ctypes.c_ubyte * 8, 1744),
)


class CtrlRecord(ctypes.Structure):
    """The 1752-byte control record (little-endian, no padding).

    Integer fields are Python ints.  Text fields (shortText, textA, textB,
    textC, starMark) are bytes: reading one gives its bytes up to the first
    NUL; assigning bytes copies them and, when there is room, one NUL after
    them (a value as long as the field has none; a longer one raises
    ValueError).  freeArea and tailValue are arrays of unsigned bytes
    (bytes(record.tailValue) gives them all).

    The library gives meaning to three fields only: ownerPid (the attached
    client), keptValue (a set keeps the file's value) and sequence (stamped
    by every write).  The others belong to the host and its peer.
    """

    _pack_ = 1
    _fields_ = [(name, ctype) for name, ctype, _ in _LAYOUT]

    def __repr__(self):
        return "CtrlRecord(ownerPid=%d, sequence=%d, keptValue=%d, shortText=%r)" % (
            self.ownerPid, self.sequence, self.keptValue, self.shortText)


def _check_layout():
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
