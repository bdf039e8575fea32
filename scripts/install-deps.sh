#!/bin/sh
# Installs the Debian 12 packages of scripts/packages.txt that are missing, and the
# browser-test driver (playwright-core, which uses Debian's chromium; it never
# downloads a browser). Run as root; safe to run again.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
pkgs=$(grep -v '^#' "$here/scripts/packages.txt" | tr '\n' ' ')
command -v node >/dev/null 2>&1 || pkgs="$pkgs nodejs npm"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $missing
fi
if [ -f "$here/tests/package.json" ] && [ ! -d "$here/tests/node_modules/playwright-core" ]; then
  (cd "$here/tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
