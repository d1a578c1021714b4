#!/usr/bin/env bash
# Builds the Debian packages (mqtt-driver, mqtt-driver-dev and the debug
# symbols) in a build folder of their own, without the test suites, and
# prints the path of each package, one a line.
#   tools/package.sh [BUILD_DIR] [CMAKE_ARGUMENT...]
# BUILD_DIR defaults to build-package; further arguments go to cmake (for
# instance -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake).
# MQTT_JOBS sets the build's -j (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
[ $# -gt 0 ] && shift
jobs=${MQTT_JOBS:-6}

echo "=== ${dir}: configure (tests off)" >&2
cmake -S . -B "$dir" -DMQTT_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log" >&2; exit 1; }
echo "=== ${dir}: build -j${jobs}" >&2
cmake --build "$dir" -j"$jobs" >&2
echo "=== ${dir}: cpack" >&2
rm -f "$dir"/*.deb "$dir"/*.ddeb
(cd "$dir" && cpack -G DEB) >&2

# CPack writes the debug-symbol package's md5sums with the staging folder's
# absolute paths and gives it no documentation folder: rebuilt with sums of
# the files as installed and the folder linked to mqtt-driver's, as Debian's
# own -dbgsym packages have it (the package depends on mqtt-driver).
mend_dbgsym() {
  local ddeb=$1 tree
  tree=$(mktemp -d "$dir/dbgsym.XXXXXX")
  dpkg-deb -R "$ddeb" "$tree/root"
  mkdir -p "$tree/root/usr/share/doc"
  ln -s mqtt-driver "$tree/root/usr/share/doc/mqtt-driver-dbgsym"
  (cd "$tree/root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  dpkg-deb --root-owner-group -b "$tree/root" "$ddeb" >/dev/null
  rm -rf "$tree"
}
for ddeb in "$dir"/*.ddeb; do
  [ -e "$ddeb" ] && mend_dbgsym "$ddeb"
done
find "$dir" -maxdepth 1 \( -name '*.deb' -o -name '*.ddeb' \) | sort
