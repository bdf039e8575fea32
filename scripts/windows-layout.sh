#!/bin/sh
# Lays out the folder a Windows user gets, stripped, from the Windows build (preset windows)
# and the prefix of scripts/windows-deps.sh:
#   tovi-agent.exe, ffmpeg.exe      the agent and its capture program
#   *.dll                           every DLL they and the plugins load that Windows has not
#   lib/gstreamer-1.0/*.dll         the GStreamer plugins of the agent's sessions, found by
#                                   GStreamer relative to its own DLL
# and nothing else. Usage: windows-layout.sh [BUILD_DIR [DEPS_DIR]] (build-windows,
# build-windows-deps); the folder is BUILD_DIR/layout.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-windows}
deps=${2:-$here/build-windows-deps}
prefix=$deps/prefix
host=x86_64-w64-mingw32
out=$build/layout
gcc_dir=$(dirname "$($host-gcc-posix -print-libgcc-file-name)")
# Where the DLLs that Windows does not have are looked for, in order.
search="$prefix/bin $gcc_dir /usr/$host/lib"
# The elements the sessions make (appsrc, rtph264pay, capsfilter, webrtcbin; for the sound
# wasapisrc, audioconvert, audioresample, opusenc, rtpopuspay) and those webrtcbin makes inside
# (rtpbin, rtpfunnel, nicesrc/nicesink, dtls, srtp, sctp, queue, funnel).
plugins="coreelements app rtp rtpmanager nice webrtc dtls srtp sctp wasapi audioconvert audioresample opus"

rm -rf "$out"
mkdir -p "$out/lib/gstreamer-1.0"
cp "$build/tovi-agent.exe" "$out/"
cp "$deps/ffmpeg.exe" "$out/"
for p in $plugins; do
  cp "$prefix/lib/gstreamer-1.0/libgst$p.dll" "$out/lib/gstreamer-1.0/"
done

# The DLLs each file imports, followed until nothing new is found.
queue=$(find "$out" -name '*.exe' -o -name '*.dll')
while [ -n "$queue" ]; do
  next=""
  for f in $queue; do
    for dll in $($host-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'); do
      [ -e "$out/$dll" ] && continue
      for d in $search; do
        if [ -e "$d/$dll" ]; then
          cp "$d/$dll" "$out/"
          next="$next $out/$dll"
          break
        fi
      done
    done
  done
  queue=$next
done

find "$out" -name '*.exe' -o -name '*.dll' | while read -r f; do $host-strip --strip-unneeded "$f"; done
echo "windows-layout: $out: $(find "$out" -type f | wc -l) files, $(du -sm "$out" | cut -f1) MB"
