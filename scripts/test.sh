#!/usr/bin/env bash
# Runs every test: each stage in scripts/test.d, in order.  Each stage installs
# what it needs through scripts/deps.sh (VEK_NO_INSTALL=1: nothing is
# installed).  STAGES="10 20" runs only those.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need base

failed=()
for stage in "$ROOT"/scripts/test.d/*.sh; do
  name=$(basename "$stage" .sh)
  if [ -n "${STAGES:-}" ] && ! [[ " $STAGES " == *" ${name%%-*} "* ]]; then continue; fi
  echo
  echo "=================== $name ==================="
  start=$(date +%s)
  if bash "$stage"; then
    echo "=== $name passed ($(( $(date +%s) - start )) s)"
  else
    echo "=== $name FAILED ($(( $(date +%s) - start )) s)"
    failed+=("$name")
  fi
done
echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
