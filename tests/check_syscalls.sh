#!/usr/bin/env bash
# The system calls of one Get and one Set, counted by strace over 50 calls
# each and set against a run that makes no call:
#   Get: openat, fcntl (lock), pread64, fcntl (unlock), close;
#   Set: the same and one pwrite64.  No lseek, ever.
#   check_syscalls.sh HOST_PROGRAM   (tests/syscall_host.c)
set -euo pipefail
host=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 1752 /dev/zero > "$work/vek_ctrl.tmp"

count() { # count OP N SYSCALL
  strace -f -qq -c -o "$work/out" "$host" "$work/vek_ctrl.tmp" "$2" "$1" >/dev/null
  awk -v s="$3" '$NF == s { n = ($4 ~ /^[0-9]+$/) ? $4 : $3 } END { print n + 0 }' "$work/out"
}
status=0
for op in get set; do
  for expect in openat:1 fcntl:2 pread64:1 close:1 lseek:0 "pwrite64:$([ $op = set ] && echo 1 || echo 0)"; do
    call=${expect%%:*} want=${expect##*:}
    per=$(( ( $(count $op 50 "$call") - $(count $op 0 "$call") ) ))
    if [ "$per" -ne $(( want * 50 )) ]; then
      echo "FAIL: 50 x $op made $per $call calls, expected $(( want * 50 ))"
      status=1
    fi
  done
  [ $status -eq 0 ] && echo "ok:   $op: one openat, two fcntl, one pread64$([ $op = set ] && echo ', one pwrite64'), one close"
done
exit $status
