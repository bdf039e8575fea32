#!/bin/sh
# Builds the Debian package of the hub from a built tovi-hub, as an operator installs it:
#   deploy/make-hub-deb.sh BINARY OUTDIR [VERSION]
# /usr/bin/tovi-hub, the sandboxed systemd unit (deploy/tovi-hub.service), the example
# configuration as the conffile /etc/tovi-hub/hub.json, /var/lib/tovi-hub and a tovi-hub system
# user made at install; purging removes the user and every file the package or the hub made.
# Prints the package's path.
set -eu
bin=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
version=${3:-$(sed -n 's/^project(tovi_remote VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")}
arch=$(dpkg --print-architecture)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/tovi-hub" \
  "$root/usr/share/doc/tovi-hub" "$root/var/lib/tovi-hub"
install -m 0755 "$bin" "$root/usr/bin/tovi-hub"
strip --strip-unneeded "$root/usr/bin/tovi-hub"
sed 's|/usr/local/bin/tovi-hub|/usr/bin/tovi-hub|g' "$here/tovi-hub.service" \
  >"$root/lib/systemd/system/tovi-hub.service"
chmod 0644 "$root/lib/systemd/system/tovi-hub.service"
install -m 0640 "$here/hub.json" "$root/etc/tovi-hub/hub.json"
install -m 0644 "$here/turnserver.conf" "$here/haproxy.cfg" "$here/hub-instance.json" \
  "$root/usr/share/doc/tovi-hub/"

# The libraries the binary links, as package dependencies.
mkdir -p "$tmp/src/debian"
printf 'Source: tovi-hub\n\nPackage: tovi-hub\nArchitecture: any\n' >"$tmp/src/debian/control"
deps=$(cd "$tmp/src" && dpkg-shlibdeps -O -e"$root/usr/bin/tovi-hub" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')

size=$(du -sk "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: tovi-hub
Version: $version
Architecture: $arch
Maintainer: Tovi Remote <hub@tovi-remote.example>
Depends: $deps, adduser
Installed-Size: $size
Section: net
Priority: optional
Description: Tovi Remote signalling hub
 Relays the signalling between Tovi Remote agents on PCs and the phones paired with
 them, serves the phone app and hands out TURN credentials. Edit
 /etc/tovi-hub/hub.json, then: systemctl enable --now tovi-hub
CONTROL
echo /etc/tovi-hub/hub.json >"$root/DEBIAN/conffiles"

cat >"$root/DEBIAN/postinst" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = configure ]; then
  if ! getent passwd tovi-hub >/dev/null; then
    adduser --system --group --no-create-home --home /var/lib/tovi-hub \
      --shell /usr/sbin/nologin --quiet tovi-hub
  fi
  install -d -m 0700 -o tovi-hub -g tovi-hub /var/lib/tovi-hub
  chown root:tovi-hub /etc/tovi-hub /etc/tovi-hub/hub.json
  chmod 0750 /etc/tovi-hub
  chmod 0640 /etc/tovi-hub/hub.json
  if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
fi
SCRIPT
cat >"$root/DEBIAN/prerm" <<'SCRIPT'
#!/bin/sh
set -e
if [ -d /run/systemd/system ] && [ "$1" = remove ]; then
  systemctl stop tovi-hub.service 2>/dev/null || true
  systemctl disable tovi-hub.service 2>/dev/null || true
fi
SCRIPT
cat >"$root/DEBIAN/postrm" <<'SCRIPT'
#!/bin/sh
set -e
if [ "$1" = purge ]; then
  rm -rf /var/lib/tovi-hub /etc/tovi-hub
  if getent passwd tovi-hub >/dev/null; then deluser --system --quiet tovi-hub || true; fi
  if getent group tovi-hub >/dev/null; then delgroup --system --quiet tovi-hub || true; fi
fi
if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
SCRIPT
chmod 0755 "$root/DEBIAN/postinst" "$root/DEBIAN/prerm" "$root/DEBIAN/postrm"

mkdir -p "$out"
deb=$out/tovi-hub_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
