#!/usr/bin/env bash
# The VBA and Delphi declarations of docs/windows.md against the stdcall
# companion and the header:
#   every function either declares from vek_ctrl_stdcall.dll is one of its
#   exports (src/stdcall/vek_ctrl_stdcall.def), each with the size of
#   arguments it declares, and Delphi's unit declares all four;
#   the Delphi unit compiles with Free Pascal in Delphi mode, and its record
#   has the header's size and every field's offset (a program of the unit's
#   record beside a C program of the header's, both printing them);
#   the VBA block's offsets are the header's.
#
#   tests/check_stdcall_docs.sh        (needs fpc and cc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
doc=$root/docs/windows.md
fail() { echo "FAIL: $*"; exit 1; }

block() { # language: the first fenced block of that language in the notes
  awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && /^```/ { exit } on' "$doc"
}
block pascal > "$work/VekCtrl.pas"
block vb > "$work/declares.bas"
[ -s "$work/VekCtrl.pas" ] || fail "no pascal block in docs/windows.md"
[ -s "$work/declares.bas" ] || fail "no vb block in docs/windows.md"

# name -> bytes of arguments, from the .def of the import libraries.
declare -A size_of
while read -r name ordinal; do
  size_of[${name%@*}]=${name#*@}
done < <(sed -n 's/^ *\(DllVekCtrl[A-Za-z]*@[0-9]*\) *\(@[0-9]*\)$/\1 \2/p' \
  "$root/src/stdcall/vek_ctrl_stdcall.def")
[ ${#size_of[@]} -eq 4 ] || fail "vek_ctrl_stdcall.def lists ${#size_of[@]} functions, not 4"

# VBA: Declare Function NAME Lib "vek_ctrl_stdcall.dll" (ARGS) - each
# argument a 32-bit value (ByVal String and ByRef are pointers).
vba=$(tr -d '\r' < "$work/declares.bas" | sed ':a; /_$/ { N; s/ _\n *//; ba }' |
  sed -n 's/.*Declare Function \([A-Za-z]*\) Lib "vek_ctrl_stdcall.dll" *(\(.*\)) As .*/\1|\2/p')
[ -n "$vba" ] || fail "no Declare of vek_ctrl_stdcall.dll in the VBA block"
while IFS='|' read -r name args; do
  [ -n "${size_of[$name]:-}" ] || fail "VBA declares $name, which vek_ctrl_stdcall.dll does not export"
  count=0
  [ -z "$args" ] || count=$(awk -F, '{ print NF }' <<<"$args")
  [ $((count * 4)) -eq "${size_of[$name]}" ] ||
    fail "VBA declares $name with $count arguments; it takes ${size_of[$name]} bytes"
  echo "ok:   VBA Declare $name: $count arguments, ${size_of[$name]} bytes, an export"
done <<<"$vba"

# Delphi: function NAME(ARGS): TYPE; stdcall; and NAME; external ... name 'NAME';
for name in "${!size_of[@]}"; do
  grep -q "^function $name\b.*; stdcall;$" "$work/VekCtrl.pas" || fail "the Delphi unit does not declare $name stdcall"
  grep -q "^function $name; external VekCtrlLibrary name '$name';$" "$work/VekCtrl.pas" ||
    fail "the Delphi unit does not import $name by its name"
done
grep -q "^  VekCtrlLibrary = 'vek_ctrl_stdcall.dll';$" "$work/VekCtrl.pas" ||
  fail "the Delphi unit does not name vek_ctrl_stdcall.dll"
echo "ok:   the Delphi unit imports the four functions by name from vek_ctrl_stdcall.dll, stdcall"

# The record: offsets from the unit (Free Pascal, Delphi mode) and from the
# header.  The unit's imports are satisfied by a stub the program never calls.
fields=(ownerPid valueA valueB shortText keptValue valueC textA textB textC sequence starMark freeArea tailValue)
{
  echo "program offsets;"
  echo "uses VekCtrl;"
  echo "var r: TCtrlRecord;"
  echo "begin"
  echo "  WriteLn(SizeOf(TCtrlRecord));"
  for f in "${fields[@]}"; do echo "  WriteLn('$f ', PtrUInt(@r.$f) - PtrUInt(@r));"; done
  echo "end."
} > "$work/offsets.pas"
{
  echo '#include <stddef.h>'
  echo '#include <stdio.h>'
  echo '#include "vek_ctrl.h"'
  echo 'int main(void) {'
  echo '    printf("%u\n", (unsigned)sizeof(CtrlRecord));'
  for f in "${fields[@]}"; do echo "    printf(\"$f %u\\n\", (unsigned)offsetof(CtrlRecord, $f));"; done
  echo '    return 0;'
  echo '}'
} > "$work/offsets.c"
cc -I"$root/include" "$work/offsets.c" -o "$work/offsets_c"
printf 'int %s;\n' "${!size_of[@]}" > "$work/stub.c"
cc -c "$work/stub.c" -o "$work/stub.o"
ar rc "$work/libvek_ctrl_stdcall.dll.a" "$work/stub.o"
(cd "$work" && fpc -Mdelphi -Fl"$work" -Fu"$work" offsets.pas >"$work/fpc.log" 2>&1) ||
  { cat "$work/fpc.log"; fail "the Delphi unit does not compile with fpc -Mdelphi"; }
[ "$("$work/offsets")" == "$("$work/offsets_c")" ] ||
  fail "the Delphi record differs from the header's: $(diff <("$work/offsets") <("$work/offsets_c") | tr '\n' ' ')"
echo "ok:   the Delphi unit compiles (fpc -Mdelphi); its record: $(("$work/offsets") | tr '\n' ' ')"

# VBA: the offsets it names.
while read -r field offset; do
  want=$("$work/offsets_c" | awk -v f="$field" '$1 == f { print $2 }')
  [ "$offset" == "$want" ] || fail "VBA's offset of $field is $offset, the header's $want"
  echo "ok:   VBA's offset of $field: $offset"
done < <(sed -n 's/^Private Const OFFSET_\([A-Z_]*\) As Long = \([0-9]*\)$/\1 \2/p' "$work/declares.bas" |
  awk '{ n = split(tolower($1), w, "_"); s = w[1]; for (i = 2; i <= n; i++) s = s toupper(substr(w[i], 1, 1)) substr(w[i], 2); print s, $2 }')
size=$(sed -n 's/^Private Const CTRL_RECORD_SIZE As Long = \([0-9]*\)$/\1/p' "$work/declares.bas")
[ "$size" == "$("$work/offsets_c" | head -1)" ] || fail "VBA's record size is [$size]"
echo "all checks passed for the VBA and Delphi declarations"
