#!/usr/bin/env bash
# Cross-builds the driver for 64-bit Arm (aarch64-linux-gnu) and runs its
# tests as arm64 programs under qemu-user-static, against native brokers.
#
#   bash tools/cross-test.sh [extra ctest arguments, e.g. -L unit]
#
# Installs what is missing (as root), builds into build-arm64/, runs ctest
# there and builds the arm64 Debian package (also after failed tests; the
# exit status is ctest's).
# The emulator is named in the toolchain file and called explicitly; nothing
# is registered with binfmt_misc, so a test that execs an arm64 program
# itself gets "Exec format error" unless it starts it through the emulator.
# Native programs from PATH (mosquitto, openssl) start as usual.
# Environment: CROSS_JOBS (build jobs, default nproc), CROSS_TEST_JOBS
# (ctest jobs, default nproc), CROSS_TEST_TIMEOUT (seconds, only for tests
# that set no TIMEOUT of their own, default 600).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-cross-deps.sh

dir=build-arm64
jobs=${CROSS_JOBS:-$(nproc)}
# The emulated tests are CPU-bound, so more ctest jobs than cores only
# makes each slower.
test_jobs=${CROSS_TEST_JOBS:-$(nproc)}
test_timeout=${CROSS_TEST_TIMEOUT:-600}

echo "=== ${dir}: configure"
mkdir -p "$dir"
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1 \
  || { cat "$dir/configure.log"; exit 1; }

echo "=== ${dir}: build"
start=$SECONDS
cmake --build "$dir" -j"$jobs"
echo "=== ${dir}: built in $((SECONDS - start)) s"
file "$dir/libmqtt_driver.so"
file "$dir/libmqtt_driver.so" | grep -q 'ARM aarch64' \
  || { echo "libmqtt_driver.so is not an arm64 binary" >&2; exit 1; }

echo "=== ${dir}: tests under qemu-aarch64"
start=$SECONDS
test_status=0
(cd "$dir" && ctest --output-on-failure -j"$test_jobs" --timeout "$test_timeout" --repeat until-pass:2 "$@") \
  || test_status=$?
echo "=== ${dir}: tests ran in $((SECONDS - start)) s"

# The package is built even after failed tests, so a packaging fault shows
# up in the same run; the script still fails for the tests.
echo "=== ${dir}: arm64 Debian package"
(cd "$dir" && cpack -G DEB)
for deb in "$dir"/*.deb; do
  [ -e "$deb" ] || continue
  arch=$(dpkg-deb -f "$deb" Architecture)
  echo "$deb: Architecture $arch"
  [ "$arch" = arm64 ] || { echo "$deb is not an arm64 package" >&2; exit 1; }
done
exit "$test_status"
