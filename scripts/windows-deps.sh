#!/bin/sh
# Builds the libraries the Windows agent links, and a static ffmpeg.exe, from Debian 12's own
# source packages with mingw-w64, into one prefix:
#   OpenSSL 3, zlib, libffi, PCRE2, libqrencode (static), a gettext stub, GLib, GStreamer core
#   with the plugins of base, good and bad the agent's sessions use, libsrtp2, libnice; x264 and
#   FFmpeg (gdigrab,
#   lavfi, the filters of the agent's command lines, FLV, libx264, Media Foundation's encoder).
#
# The sources come through apt with a private deb-src list, lists folder and cache (the
# system's apt configuration is not read). The result lives in a cache folder named by a key
# made of the source versions and this script, so a second run with the same key only checks
# the key. build-windows-deps in the checkout links to the result:
#   build-windows-deps/prefix       bin/ lib/ include/ of the libraries
#   build-windows-deps/ffmpeg.exe   the capture program, linked statically
#
# Environment: TOVI_WINDOWS_CACHE (default ~/.cache/tovi-windows), TOVI_JOBS (default: the
# number of cores, at most 6).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOVI_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tovi-windows}
jobs=${TOVI_JOBS:-$(nproc)}
[ "$jobs" -gt 6 ] && jobs=6
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
started=$(date +%s)

pkgs="openssl zlib libffi pcre2 qrencode glib2.0 opus gstreamer1.0 gst-plugins-base1.0 gst-plugins-good1.0
libsrtp2 libnice gst-plugins-bad1.0 x264 ffmpeg"

# ---- the private apt set-up: Debian's deb-src entries, nothing of the system's lists ----
apt_dir=$cache/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/parts/debian-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: $keyring

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $keyring
EOF
apt_opts="-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=$apt_dir/parts
 -o Dir::State::Lists=$apt_dir/lists -o Dir::Cache=$apt_dir/cache -o Dir::Cache::archives=$apt_dir/archives
 -o Debug::NoLocking=1 -o APT::Sandbox::User=root -q"
# The source lists are fetched again when they are older than six hours.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mmin -360 2>/dev/null | head -1)" ]; then
  # shellcheck disable=SC2086
  apt-get $apt_opts update >/dev/null
fi

# The .dsc of each package names its version; they and this script make the key.
dscs=""
for p in $pkgs; do
  # shellcheck disable=SC2086
  d=$(apt-get $apt_opts source --print-uris "$p" | awk '{print $2}' | grep '\.dsc$')
  [ -n "$d" ] || { echo "windows-deps: no source package for $p" >&2; exit 1; }
  dscs="$dscs $d"
done
key=$( { echo "$dscs"; cat "$0"; $cc --version | head -1; } | sha256sum | cut -c1-16)
out=$cache/$key
link() { ln -sfn "$out" "$here/build-windows-deps"; }
if [ -f "$out/complete" ]; then
  link
  echo "windows-deps: $out (cached; $(($(date +%s) - started)) s)"
  exit 0
fi

exec 9>"$cache/$key.lock"
flock 9
if [ -f "$out/complete" ]; then link; exit 0; fi
rm -rf "$out"
P=$out/prefix
X=$out/x264
W=$out/work
mkdir -p "$P/bin" "$P/lib/pkgconfig" "$P/include" "$X" "$W"
log=$out/build.log
: >"$log"
step_start=0
step() { step_start=$(date +%s); printf 'windows-deps: %s ...' "$1"; }
done_step() { echo " $(($(date +%s) - step_start)) s"; }
# A failed step shows the end of the log.
trap 'status=$?; [ $status -ne 0 ] && { echo; tail -40 "$log" >&2; }; exit $status' EXIT

step "sources"
cd "$W"
for p in $pkgs; do
  # shellcheck disable=SC2086
  apt-get $apt_opts source --download-only "$p" >>"$log" 2>&1 || {
    # Where the mirror lacks the packaging file of qrencode (Debian's mirror here answers 404
    # for it), the upstream tarball apt fetched and checked against the signed index is built
    # as it is.
    [ "$p" = qrencode ] && ls qrencode_*.orig.tar.* >/dev/null 2>&1 || exit 1
    echo "windows-deps: qrencode without Debian's packaging file" >>"$log"
  }
done
for d in *.dsc; do
  if ls "${d%.dsc}".debian.tar.* >/dev/null 2>&1; then
    dpkg-source --no-check -x "$d" "src-${d%.dsc}" >>"$log" 2>&1
  else
    mkdir "src-${d%.dsc}"
    tar -xf "$(echo "${d%%_*}"_*.orig.tar.*)" -C "src-${d%.dsc}" --strip-components=1
  fi
done
src() { echo "$W"/src-"$1"_*; }
done_step

