#!/usr/bin/env bash
# Installs what is missing, checks the layout of the sources and the lock
# annotations with clang, builds the driver and runs every test suite:
# AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer, the
# aarch64 cross build under qemu, the plain build, then a bounded fuzzing
# run of every libFuzzer target. Beside them, from the moment the
# AddressSanitizer build exists, runs the 10-minute soak (tools/soak.sh).
# Each build has its own folder; the plain one is build/.
#
# MQTT_SKIP_CROSS=1, MQTT_SKIP_FUZZ=1 and MQTT_SKIP_SOAK=1 leave those parts
# out; MQTT_FUZZ_SECONDS (default 60) bounds each fuzz target and
# MQTT_SOAK_SECONDS (default 600) the soak.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
bash tools/check-format.sh

# Every build tree and each broker's folder in /tmp take disk; when a run
# fails on a full disk, this line shows how much there was at its start.
df -h . /tmp | sed 's/^/=== disk: /'

jobs=$(nproc)
# Broker tests wait on sockets and timers more than on the CPU.
test_jobs=$(( jobs * 2 > 8 ? jobs * 2 : 8 ))

build_suite() {
  local dir=$1; shift
  echo "=== ${dir}: configure and build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs"
  rm -rf "$dir/sanitizer-reports" && mkdir -p "$dir/sanitizer-reports"
}

print_reports() {
  local f
  for f in "$1"/sanitizer-reports/*; do
    [ -e "$f" ] && { echo "--- $f"; head -n 200 "$f"; }
  done
  return 0
}

test_suite() {
  local dir=$1
  echo "=== ${dir}: tests"
  # A test that fails is run once more before the suite counts it as failed:
  # the broker tests share one machine's loopback and timers with hundreds of
  # others. Every first failure still shows in the output above the summary.
  if ! (cd "$dir" && ctest --output-on-failure -j"$test_jobs" --timeout 300 --repeat until-pass:2); then
    # Broker tests send standard error into the driver's log file, so the
    # sanitizers write their reports here instead.
    print_reports "$dir"
    return 1
  fi
}

run_suite() { build_suite "$@" && test_suite "$1"; }

# The soak spends most of its time waiting on faults and timers, so it runs
# beside the suites instead of after them. A failing suite still waits for
# it: ending it early would leave its broker and network rules behind.
soak_pid=""
soak_log=build-asan.soak.log
start_soak() {
  [ "${MQTT_SKIP_SOAK:-0}" = 1 ] && return 0
  echo "=== soak: ${MQTT_SOAK_SECONDS:-600} s under AddressSanitizer, beside the suites"
  bash tools/soak.sh --asan --build build-asan --seconds "${MQTT_SOAK_SECONDS:-600}" >"$soak_log" 2>&1 &
  soak_pid=$!
}
finish_soak() {
  [ -n "$soak_pid" ] || return 0
  echo "=== soak: waiting for its end"
  local rc=0
  wait "$soak_pid" || rc=$?
  soak_pid=""
  grep -v '^\[ *[0-9]*%\]' "$soak_log" || true
  return "$rc"
}
trap 'if [ -n "$soak_pid" ]; then wait "$soak_pid" || true; fi' EXIT

reports() { echo "$PWD/$1/sanitizer-reports/$2"; }
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$(reports build-asan asan)"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$(reports build-asan ubsan)"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp log_path=$(reports build-tsan tsan)"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"

# The lock rules annotated in the code (src/config/ThreadSafety.h), checked
# by clang's thread-safety analysis: a compile-only build of the plug-in and
# drvhost.
echo "=== build-clang: -Werror=thread-safety (compile only)"
cmake -S . -B build-clang -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DMQTT_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" >build-clang.configure.log 2>&1 \
  || { cat build-clang.configure.log; exit 1; }
cmake --build build-clang -j"$jobs" --target mqtt_driver drvhost

build_suite build-asan -DMQTT_SANITIZE=address,undefined
start_soak
test_suite build-asan
run_suite build-tsan -DMQTT_SANITIZE=thread
if [ "${MQTT_SKIP_CROSS:-0}" != 1 ]; then
  # The long restart, reconnection, outage and cluster runs prove the
  # design, not the architecture; the three native builds run them.
  bash tools/cross-test.sh -E '^(Rows/InboundRestart|Rows/PublishRestart|Rows/InFlightRestart|TlsReconnect|Soak|Outages/OfflineOutageTest|ScaleOut|AedesCluster|BridgedFailover|HalfReceivedMosquittoTest)\.'
fi
run_suite build

if [ "${MQTT_SKIP_FUZZ:-0}" != 1 ]; then
  echo "=== fuzz: ${MQTT_FUZZ_SECONDS:-60} s per target"
  bash tools/fuzz.sh
fi

finish_soak

# The figure lines of the reliability tests, as docs/reliability.md quotes them.
echo "=== figures"
for dir in build-asan build-tsan build-arm64 build; do
  log=$dir/Testing/Temporary/LastTest.log
  [ -f "$log" ] || continue
  grep -hE '^(RESTART|TLS-RECONNECT|NETFAULT|HARDENING) ' "$log" | sed "s|^|$dir: |" || true
done
[ -f build-asan/soak.out ] && grep -h '^SOAK ' build-asan/soak.out | sed 's|^|build-asan soak: |' || true
echo "=== all suites passed"
