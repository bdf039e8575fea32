#!/bin/sh
# Builds the Windows layer, the OS-free core and their tests with mingw-w64 (preset
# windows-tests) and runs the tests under Wine: on a private Xvfb with trayer as the
# notification area, in a throw-away Wine prefix, with Wine's browser setting pointed at
# a script that records what would have been opened.
#
# Wine's background processes inherit the caller's output: wineserver and wineboot start
# with their output sent to /dev/null, and `wineserver -k` ends them at the end, or the
# calling step would never see its end.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
start=$(date +%s)

cmake --preset windows-tests >/dev/null
cmake --build --preset windows-tests -j2

work=$(mktemp -d "${TMPDIR:-/tmp}/tovi-wine.XXXXXX")
xpid=""
tpid=""
cleanup() {
  WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true
  [ -n "$tpid" ] && kill "$tpid" 2>/dev/null || true
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# A display of our own, with a notification area for the icon to dock into.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
DISPLAY=":$(cat "$work/display")"
export DISPLAY
trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
tpid=$!

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko set-up dialogs in a fresh prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wine wineboot -i >/dev/null 2>&1

# Wine hands http addresses to the programs listed in its browser setting; the tests set
# it to this script, which only writes the address down.
cat >"$work/browser.sh" <<'SH'
#!/bin/sh
printf '%s\n' "$1" >>"$(dirname "$0")/opened.txt"
SH
chmod +x "$work/browser.sh"
export TOVI_BROWSER_CAPTURE="$work/browser.sh"

status=0
ctest --preset windows-tests -j2 || status=$?
echo "windows-test: $(($(date +%s) - start)) s"
exit $status