export PKG_CONFIG_LIBDIR="$P/lib/pkgconfig"
export PKG_CONFIG_PATH=""
cat >"$W/cross.txt" <<EOF
[binaries]
c = '$cc'
cpp = '$cxx'
ar = '$host-ar'
strip = '$host-strip'
windres = '$host-windres'
pkgconfig = 'pkg-config'
nasm = 'nasm'

[properties]
pkg_config_libdir = '$P/lib/pkgconfig'

[built-in options]
c_args = ['-I$P/include']
cpp_args = ['-I$P/include']
c_link_args = ['-L$P/lib']
cpp_link_args = ['-L$P/lib']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
# meson with what every package here shares: a release build into the prefix, DLLs only,
# nothing downloaded.
mesonb() {
  name=$1
  shift
  meson setup "$W/build-$name" "$(src "$name")" --cross-file "$W/cross.txt" --prefix "$P" \
    --libdir lib --buildtype release --default-library shared --wrap-mode nodownload "$@" >>"$log" 2>&1
  ninja -C "$W/build-$name" -j "$jobs" install >>"$log" 2>&1
}
autob() {
  dir=$1
  shift
  (cd "$dir" && CC=$cc CXX=$cxx ./configure --host=$host --prefix="$P" --libdir="$P/lib" "$@" &&
    make -j "$jobs" && make install) >>"$log" 2>&1
}

step "openssl"
(cd "$(src openssl)" &&
  CC=$cc AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    ./Configure mingw64 shared no-tests --prefix="$P" --libdir=lib &&
  make -j "$jobs" build_sw && make install_sw) >>"$log" 2>&1
done_step

step "zlib"
# Debian's zlib source has no Windows makefile: the DLL, its import library and zlib.pc.
(cd "$(src zlib)" &&
  $cc -O2 -shared -o "$P/bin/zlib1.dll" -Wl,--out-implib,"$P/lib/libz.dll.a" \
    adler32.c compress.c crc32.c deflate.c gzclose.c gzlib.c gzread.c gzwrite.c infback.c \
    inffast.c inflate.c inftrees.c trees.c uncompr.c zutil.c &&
  cp zlib.h zconf.h "$P/include/") >>"$log" 2>&1
zver=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$P/include/zlib.h")
cat >"$P/lib/pkgconfig/zlib.pc" <<EOF
prefix=$P
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $zver
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
done_step

step "libffi"
autob "$(src libffi)" --disable-docs --disable-static --enable-shared
done_step

step "pcre2"
autob "$(src pcre2)" --disable-static --enable-shared --enable-jit --disable-pcre2-16 \
  --disable-pcre2-32 --disable-pcre2grep-libz --disable-pcre2grep-libbz2 --disable-pcre2test-libreadline
done_step

step "qrencode"
# A static library: the agent's panel draws its QR code with it, and no DLL is added.
(cmake -S "$(src qrencode)" -B "$W/build-qrencode" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$P" -DCMAKE_INSTALL_LIBDIR=lib \
  -DWITH_TOOLS=NO -DWITH_TESTS=NO -DBUILD_SHARED_LIBS=NO &&
  cmake --build "$W/build-qrencode" -j "$jobs" && cmake --install "$W/build-qrencode") >>"$log" 2>&1
done_step

step "libintl"
# GLib insists on a gettext library and Debian has none for mingw; the programs here show
# no translated text, so each function gives back the message it is handed.
cat >"$P/include/libintl.h" <<'EOF'
#ifndef TOVI_LIBINTL_STUB_H
#define TOVI_LIBINTL_STUB_H
#include <locale.h>
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* As gettext's own header: the result is the format its message argument is. */
#define TOVI_FMT(n) __attribute__((__format_arg__(n)))
char *gettext(const char *msgid) TOVI_FMT(1);
char *dgettext(const char *domain, const char *msgid) TOVI_FMT(2);
char *dcgettext(const char *domain, const char *msgid, int category) TOVI_FMT(2);
char *ngettext(const char *msgid, const char *plural, unsigned long n) TOVI_FMT(1) TOVI_FMT(2);
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n) TOVI_FMT(2) TOVI_FMT(3);
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category) TOVI_FMT(2) TOVI_FMT(3);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dir);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
EOF
cat >"$W/intl.c" <<'EOF'
#include <libintl.h>
char *gettext(const char *m) { return (char *)m; }
char *dgettext(const char *d, const char *m) { (void)d; return (char *)m; }
char *dcgettext(const char *d, const char *m, int c) { (void)d; (void)c; return (char *)m; }
char *ngettext(const char *m, const char *p, unsigned long n) { return (char *)(n == 1 ? m : p); }
char *dngettext(const char *d, const char *m, const char *p, unsigned long n) { (void)d; return ngettext(m, p, n); }
char *dcngettext(const char *d, const char *m, const char *p, unsigned long n, int c) { (void)d; (void)c; return ngettext(m, p, n); }
char *textdomain(const char *d) { return (char *)(d ? d : "messages"); }
char *bindtextdomain(const char *d, const char *dir) { (void)d; return (char *)dir; }
char *bind_textdomain_codeset(const char *d, const char *c) { (void)d; return (char *)c; }
EOF
(cd "$W" && $cc -O2 -I"$P/include" -c intl.c -o intl.o && $host-ar rcs "$P/lib/libintl.a" intl.o) >>"$log" 2>&1
done_step

