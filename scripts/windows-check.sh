#!/bin/sh
# Compile-checks the Windows layer with mingw-w64 so it never rots.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
CXX=${CXX_MINGW:-x86_64-w64-mingw32-g++-posix}
command -v "$CXX" >/dev/null 2>&1 || CXX=x86_64-w64-mingw32-g++
for f in "$here"/src/winapi_windows.cpp; do
  echo "== $f"
  "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DTOVI_VERSION='"1.0.0"' -I"$here/src" "$f"
done
