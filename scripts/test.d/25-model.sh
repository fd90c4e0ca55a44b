# The model check of the control file's protocol (tests/model): spin searches
# every interleaving of two hosts attaching at once, a host and its peer
# exchanging requests and answers through Get, Set and the watch, a reader
# without a lock, a third writer, a host killed and restarted; every property
# must hold, and the old attach, the old pid rule, the old watch, the reader
# under a lock and the old owner probe must each show their counterexample.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need model
bash "$ROOT/tests/model/check.sh"
