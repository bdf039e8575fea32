#!/bin/sh
# Compile-checks the Windows build with mingw-w64 so it never rots:
#  1. the Windows layer with the project's warning set, as errors;
#  2. the OS-free units that need no Linux-only library, built for Windows;
#  3. a small program linked from those objects that uses every operation of the
#     platform layer, so a missing import or library shows up here too.
# Nothing is run: this machine has no Windows.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
CXX=${CXX_MINGW:-x86_64-w64-mingw32-g++-posix}
command -v "$CXX" >/dev/null 2>&1 || CXX=x86_64-w64-mingw32-g++
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "windows-check: no mingw-w64 C++ compiler (Debian package g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tovi-windows-check.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# Header-only libraries shared with the Linux build; linked in one by one so the
# Linux system headers stay out of the Windows build.
mkdir -p "$work/include"
ln -s /usr/include/nlohmann "$work/include/nlohmann"

warn="-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wconversion -Wformat=2 -Werror"
defs="-DTOVI_VERSION=\"1.0.0\" -DTOVI_DISCOVERY_URL=\"https://hub.invalid/remote/hub.json\""
defs="$defs -DTOVI_DEFAULT_HUB=\"\" -DTOVI_APP_HOST=\"app.invalid\" -DTOVI_FALLBACK_STUN=\"stun.invalid:3478\""
cxx() {
  # shellcheck disable=SC2086
  "$CXX" -std=c++20 $warn $defs -I"$here/src/agent" -I"$here/src/agent/platform" -I"$work/include" "$@"
}

# Units that must build for Windows: the Windows layer and the OS-free code that
# depends only on the standard library and header-only libraries.
objs=""
for unit in platform/windows/win platform/windows/files platform/windows/instance \
    platform/windows/power platform/windows/input platform/windows/shell \
    platform/windows/process platform/windows/tray platform/common input log agent tray; do
  echo "== compile: src/agent/$unit.cpp"
  obj="$work/$(echo "$unit" | tr / _).o"
  cxx -O1 -c "$here/src/agent/$unit.cpp" -o "$obj"
  objs="$objs $obj"
done

echo "== compile: built-in assets"
cmake -DOUT="$work/assets_data.cpp" "-DNAMES=pageHtml;logoPng;trayIco" \
  "-DFILES=$here/src/agent/assets/page.html;$here/src/agent/assets/logo.png;$here/src/agent/assets/icon.ico" \
  -P "$here/cmake/embed.cmake"
cxx -c "$work/assets_data.cpp" -o "$work/assets.o"

cat >"$work/check_main.cpp" <<'EOF'
// Uses every operation of the platform layer, so that linking proves each one
// and everything it imports exists for Windows.
#include <cstdio>
#include <string>
#include <vector>

#include "input.h"
#include "log.h"
#include "platform.h"
#include "tray.h"

int main(int argc, char** argv) {
  if (argc < 2) return 0;  // linked, not meant to be run without a reason
  using namespace tovi;
  static AwakeQueue awake(4);
  const bool alone = singleInstance("");
  setDPIAware();
  const auto size = screenSize();
  keepAwake(awake);
  awake.put(true);
  handleInput(R"({"t":"move","x":0.5,"y":0.5})", [](const std::string&) {});
  sendInputs({});
  makePrivateDirs(defaultDataBase() + "\\ToviRemoteCheck");
  if (std::FILE* f = openPrivateAppend(defaultDataBase() + "\\ToviRemoteCheck\\a.log")) std::fclose(f);
  const std::string err = writePrivateFile(defaultDataBase() + "\\ToviRemoteCheck\\b", "x");
  logf("%d %dx%d %s %s %s %s %s", alone, size.first, size.second, err.c_str(), exeDir().c_str(),
       osHostName().c_str(), ffmpegExeName().c_str(), argv[1]);
  ProcessLaunch launch{ffmpegExeName(), {"-version"}, true, true, true};
  if (auto r = startProcess(launch); r.child) {
    unsigned char buf[256];
    while (r.child->read(buf, sizeof buf) > 0) {
    }
    r.child->kill();
    std::printf("%d %s\n", r.child->wait(), r.child->stderrText().c_str());
  }
  openURL("https://example.invalid/");
  openFolder(exeDir());
  if (auto tray = makeTrayFacility()) {
    TrayFacility* t = tray.get();
    tray->run([t] {
      const int item = t->addItem("Quit", "");
      t->addSeparator();
      t->disable(t->addItem("Status", ""));
      t->setTitle(item, "Quit \xe2\x80\xa6");
      t->setTooltip("Tovi Remote");
      t->setClickHandler([t](int) { t->quit(); });
      t->setLeftClick([t] { t->quit(); });
    }, [] {});
  }
  return 0;
}
EOF
echo "== link: platform check program"
cxx -O1 -c "$work/check_main.cpp" -o "$work/check_main.o"
# tray.o needs the hub link and is left out of the program; its compile above is the check.
# shellcheck disable=SC2086
"$CXX" -static -o "$work/tovi-platform-check.exe" "$work/check_main.o" \
  $(echo $objs | tr ' ' '\n' | grep -v '/tray\.o$') "$work/assets.o" -luser32 -lshell32 -ladvapi32
echo "windows-check: ok"
