#!/usr/bin/env bash
# A shared library exports exactly the expected functions, and carries its
# SONAME.
#   check_exports.sh LIB                       the record library's five
#   check_exports.sh LIB SONAME NAME...        any other
set -euo pipefail
lib="$1"
if [ $# -gt 1 ]; then
  want_soname=$2
  shift 2
  expected=$(printf '%s\n' "$@" | sort)
else
  want_soname=libvek_ctrl.so.1
  expected=$'DllVekCtrlGet\nDllVekCtrlInitClient\nDllVekCtrlInitServer\nDllVekCtrlSet\nfnVek_ctrlDLL'
fi
actual=$(nm -D --defined-only "$lib" | awk '{print $2, $3}' | sort -k2)
names=$(printf '%s\n' "$actual" | awk '{print $2}')
if [ "$names" != "$expected" ]; then
  echo "exported symbols differ:"; printf '%s\n' "$actual"; exit 1
fi
if printf '%s\n' "$actual" | awk '$1 != "T" {bad=1} END {exit !bad}'; then
  echo "an export is not a function:"; printf '%s\n' "$actual"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "$want_soname" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports ok: $(echo $names); SONAME $soname"
