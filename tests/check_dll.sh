#!/usr/bin/env bash
# Checks one of our DLLs from its headers and resources:
#   a DLL for i386 (PE32) or x86-64 (PE32+); exactly the named exports, in
#   order from ordinal 1, under its module name; only system DLLs imported;
#   the version record with every fixed value and string, the version being
#   the one written in include/vek_ctrl.h, and the strings that name the build.
#
#   tests/check_dll.sh DLL                      vek_ctrlDLL.dll, its five exports
#   tests/check_dll.sh DLL MODULE EXPORT...     any other, e.g. vek_ctrl_watch.dll
# MACHINE=x86_64 for a 64-bit DLL (default i386).  IMPORTS: the system DLLs
# it must import, space-separated (default: those of vek_ctrlDLL.dll).
# OBJDUMP and WINDRES may name other binutils (default: the i686 MinGW ones).
# BUILD_STRINGS=0: a record without the build's strings (ProductName,
# CompanyName, LegalCopyright and the build in Comments; default 1).
set -uo pipefail
export LC_ALL=C

dll=${1:?usage: check_dll.sh DLL [MODULE EXPORT...]}
if [ $# -gt 1 ]; then
  module=$2
  shift 2
  exports_wanted=("$@")
else
  module=vek_ctrlDLL.dll
  exports_wanted=(DllVekCtrlGet DllVekCtrlInitClient DllVekCtrlInitServer DllVekCtrlSet fnVek_ctrlDLL)
fi
base_name=${module%.dll}
count=${#exports_wanted[@]}
MACHINE=${MACHINE:-i386}
IMPORTS=${IMPORTS:-kernel32.dll msvcrt.dll user32.dll}
BUILD_STRINGS=${BUILD_STRINGS:-1}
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
case $MACHINE in
  i386)   format=pei-i386 arch=i386 magic=010b ;;
  x86_64) format=pei-x86-64 arch=i386:x86-64 magic=020b ;;
  *)      echo "FAIL: MACHINE is i386 or x86_64, not $MACHINE"; exit 1 ;;
esac
expect_eq "file format" "$(sed -n 's/.*file format \(.*\)$/\1/p' <<<"$fileinfo" | head -1)" "$format"
expect_eq "architecture" "$(sed -n 's/^architecture: \([^,]*\),.*/\1/p' <<<"$fileinfo")" "$arch"
expect_eq "optional header magic" "$(awk '$1=="Magic"{print $2}' <<<"$headers")" "$magic"
characteristics=$(awk '/^Characteristics/{flag=1; next} flag && /^$/{exit} flag{gsub(/^[ \t]+/,""); print}' <<<"$headers")
grep -qx "DLL" <<<"$characteristics" && pass "characteristics: DLL" || fail "not marked as a DLL"
if [ "$MACHINE" = i386 ]; then
  grep -qx "32 bit words" <<<"$characteristics" && pass "characteristics: 32 bit words" || fail "not 32-bit"
fi

# --- Export table --------------------------------------------------------------
exports=$(sed -n '/^The Export Tables/,/^PE File Base Relocations/p' <<<"$headers")
expect_eq "export table module name" "$(awk '$1=="Name" && NF==3{print $3}' <<<"$exports")" "$module"
base=$(awk '$1=="Ordinal" && $2=="Base"{print $3; exit}' <<<"$exports")
expect_eq "ordinal base" "$base" "1"
expect_eq "export address table entries" \
  "$(awk '$1=="Export" && $2=="Address" && $3=="Table" && NF==4{print $4; exit}' <<<"$exports")" "$(printf %08x "$count")"
expect_eq "name pointer table entries" \
  "$(awk '$1=="[Name" {print $4}' <<<"$exports")" "$(printf %08x "$count")"
if grep -qi "forwarder" <<<"$exports"; then fail "forwarded exports"; else pass "no forwarded exports"; fi
# Each name with its ordinal (the table shows ordinal - base, in the order of
# the names), in the order of the ordinals.
named=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$exports" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p' |
  while read -r index name; do echo "$((index + ${base:-0})) $name"; done | sort -n)
