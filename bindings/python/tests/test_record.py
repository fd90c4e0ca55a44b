"""The record: its layout against the C header, and the values the C side
(vekctl, through the same library) reads and writes at each field."""
import ctypes
import os
import pathlib
import re

import pytest

import vek_ctrl
from conftest import SOURCE

C_TYPES = {"uint32_t": ctypes.c_uint32, "int32_t": ctypes.c_int32, "char": ctypes.c_char,
           "unsigned char": ctypes.c_ubyte}


def header_layout():
    """[(name, C element type, count, offset)] from include/vek_ctrl.h."""
    text = (SOURCE / "include" / "vek_ctrl.h").read_text()
    body = re.search(r"typedef struct CtrlRecord \{(.*?)\} CtrlRecord;", text, re.S).group(1)
    fields = re.findall(r"^\s*(uint32_t|int32_t|unsigned char|char)\s+(\w+)(?:\[(\d+)\])?;",
                        body, re.M)
    offsets = dict(re.findall(r"offsetof\(CtrlRecord, (\w+)\) == (\d+)", text))
    size = re.search(r"#define CTRL_RECORD_SIZE (\d+)", text).group(1)
    return int(size), [(name, kind, int(count or 1), int(offsets[name]))
                       for kind, name, count in fields]


def test_layout_is_the_headers():
    size, fields = header_layout()
    assert len(fields) == 13
    assert vek_ctrl.RECORD_SIZE == size == ctypes.sizeof(vek_ctrl.CtrlRecord) == 1752
    assert [f[0] for f in vek_ctrl.CtrlRecord._fields_] == [f[0] for f in fields]
    for (name, ctype), (_, kind, count, offset) in zip(vek_ctrl.CtrlRecord._fields_, fields):
        element = getattr(ctype, "_type_", ctype) if count > 1 else ctype
        assert getattr(vek_ctrl.CtrlRecord, name).offset == offset, name
        assert ctypes.sizeof(ctype) == count * ctypes.sizeof(C_TYPES[kind]), name
        assert element is C_TYPES[kind], name


def test_version_is_the_headers():
    text = (SOURCE / "include" / "vek_ctrl.h").read_text()
    parts = [re.search(r"#define VEK_CTRL_VERSION_%s (\d+)" % p, text).group(1)
             for p in ("MAJOR", "MINOR", "PATCH", "TWEAK")]
    assert vek_ctrl.__version__ == ".".join(parts)


def test_fields_read_as_vekctl_wrote_them(ctl, vekctl):
    vekctl("set", ctl, "valueA=-5", "valueB=0x7fffffff", "shortText=GO", "valueC=-2147483648",
           "textA=C:\\jobs\\nest 12.dat", "textB=" + "b" * 256, "textC=third",
           "starMark=2a00ff", "freeArea=0102", "tailValue=0807060504030201", "ownerPid=0xfffffffe")
    rec = vek_ctrl.get(ctl)
    assert (rec.ownerPid, rec.valueA, rec.valueB, rec.valueC) == (
        0xFFFFFFFE, -5, 0x7FFFFFFF, -2**31)
    assert (rec.shortText, rec.textA, rec.textC) == (b"GO", b"C:\\jobs\\nest 12.dat", b"third")
    assert rec.textB == b"b" * 256               # a full field has no NUL
    assert rec.starMark == b"*"                  # up to the first NUL
    assert bytes(rec)[796:805] == b"*\0\xff" + bytes(6)
    assert bytes(rec.freeArea)[:3] == b"\x01\x02\x00"
    assert bytes(rec.tailValue) == bytes(range(8, 0, -1))
    assert rec.sequence == 2


def test_fields_as_vekctl_reads_them(ctl, show):
    rec = vek_ctrl.get(ctl)
    rec.valueA, rec.valueB, rec.valueC = 17, -1, 2**31 - 1
    rec.shortText = b"ANS"
    rec.textA = b"x" * 256
    rec.textB = b"done"
    rec.starMark = b"12345678"
    rec.freeArea[938] = 0xAB
    rec.tailValue[0] = 0xFF
    vek_ctrl.set(ctl, rec)
    seen = show(ctl)
    assert {k: seen[k] for k in ("ownerPid", "valueA", "valueB", "valueC", "shortText",
                                 "textA", "textB", "sequence", "tailValue")} == {
        "ownerPid": 4242, "valueA": 17, "valueB": -1, "valueC": 2**31 - 1, "shortText": "ANS",
        "textA": "x" * 256, "textB": "done", "sequence": rec.sequence,
        "tailValue": "ff00000000000000"}
    assert seen["starMark"] == "313233343536373800"
    assert seen["freeArea"].endswith("ab")


def test_get_fills_the_record_given_or_a_new_one(ctl):
    rec = vek_ctrl.CtrlRecord()
    assert vek_ctrl.get(ctl, rec) is rec and rec.ownerPid == 4242
    other = vek_ctrl.get(ctl)
    assert other is not rec and bytes(other) == bytes(rec)