step "glib"
mesonb glib2.0 -Dtests=false -Dman=false -Dgtk_doc=false -Dnls=disabled -Dinstalled_tests=false \
  -Dlibmount=disabled -Dselinux=disabled -Dsysprof=disabled
done_step

step "opus"
# Static: the GStreamer plugin that encodes the PC's sound is its only user. Without the
# fortify checks its configure adds for GCC (they need libssp, which mingw-w64 links only on
# request): a _FORTIFY_SOURCE already set keeps them out.
autob "$(src opus)" --enable-static --disable-shared --disable-doc --disable-extra-programs \
  CPPFLAGS=-D_FORTIFY_SOURCE=0
done_step

off="-Dauto_features=disabled -Dtests=disabled -Dexamples=disabled -Ddoc=disabled -Dnls=disabled"
step "gstreamer"
# shellcheck disable=SC2086
mesonb gstreamer1.0 $off -Dtools=enabled -Dintrospection=disabled -Dbenchmarks=disabled
done_step

step "gst-plugins-base"
# shellcheck disable=SC2086
mesonb gst-plugins-base1.0 $off -Dintrospection=disabled -Dtools=disabled -Dorc=disabled -Dgl=disabled \
  -Dapp=enabled -Dvideotestsrc=enabled -Daudiotestsrc=enabled -Dvideoconvertscale=enabled \
  -Daudioconvert=enabled -Daudioresample=enabled -Dopus=enabled
done_step

step "gst-plugins-good"
# shellcheck disable=SC2086
mesonb gst-plugins-good1.0 $off -Dorc=disabled -Drtp=enabled -Drtpmanager=enabled -Dudp=enabled
done_step

step "libsrtp2"
mesonb libsrtp2 -Dcrypto-library=openssl -Dtests=disabled -Dpcap-tests=disabled -Ddoc=disabled
done_step

step "libnice"
mesonb libnice -Dcrypto-library=openssl -Dgstreamer=enabled -Dgupnp=disabled -Dtests=disabled \
  -Dexamples=disabled -Dintrospection=disabled -Dgtk_doc=disabled
done_step

step "gst-plugins-bad"
# shellcheck disable=SC2086
mesonb gst-plugins-bad1.0 $off -Dintrospection=disabled -Dorc=disabled -Dgl=disabled \
  -Dwebrtc=enabled -Ddtls=enabled -Dsrtp=enabled -Dsctp=enabled -Dsctp-internal-usrsctp=enabled \
  -Dwasapi=enabled
done_step

step "x264"
(cd "$(src x264)" &&
  CC=$cc ./configure --host=$host --cross-prefix=$host- --prefix="$X" --enable-static \
    --disable-cli --disable-opencl &&
  make -j "$jobs" && make install) >>"$log" 2>&1
done_step

step "ffmpeg"
# Only what the agent's Windows command lines and its encoder probe use.
mkdir -p "$W/build-ffmpeg"
(cd "$W/build-ffmpeg" &&
  PKG_CONFIG_LIBDIR="$X/lib/pkgconfig" "$(src ffmpeg)/configure" --target-os=mingw32 --arch=x86_64 \
    --enable-cross-compile --cross-prefix=$host- --cc=$cc --cxx=$cxx --pkg-config=pkg-config \
    --pkg-config-flags=--static --extra-ldflags=-static --prefix="$W/ffmpeg-install" \
    --enable-gpl --enable-libx264 --enable-mediafoundation --disable-autodetect \
    --disable-everything --disable-doc --disable-ffplay --disable-ffprobe --disable-network \
    --disable-debug --enable-indev=gdigrab --enable-indev=lavfi \
    --enable-muxer=flv --enable-muxer=null --enable-encoder=libx264 --enable-encoder=h264_mf \
    --enable-decoder=rawvideo --enable-filter=scale --enable-filter=format --enable-filter=null \
    --enable-filter=color --enable-filter=buffer --enable-filter=buffersink \
    --enable-filter=split --enable-filter=interleave --enable-filter=select \
    --enable-bsf=dump_extradata --enable-protocol=pipe --enable-protocol=file &&
  make -j "$jobs" ffmpeg.exe && cp ffmpeg.exe "$out/ffmpeg.exe") >>"$log" 2>&1
done_step

rm -rf "$W"
touch "$out/complete"
# Results of other keys are out of date.
for d in "$cache"/*; do
  [ -d "$d/prefix" ] && [ "$d" != "$out" ] && rm -rf "$d" "$d.lock"
done
link
echo "windows-deps: $out ($(($(date +%s) - started)) s)"
