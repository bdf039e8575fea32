#!/bin/sh
# The installed Windows agent under Wine (tests/agent/windows/e2e): the installer's test, the
# whole agent against the real hub and the phone simulator, then the typing benchmark. Each
# runs in a private network namespace with its own Xvfb and throw-away Wine prefix. Needs
# build-windows/ToviRemoteSetup.exe (make windows-installer) and build/tovi-hub (make build).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
start=$(date +%s)
[ -f build-windows/ToviRemoteSetup.exe ] || { echo "windows-agent-test: no build-windows/ToviRemoteSetup.exe (make windows-installer)" >&2; exit 1; }
[ -x build/tovi-hub ] || { echo "windows-agent-test: no build/tovi-hub (make build)" >&2; exit 1; }
cmake --build --preset windows --target wine_desk >/dev/null

export PYTHONPATH="$here/tests/tools:$here/tests/agent/windows/e2e"
export TOVI_BUILD_DIR="$here/build" TOVI_WINDOWS_BUILD="$here/build-windows"
status=0
tests/tools/netns-run.sh /usr/bin/python3 -m pytest -q -x -p no:cacheprovider \
  tests/agent/windows/e2e || status=$?
if [ $status -eq 0 ]; then
  tests/tools/netns-run.sh /usr/bin/python3 tests/agent/windows/e2e/bench_wine_typing.py || status=$?
fi
echo "windows-agent-test: $(($(date +%s) - start)) s"
exit $status
