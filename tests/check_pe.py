#!/usr/bin/python3
"""What the Windows binaries say of themselves, read with a PE reader (pefile).

  check_pe.py [--commit HEX] [--time-stamp N] [--symbols DIR] [--without-build-strings] FILE...

For each program or DLL:
  - the header's time stamp is 0, or N (--time-stamp: the packages' files
    carry the commit's time), and a DLL's export table's 0 or N, so that two
    builds of one tree are the same bytes;
  - the version record: file and product version the header's, the strings
    CompanyName, LegalCopyright (LICENSE's line), ProductName
    "vek_ctrl (<version>, commit <commit>, <date>)" and Comments the same
    build description, except vek_ctrlDLL.dll, whose Comments stays empty;
    with --commit the commit is that one;
  - a program: its manifest (resource 1 of type 24) runs it as the invoker,
    with the UTF-8 code page and long paths;
  - with --symbols: the file carries no debugging sections but a
    .gnu_debuglink to DIR/<name>, whose CRC matches, and that file holds the
    debugging sections (.debug_info).
Prints each file's details as Explorer's property sheet shows them.  Exit
status 1 when a check fails.
"""

import argparse
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zlib

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
failures = []


def fail(path, what):
    failures.append(f"{os.path.basename(path)}: {what}")
    print(f"FAIL: {os.path.basename(path)}: {what}")


def header_version():
    text = open(os.path.join(ROOT, "include", "vek_ctrl.h"), encoding="utf-8").read()
    parts = [re.search(rf"^#define VEK_CTRL_VERSION_{p} +(\d+)$", text, re.M).group(1)
             for p in ("MAJOR", "MINOR", "PATCH", "TWEAK")]
    return tuple(int(p) for p in parts)


def license_line():
    for line in open(os.path.join(ROOT, "LICENSE"), encoding="utf-8"):
        if line.startswith("Copyright "):
            return line.strip()
    raise SystemExit("LICENSE has no Copyright line")


def section_names(pe, data):
    """Section names, the long ones ("/N") looked up in the COFF string table."""
    names = []
    table = pe.FILE_HEADER.PointerToSymbolTable + pe.FILE_HEADER.NumberOfSymbols * 18
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode("latin-1")
        if name.startswith("/") and name[1:].isdigit() and pe.FILE_HEADER.PointerToSymbolTable:
            start = table + int(name[1:])
            name = data[start:data.index(b"\0", start)].decode("latin-1")
        names.append((name, section))
    return names


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                for key, value in table.entries.items():
                    strings[key.decode()] = value.decode()
    return strings


