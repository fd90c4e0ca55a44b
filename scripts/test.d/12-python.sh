# The Python package (bindings/python) against the native build's libraries,
# with Debian's python3 and pytest: the record against the header and vekctl,
# every failure's errno, the watch, the example peer with the C host and the
# example host with the C peer; and the C# declarations (docs/csharp)
# compiled by Mono's mcs and run against the same library.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need base python
cd "$ROOT"
cmake --preset default >/dev/null
cmake --build --preset default -j "$JOBS" --target vek_ctrl vek_ctrl_watch vek_host vek_peer vekctl
export VEK_CTRL_BUILD=$ROOT/build VEK_CTRL_TEST_STRICT=1 PYTHONDONTWRITEBYTECODE=1
export LD_LIBRARY_PATH=$ROOT/build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export PYTHONPATH=$ROOT/bindings/python
/usr/bin/python3 -m pytest -p no:cacheprovider -q -r a bindings/python/tests
