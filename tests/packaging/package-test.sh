#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the Debian package,
# unpacks it into a temporary root, and runs the installed drvhost check from
# each place on an installed example.
#   package-test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d /tmp/mqtt-driver-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

check_installed() {
  local root=$1
  local drvhost example
  drvhost=$(find "$root" -path '*/bin/drvhost' -type f | head -n 1)
  example=$(find "$root" -path '*/mqtt-driver/examples/basic-publish.xml' | head -n 1)
  [ -x "$drvhost" ] || { echo "no installed drvhost under $root" >&2; return 1; }
  [ -n "$example" ] || { echo "no installed examples under $root" >&2; return 1; }
  find "$root" -name libmqtt_driver.so | grep -q . || { echo "no plug-in under $root" >&2; return 1; }
  find "$root" -name IDDriver.h | grep -q . || { echo "no interface header under $root" >&2; return 1; }
  # A cross build's drvhost runs under the build's emulator.
  ${MQTT_EMULATOR:-} "$drvhost" check "$example" >"$work/check.out"
  grep -q '0 warnings, 0 errors' "$work/check.out"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_installed "$work/prefix"
echo "install into a prefix: ok"

if ! (cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log" >&2
  exit 1
fi
deb=$(find "$work/pkg" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || { echo "no package built" >&2; exit 1; }
dpkg-deb --info "$deb" | grep -q 'Package: mqtt-driver'
dpkg-deb -x "$deb" "$work/root"
check_installed "$work/root"
echo "debian package $(basename "$deb"): ok"
