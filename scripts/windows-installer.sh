#!/bin/sh
# Builds ToviRemoteSetup.exe (Debian's nsis, a 64-bit Unicode installer) from the Windows
# layout of scripts/windows-layout.sh. Usage: windows-installer.sh [BUILD_DIR] (build-windows);
# writes BUILD_DIR/ToviRemoteSetup.exe.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-windows}
version=$(sed -n 's/^project(tovi_remote VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
makensis -V2 -NOCD -DVERSION="$version" -DLAYOUT="$build/layout" \
  -DICON="$here/src/agent/assets/icon.ico" -DOUTFILE="$build/ToviRemoteSetup.exe" \
  "$here/deploy/windows/installer.nsi"
echo "windows-installer: $build/ToviRemoteSetup.exe ($(du -k "$build/ToviRemoteSetup.exe" | cut -f1) KB)"