def manifest_of(pe):
    for kind in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries if hasattr(
            pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        if kind.id != 24:
            continue
        for name in kind.directory.entries:
            if name.id != 1:
                continue
            for language in name.directory.entries:
                rva, size = language.data.struct.OffsetToData, language.data.struct.Size
                return pe.get_data(rva, size)
    return None


def check_manifest(path, text):
    if text is None:
        fail(path, "no manifest (resource 1 of type 24)")
        return
    root = ElementTree.fromstring(text)
    asm3 = "{urn:schemas-microsoft-com:asm.v3}"
    level = root.find(f"{asm3}trustInfo/{asm3}security/{asm3}requestedPrivileges/"
                      f"{asm3}requestedExecutionLevel")
    settings = root.find(f"{asm3}application/{asm3}windowsSettings")
    code_page = settings.find("{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
                              "activeCodePage") if settings is not None else None
    long_paths = settings.find("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
                               "longPathAware") if settings is not None else None
    got = (level.get("level") if level is not None else None,
           code_page.text if code_page is not None else None,
           long_paths.text if long_paths is not None else None)
    if got != ("asInvoker", "UTF-8", "true"):
        fail(path, f"manifest: execution level, code page, long paths {got}")
    else:
        print("      manifest: asInvoker, activeCodePage UTF-8, longPathAware true")


def check_symbols(path, pe, data, directory):
    names = section_names(pe, data)
    debug = [n for n, _ in names if n.startswith(".debug")]
    if debug:
        fail(path, f"debugging sections left in the shipped file: {debug}")
    link = [s for n, s in names if n == ".gnu_debuglink"]
    if not link:
        fail(path, "no .gnu_debuglink")
        return
    raw = link[0].get_data()
    name = raw[:raw.index(b"\0")].decode()
    crc_offset = (len(name) + 1 + 3) // 4 * 4
    (crc,) = struct.unpack_from("<I", raw, crc_offset)
    target = os.path.join(directory, name)
    if not os.path.isfile(target):
        fail(path, f".gnu_debuglink names {name}, which {directory} lacks")
        return
    symbols = open(target, "rb").read()
    if zlib.crc32(symbols) != crc:
        fail(path, f"{name}: CRC {zlib.crc32(symbols):08x}, the link says {crc:08x}")
        return
    symbol_pe = pefile.PE(data=symbols, fast_load=True)
    if ".debug_info" not in [n for n, _ in section_names(symbol_pe, symbols)]:
        fail(path, f"{name} holds no .debug_info")
        return
    print(f"      symbols: {name} ({len(symbols)} bytes, CRC {crc:08x})")


def explorer_view(path, pe, strings):
    fixed = pe.VS_FIXEDFILEINFO[0]

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    kind = "Application" if not pe.is_dll() else "Application extension"
    print(f"   {os.path.basename(path)} (Properties, Details):")
    for label, value in (("File description", strings.get("FileDescription", "")),
                         ("Type", kind),
                         ("File version", dotted(fixed.FileVersionMS, fixed.FileVersionLS)),
                         ("Product name", strings.get("ProductName", "")),
                         ("Product version", strings.get("ProductVersion", "")),
                         ("Copyright", strings.get("LegalCopyright", "")),
                         ("Language", "English (United States)"),
                         ("Original filename", strings.get("OriginalFilename", ""))):
        print(f"      {label:18} {value}")


def check(path, args, version, copyright_line):
    data = open(path, "rb").read()
    pe = pefile.PE(data=data)
    stamp = args.time_stamp
    if pe.FILE_HEADER.TimeDateStamp != stamp:
        fail(path, f"header time stamp {pe.FILE_HEADER.TimeDateStamp:#x}, not {stamp:#x}")
    if pe.is_dll() and hasattr(pe, "DIRECTORY_ENTRY_EXPORT") and \
            pe.DIRECTORY_ENTRY_EXPORT.struct.TimeDateStamp not in (0, stamp):
        fail(path, f"export table time stamp {pe.DIRECTORY_ENTRY_EXPORT.struct.TimeDateStamp:#x}")
    strings = version_strings(pe)
    explorer_view(path, pe, strings)
    fixed = pe.VS_FIXEDFILEINFO[0]
    want_ms = version[0] << 16 | version[1]
    want_ls = version[2] << 16 | version[3]
    if (fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS,
            fixed.ProductVersionLS) != (want_ms, want_ls, want_ms, want_ls):
        fail(path, "file or product version is not the header's")
    if not pe.is_dll():
        check_manifest(path, manifest_of(pe))
    if args.symbols:
        check_symbols(path, pe, data, args.symbols)
    if args.without_build_strings:
        return
    dotted = ".".join(str(v) for v in version)
    pattern = re.escape(dotted) + r", commit ([0-9a-f]{12}(?:-modified)?|unknown), " \
        r"(\d{4}-\d{2}-\d{2}|unknown)"
    product = re.fullmatch(r"vek_ctrl \((" + pattern + r")\)", strings.get("ProductName", ""))
    if not product:
        fail(path, f"ProductName [{strings.get('ProductName')}]")
    else:
        description, commit = product.group(1), product.group(2)
        if args.commit and commit != args.commit:
            fail(path, f"built from commit {commit}, not {args.commit}")
        comments = "" if os.path.basename(path).lower() == "vek_ctrldll.dll" else description
        if strings.get("Comments") != comments:
            fail(path, f"Comments [{strings.get('Comments')}], want [{comments}]")
    if strings.get("CompanyName") != "vek_ctrl developers":
        fail(path, f"CompanyName [{strings.get('CompanyName')}]")
    if strings.get("LegalCopyright") != f"{copyright_line}, MIT License":
        fail(path, f"LegalCopyright [{strings.get('LegalCopyright')}]")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commit")
    # The linker leaves 0; objcopy, which strips the packages' files, writes
    # SOURCE_DATE_EPOCH, the commit's time (scripts/package.sh).
    parser.add_argument("--time-stamp", type=int, default=0)
    parser.add_argument("--symbols")
    # A record without the build's strings (a binary built outside the project).
    parser.add_argument("--without-build-strings", action="store_true")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    version, copyright_line = header_version(), license_line()
    for path in args.files:
        check(path, args, version, copyright_line)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print(f"all checks passed for {len(args.files)} file(s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
