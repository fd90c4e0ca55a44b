# The Python package (bindings/python) against the native build's libraries,
# with Debian's python3 and pytest: the record against the header and vekctl
# (out-of-range values refused), every failure's errno, the watch, the
# example peer and the README's peer with the C host (examples/c), the
# example host with the C peer, a request an earlier run left, a third
# writer; `pip install` into a virtual environment offline, its version from
# the header, its type hints under mypy.  Then the C# declarations and peer
# (bindings/csharp) under Mono: NUnit tests of the record, a failure's reason
# and the watch, attaching as the client, the C# peer with the C host.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base python
cd "$ROOT"
build_preset default vek_ctrl vek_ctrl_watch vek_c_host vek_c_peer vekctl vek_test_peer
export VEK_CTRL_BUILD=$ROOT/build VEK_CTRL_TEST_STRICT=1 PYTHONDONTWRITEBYTECODE=1
export LD_LIBRARY_PATH=$ROOT/build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
step "Python: bindings/python/tests"
PYTHONPATH=$ROOT/bindings/python /usr/bin/python3 -m pytest -p no:cacheprovider -q -r a \
  bindings/python/tests
step "C#: bindings/csharp/tests"
bash bindings/csharp/tests/run.sh "$ROOT/build"
