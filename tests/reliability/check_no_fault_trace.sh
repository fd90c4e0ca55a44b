#!/usr/bin/env bash
# The fault points leave no trace in the release library: no symbol and no
# string of the fault-injection state.  The same search over a test binary
# that carries them must find them, or the search itself proves nothing.  NM
# may name the nm for the files' format (Windows builds: the MinGW one).
set -euo pipefail
lib="$1"
faulty="$2"
pattern='vek5fault|fault_injection|skipPauses'
nm=${NM:-nm}
traces() { { "$nm" -C "$1" 2>/dev/null; "$nm" -D -C "$1" 2>/dev/null; "$nm" "$1" 2>/dev/null; strings -a "$1"; } | grep -E "$pattern" || true; }
found=$(traces "$faulty")
if [ -z "$found" ]; then
  echo "the search finds nothing in $faulty either: it proves nothing"; exit 1
fi
leaked=$(traces "$lib")
if [ -n "$leaked" ]; then
  echo "fault-injection traces in $lib:"; printf '%s\n' "$leaked" | head -20; exit 1
fi
echo "no fault-injection trace in $(basename "$lib") ($(printf '%s\n' "$found" | wc -l) in the test binary)"