def test_set_keeps_the_files_kept_value_and_stamps_the_sequence(tmp_path):
    path = tmp_path / "ctl"
    stored = vek_ctrl.CtrlRecord(ownerPid=1, keptValue=77, sequence=40)
    path.write_bytes(bytes(stored))
    rec = vek_ctrl.get(path)                 # takes over sequence 40
    rec.keptValue = 5
    rec.valueA = 9
    vek_ctrl.set(path, rec)
    assert (rec.keptValue, rec.sequence) == (77, 41)     # changed in place, as in C
    on_disk = vek_ctrl.CtrlRecord.from_buffer_copy(path.read_bytes())
    assert (on_disk.keptValue, on_disk.sequence, on_disk.valueA) == (77, 41, 9)


def test_a_failed_get_leaves_the_record_given_as_it_was(tmp_path):
    short = tmp_path / "short"
    short.write_bytes(b"\x11" * 26)
    rec = vek_ctrl.CtrlRecord(valueA=3, textA=b"keep me")
    before = bytes(rec)
    with pytest.raises(vek_ctrl.Error):
        vek_ctrl.get(short, rec)
    assert bytes(rec) == before


@pytest.mark.parametrize("name", ["plain", "J\u00fcrgen", "\u6d4b\u8bd5", b"raw\xff"],
                         ids=["ascii", "latin", "cjk", "undecodable-bytes"])
def test_handles_of_each_kind_name_the_same_file(tmp_path, name):
    directory = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
    os.mkdir(directory)
    raw = os.path.join(directory, b"vek_ctrl.tmp")
    open(raw, "wb").write(bytes(vek_ctrl.CtrlRecord(valueA=1)))
    as_str = os.fsdecode(raw)
    for handle in (raw, as_str, pathlib.Path(as_str)):
        rec = vek_ctrl.get(handle)
        rec.valueA += 1
        vek_ctrl.set(handle, rec)
        vek_ctrl.init_server(handle)
    assert os.listdir(directory) == [b"vek_ctrl.tmp"]
    assert vek_ctrl.CtrlRecord.from_buffer_copy(open(raw, "rb").read()).valueA == 4


def test_wrong_argument_types_are_refused_before_any_call(tmp_path):
    with pytest.raises(TypeError):
        vek_ctrl.get(3)
    with pytest.raises(TypeError):
        vek_ctrl.set(tmp_path / "f", bytearray(1752))
    with pytest.raises(TypeError):
        vek_ctrl.get(tmp_path / "f", bytearray(1752))
    assert os.listdir(tmp_path) == []


# (field, a value it holds, values it cannot hold): ctypes alone would store
# 2**31 in an int32_t as -2**31 and -1 in ownerPid as 4294967295.
RANGES = [
    ("valueA", -2**31, [2**31, -2**31 - 1, 2**63]),
    ("valueB", 2**31 - 1, [2**32]),
    ("valueC", 0, [-2**40]),
    ("keptValue", -1, [2**31]),
    ("sequence", 2**31 - 1, [2**31]),
    ("ownerPid", 2**32 - 1, [-1, 2**32]),
]


@pytest.mark.parametrize("name,fits,refused", RANGES)
def test_an_integer_the_field_cannot_hold_is_refused(ctl, show, name, fits, refused):
    rec = vek_ctrl.get(ctl)
    setattr(rec, name, fits)
    for value in refused:
        with pytest.raises(OverflowError,
                           match=r"CtrlRecord\.%s = %d: out of range" % (name, value)):
            setattr(rec, name, value)
        assert getattr(rec, name) == fits           # the field as it was
        with pytest.raises(OverflowError):
            vek_ctrl.CtrlRecord(**{name: value})
    if name not in ("keptValue", "sequence"):       # the two the library itself sets
        vek_ctrl.set(ctl, rec)
        assert show(ctl)[name] == fits


def test_other_values_and_names_are_refused():
    rec = vek_ctrl.CtrlRecord()
    for name, value, error in [("valueA", 1.5, TypeError), ("valueA", "7", TypeError),
                               ("textA", b"x" * 257, ValueError), ("shortText", "REQ", TypeError),
                               ("valuea", 1, AttributeError), ("sequense", 1, AttributeError)]:
        with pytest.raises(error):
            setattr(rec, name, value)
    assert bytes(rec) == bytes(vek_ctrl.RECORD_SIZE)   # nothing was stored
    rec.valueA = True                                  # an int, as ctypes takes it
    assert rec.valueA == 1


def test_a_byte_out_of_range_is_refused(ctl, show):
    rec = vek_ctrl.get(ctl)
    rec.tailValue[:] = bytes(range(1, 9))
    rec.freeArea[938] = 255
    for field, index, value in [("tailValue", 0, 256), ("tailValue", 7, -1),
                                ("freeArea", slice(0, 2), [1, 300]), ("freeArea", 0, 2**40)]:
        with pytest.raises(OverflowError, match=r"a byte of the record: -?\d+ is out of range"):
            getattr(rec, field)[index] = value
    assert bytes(rec.tailValue) == bytes(range(1, 9))      # nothing stored
    assert bytes(rec.freeArea)[:2] == b"\0\0"
    vek_ctrl.set(ctl, rec)
    assert show(ctl)["tailValue"] == "0102030405060708"
