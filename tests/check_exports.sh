#!/usr/bin/env bash
# The shared library exports exactly the five functions, and carries a SONAME.
set -euo pipefail
lib="$1"
expected=$'DllVekCtrlGet\nDllVekCtrlInitClient\nDllVekCtrlInitServer\nDllVekCtrlSet\nfnVek_ctrlDLL'
actual=$(nm -D --defined-only "$lib" | awk '{print $2, $3}' | sort)
names=$(printf '%s\n' "$actual" | awk '{print $2}')
if [ "$names" != "$expected" ]; then
  echo "exported symbols differ:"; printf '%s\n' "$actual"; exit 1
fi
if printf '%s\n' "$actual" | awk '$1 != "T" {bad=1} END {exit !bad}'; then
  echo "an export is not a function:"; printf '%s\n' "$actual"; exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
[ "$soname" = "libvek_ctrl.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports ok: $(echo $names); SONAME $soname"
