#!/usr/bin/env bash
# The Windows run-time calls of one Get and one Set, in order, as Wine's relay
# trace shows them for a host that calls the DLL: seek to 0 before the lock,
# the read, the write and the unlock; one request of 1752 (0x6d8) bytes each.
#   check_runtime_calls.sh WINE DLL INCLUDE_DIR IMPORT_LIB CC
# (the host is tests/syscall_host.c, next to this script)
# WINEPREFIX must name a ready prefix of the right bitness.
set -euo pipefail
wine=$1 dll=$2 include=$3 importlib=$4 cc=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$dll" "$work/"
"$cc" -I"$include" "$(dirname "$0")/syscall_host.c" "$importlib" -o "$work/host.exe"
head -c 1752 /dev/zero > "$work/vek_ctrl.tmp"

expected_get='_lseek(3,0,0) _locking(3,2,6d8) _lseek(3,0,0) _read(3,BUF,6d8) _lseek(3,0,0) _locking(3,0,6d8) _close(3)'
expected_set='_lseek(3,0,0) _locking(3,2,6d8) _lseek(3,0,0) _read(3,BUF,6d8) _lseek(3,0,0) _write(3,BUF,6d8) _lseek(3,0,0) _locking(3,0,6d8) _close(3)'
status=0
for op in get set; do
  calls=$(cd "$work" && WINEDEBUG=+relay "$wine" ./host.exe vek_ctrl.tmp 1 $op 2>&1 |
    grep -E 'Call msvcrt\._(lseek|locking|read|write|close)\(' |
    sed -E 's/^[0-9a-f]+:Call msvcrt\.//; s/ ret=.*//; s/\b0+([0-9a-f])/\1/g; s/^(_read|_write)\(([0-9a-f]+),[0-9a-f]+,/\1(\2,BUF,/' |
    grep -vE '^_(read|write)\((0|1|2),' | tr '\n' ' ' | sed 's/ $//')
  # _locking's mode 2 is _LK_NBLCK, 0 is _LK_UNLCK.
  eval expected=\$expected_$op
  if [ "$calls" = "$expected" ]; then
    echo "ok:   $op makes the run-time calls $calls"
  else
    echo "FAIL: $op made [$calls], expected [$expected]"
    status=1
  fi
done
exit $status
