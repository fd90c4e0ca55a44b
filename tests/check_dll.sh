#!/usr/bin/env bash
# Checks the 32-bit vek_ctrlDLL.dll from its headers and resources:
#   a PE32 DLL for i386; exactly the five exports, by name, with their
#   ordinals, under the module name "vek_ctrlDLL.dll"; only system DLLs
#   imported; the version record with every fixed value and string, the
#   version being the one written in include/vek_ctrl.h.
#
#   tests/check_dll.sh path/to/vek_ctrlDLL.dll
# OBJDUMP and WINDRES may name other binutils (default: the i686 MinGW ones).
set -uo pipefail
export LC_ALL=C

dll=${1:?usage: check_dll.sh DLL}
OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}
WINDRES=${WINDRES:-i686-w64-mingw32-windres}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
expect_eq() { # what, actual, expected
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}

[ -f "$dll" ] || { echo "FAIL: no file $dll"; exit 1; }
source "$(dirname "$0")/../scripts/lib.sh"
version=$(vek_version) || exit 1
IFS=. read -r major minor patch tweak <<<"$version"
headers=$("$OBJDUMP" -p "$dll") || { echo "FAIL: objdump cannot read $dll"; exit 1; }
fileinfo=$("$OBJDUMP" -f "$dll")

# --- Machine and kind ----------------------------------------------------------
expect_eq "file format" "$(sed -n 's/.*file format \(.*\)$/\1/p' <<<"$fileinfo" | head -1)" "pei-i386"
expect_eq "architecture" "$(sed -n 's/^architecture: \([^,]*\),.*/\1/p' <<<"$fileinfo")" "i386"
expect_eq "optional header magic (PE32)" "$(awk '$1=="Magic"{print $2}' <<<"$headers")" "010b"
characteristics=$(awk '/^Characteristics/{flag=1; next} flag && /^$/{exit} flag{gsub(/^[ \t]+/,""); print}' <<<"$headers")
grep -qx "DLL" <<<"$characteristics" && pass "characteristics: DLL" || fail "not marked as a DLL"
grep -qx "32 bit words" <<<"$characteristics" && pass "characteristics: 32 bit words" || fail "not 32-bit"

# --- Export table --------------------------------------------------------------
exports=$(sed -n '/^The Export Tables/,/^PE File Base Relocations/p' <<<"$headers")
expect_eq "export table module name" "$(awk '$1=="Name" && NF==3{print $3}' <<<"$exports")" "vek_ctrlDLL.dll"
base=$(awk '$1=="Ordinal" && $2=="Base"{print $3; exit}' <<<"$exports")
expect_eq "ordinal base" "$base" "1"
expect_eq "export address table entries" \
  "$(awk '$1=="Export" && $2=="Address" && $3=="Table" && NF==4{print $4; exit}' <<<"$exports")" "00000005"
expect_eq "name pointer table entries" \
  "$(awk '$1=="[Name" {print $4}' <<<"$exports")" "00000005"
if grep -qi "forwarder" <<<"$exports"; then fail "forwarded exports"; else pass "no forwarded exports"; fi
# Each name with its ordinal (the table shows ordinal - base).
named=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$exports" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p' |
  while read -r index name; do echo "$((index + ${base:-0})) $name"; done)
expected_named=$'1 DllVekCtrlGet\n2 DllVekCtrlInitClient\n3 DllVekCtrlInitServer\n4 DllVekCtrlSet\n5 fnVek_ctrlDLL'
expect_eq "exports (ordinal name), nothing else" "$named" "$expected_named"
# Every ordinal 1-5 has an address, and no further slot exists.
slots=$(sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] +base\[[[:space:]]*\([0-9]*\)\].*/\1/p' <<<"$exports" | tr '\n' ' ')
expect_eq "export address slots" "$slots" "1 2 3 4 5 "

# --- Imports -----------------------------------------------------------------
imports=$(awk '$1=="DLL" && $2=="Name:"{print tolower($3)}' <<<"$headers" | sort -u | tr '\n' ' ')
expect_eq "imported DLLs" "$imports" "kernel32.dll msvcrt.dll user32.dll "

# --- Version record ----------------------------------------------------------
rc=$("$WINDRES" -J coff -i "$dll" -O rc 2>&1) || fail "windres cannot read the resources: $rc"
expect_eq "resource types" "$(grep -c '^/\* Type:' <<<"$rc")" "1"
expect_eq "the resource is the version record" "$(sed -n 's|^/\* Type: \(.*\)$|\1|p' <<<"$rc")" "version"
expect_eq "version record identifier and language" \
  "$(grep -E '^(LANGUAGE|[0-9]+ VERSIONINFO)' <<<"$rc" | tr '\n' '|')" "LANGUAGE 9, 1|1 VERSIONINFO|"
block=$(sed -n '/^BEGIN/,/^END/p' <<<"$rc")
expected_block='BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "Comments", ""
      VALUE "FileDescription", "vek_ctrlDLL"
      VALUE "FileVersion", "'"$major, $minor, $patch, $tweak"'"
      VALUE "InternalName", "vek_ctrlDLL"
      VALUE "LegalTrademarks", ""
      VALUE "OriginalFilename", "vek_ctrlDLL.dll"
      VALUE "PrivateBuild", ""
      VALUE "ProductVersion", "'"$major, $minor, $patch, $tweak"'"
      VALUE "SpecialBuild", ""
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END'
expect_eq "version strings and translation" "$block" "$expected_block"

# The fixed part (VS_FIXEDFILEINFO), read from the file's bytes: signature,
# structure version, file version MS/LS, product version MS/LS, flags mask,
# flags, OS, type, subtype, date MS/LS.
offsets=$(grep -obUaP '\xbd\x04\xef\xfe' "$dll" | cut -d: -f1)
expect_eq "one fixed version block" "$(wc -w <<<"$offsets" | tr -d ' ')" "1"
if [ -n "$offsets" ]; then
  fixed=$(od -An -v -tx4 -j "$(head -1 <<<"$offsets")" -N 52 --endian=little "$dll" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
  # Each version as two 32-bit halves: major.minor and patch.tweak.
  high=$(printf '%04x%04x' "$major" "$minor")
  low=$(printf '%04x%04x' "$patch" "$tweak")
  expect_eq "fixed part: versions $version, mask 0x3F, flags 0, NT Win32, DLL, subtype 0, date 0" "$fixed" \
    "feef04bd 00010000 $high $low $high $low 0000003f 00000000 00040004 00000002 00000000 00000000 00000000"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $dll"
  exit 1
fi
echo "all checks passed for $dll"
