#!/usr/bin/env bash
# Installs the build into a temporary prefix; builds the Debian packages with
# tools/package.sh (a build folder of their own, without the test suites)
# and checks them with lintian; unpacks them into a temporary root. From each
# place it runs the installed drvhost check on an installed example, and it
# finds the host interface header through pkg-config and through CMake.
#   package-test.sh BUILD_DIR [CMAKE_ARGUMENT...]
# The arguments after BUILD_DIR go to the packaging build (a cross build's
# toolchain file).
set -euo pipefail
build=$(cd "$1" && pwd)
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/mqtt-driver-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

check_installed() {
  local root=$1
  local drvhost example
  drvhost=$(find "$root" -path '*/bin/drvhost' -type f | head -n 1)
  example=$(find "$root" -path '*/mqtt-driver/examples/basic-publish.xml' | head -n 1)
  [ -x "$drvhost" ] || fail "no installed drvhost under $root"
  [ -n "$example" ] || fail "no installed examples under $root"
  find "$root" -path '*/mqtt-driver/libmqtt_driver.so' | grep -q . || fail "no plug-in in the private folder under $root"
  find "$root" -path '*/mqtt-driver/libOrvikLogger.so' | grep -q . || fail "no logger in the private folder under $root"
  # The logger stand-in must not shadow the host platform's logger.
  if find "$root" -name 'libOrvikLogger.so*' | grep -v '/mqtt-driver/libOrvikLogger.so$' | grep -q .; then
    fail "a logger outside the private folder under $root"
  fi
  # A cross build's drvhost runs under the build's emulator. `run` proves
  # that drvhost finds the installed plug-in and the plug-in its logger.
  ${MQTT_EMULATOR:-} "$drvhost" check "$example" >"$work/check.out"
  grep -q '0 warnings, 0 errors' "$work/check.out" || fail "installed drvhost check: $(cat "$work/check.out")"
  ${MQTT_EMULATOR:-} "$drvhost" run "$work/closed-port.xml" --for 1 --log "$work/run.log" >"$work/run.out" 2>&1 \
    || fail "installed drvhost run: $(cat "$work/run.out")"
}

# A broker on a closed loopback port: `run` loads everything and connects
# nowhere.
cat >"$work/closed-port.xml" <<'XML'
<Options><Drv DefaultQuality="64"/><BrokerList><Broker Name="b" Host="127.0.0.1" Port="1"/></BrokerList>
<SessionList><Session Name="s" Broker="b" Topic="t"/></SessionList><Tags><Tag Name="v" Session="s" JSONPath="v"/></Tags></Options>
XML

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_installed "$work/prefix"
echo "install into a prefix: ok"

MQTT_JOBS=${MQTT_JOBS:-6} bash "$source_dir/tools/package.sh" "$build/package" "$@" >"$work/packages" 2>"$work/package.log" \
  || { cat "$work/package.log" >&2; fail "tools/package.sh"; }
grep -q 'MQTT_BUILD_TESTS:BOOL=OFF' "$build/package/CMakeCache.txt" || fail "the packaging build builds the tests"
mapfile -t packages <"$work/packages"
for name in mqtt-driver mqtt-driver-dev mqtt-driver-dbgsym; do
  printf '%s\n' "${packages[@]}" | grep -q "/${name}_" || fail "no package $name among: ${packages[*]}"
done

for p in "${packages[@]}"; do
  if ! lintian --fail-on error "$p" >"$work/lintian.out" 2>&1; then
    cat "$work/lintian.out" >&2
    fail "lintian finds errors in $(basename "$p")"
  fi
  grep -v 'root privileges' "$work/lintian.out" | sed "s|^|$(basename "$p"): |" || true
  [ "$(dpkg-deb -f "$p" Version)" = "$(grep -m1 -o '([^)]*)' "$source_dir/packaging/debian/changelog" | tr -d '()')" ] \
    || fail "$(basename "$p") has another version than packaging/debian/changelog"
  dpkg-deb -x "$p" "$work/root"
done
check_installed "$work/root"
echo "debian packages, lintian clean: ok"

# The -dev package as a host project finds it. The .pc file is relative to
# its own place, so the unpacked root needs no sysroot setting.
pc=$(find "$work/root" -name mqtt-driver.pc)
[ -n "$pc" ] || fail "no mqtt-driver.pc"
cflags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags mqtt-driver | xargs)
header_dir=${cflags#-I}
[ -f "$header_dir/IDDriver.h" ] || fail "pkg-config --cflags gives '$cflags', which holds no IDDriver.h"
plugindir=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=/nonexistent pkg-config --variable=plugindir mqtt-driver)
[ -f "$plugindir/libmqtt_driver.so" ] || fail "pkg-config's plugindir '$plugindir' holds no plug-in"
printf '#include <IDDriver.h>\nint main() { return sizeof(ExternTagData) > 0 ? 0 : 1; }\n' >"$work/host.cpp"
# shellcheck disable=SC2086
c++ -std=c++11 $cflags -fsyntax-only "$work/host.cpp" || fail "IDDriver.h does not compile with pkg-config's flags"
echo "pkg-config --cflags mqtt-driver: $cflags: ok"

mkdir -p "$work/host"
cat >"$work/host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(host CXX)
find_package(mqtt-driver 1.0 CONFIG REQUIRED)
if(NOT EXISTS "${MQTT_DRIVER_PLUGIN}")
  message(FATAL_ERROR "MQTT_DRIVER_PLUGIN ${MQTT_DRIVER_PLUGIN} does not exist")
endif()
add_library(host OBJECT ../host.cpp)
target_link_libraries(host PRIVATE mqtt-driver::interface)
CMAKE
# Named by its folder: a cross-built package keeps its CMake files under
# another architecture's library folder than the one this host's CMake
# searches.
config=$(find "$work/root" -name 'mqtt-driver*onfig.cmake' | head -n 1)
[ -n "$config" ] || fail "no CMake package configuration in the -dev package"
cmake -S "$work/host" -B "$work/host/build" -Dmqtt-driver_DIR="$(dirname "$config")" >"$work/host.log" 2>&1 \
  && cmake --build "$work/host/build" >>"$work/host.log" 2>&1 \
  || { cat "$work/host.log" >&2; fail "find_package(mqtt-driver) in a host project"; }
echo "find_package(mqtt-driver): ok"