expected_named=$(for i in "${!exports_wanted[@]}"; do echo "$((i + 1)) ${exports_wanted[$i]}"; done)
expect_eq "exports (ordinal name), nothing else" "$named" "$expected_named"
# Every ordinal from 1 has an address, and no further slot exists.
slots=$(sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\] +base\[[[:space:]]*\([0-9]*\)\].*/\1/p' <<<"$exports" | tr '\n' ' ')
expect_eq "export address slots" "$slots" "$(seq -s ' ' 1 "$count") "

# --- Imports -----------------------------------------------------------------
imports=$(awk '$1=="DLL" && $2=="Name:"{print tolower($3)}' <<<"$headers" | sort -u | tr '\n' ' ')
expect_eq "imported DLLs" "$imports" "$(tr ' ' '\n' <<<"$IMPORTS" | grep . | sort -u | tr '\n' ' ')"

# --- Version record ----------------------------------------------------------
rc=$("$WINDRES" -J coff -i "$dll" -O rc 2>&1) || fail "windres cannot read the resources: $rc"
expect_eq "resource types" "$(grep -c '^/\* Type:' <<<"$rc")" "1"
expect_eq "the resource is the version record" "$(sed -n 's|^/\* Type: \(.*\)$|\1|p' <<<"$rc")" "version"
expect_eq "version record identifier and language" \
  "$(grep -E '^(LANGUAGE|[0-9]+ VERSIONINFO)' <<<"$rc" | tr '\n' '|')" "LANGUAGE 9, 1|1 VERSIONINFO|"
block=$(sed -n '/^BEGIN/,/^END/p' <<<"$rc")
if [ "$BUILD_STRINGS" = 1 ]; then
  # The build's strings (cmake/build_info.cmake): ProductName names the
  # build; Comments says the same except in vek_ctrlDLL.dll, whose record
  # keeps it empty.
  product=$(sed -n 's/^      VALUE "ProductName", "\(.*\)"$/\1/p' <<<"$block")
  build=$(sed -n 's/^vek_ctrl (\(.*\))$/\1/p' <<<"$product")
  if [[ $build =~ ^${version//./\.},\ commit\ ([0-9a-f]{12}(-modified)?|unknown),\ ([0-9]{4}-[0-9]{2}-[0-9]{2}|unknown)$ ]]; then
    pass "ProductName names the build: $product"
  else
    fail "ProductName [$product] does not name the build"
  fi
  comments=$build
  [ "$module" != vek_ctrlDLL.dll ] || comments=""
  copyright="$(grep -m1 '^Copyright ' "$(dirname "$0")/../LICENSE"), MIT License"
  build_values='      VALUE "Comments", "'"$comments"'"
      VALUE "CompanyName", "vek_ctrl developers"
      VALUE "FileDescription", "'"$base_name"'"
      VALUE "FileVersion", "'"$major, $minor, $patch, $tweak"'"
      VALUE "InternalName", "'"$base_name"'"
      VALUE "LegalCopyright", "'"$copyright"'"
      VALUE "LegalTrademarks", ""
      VALUE "OriginalFilename", "'"$module"'"
      VALUE "PrivateBuild", ""
      VALUE "ProductName", "'"$product"'"
      VALUE "ProductVersion", "'"$major, $minor, $patch, $tweak"'"
      VALUE "SpecialBuild", ""'
else
  build_values='      VALUE "Comments", ""
      VALUE "FileDescription", "'"$base_name"'"
      VALUE "FileVersion", "'"$major, $minor, $patch, $tweak"'"
      VALUE "InternalName", "'"$base_name"'"
      VALUE "LegalTrademarks", ""
      VALUE "OriginalFilename", "'"$module"'"
      VALUE "PrivateBuild", ""
      VALUE "ProductVersion", "'"$major, $minor, $patch, $tweak"'"
      VALUE "SpecialBuild", ""'
fi
expected_block='BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
'"$build_values"'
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
