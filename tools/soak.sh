#!/usr/bin/env bash
# Soak run of the driver: fifty sessions on one persistent broker through
# broker restarts and silent network cuts (tests/broker/driver/soak/).
#
#   tools/soak.sh                   10-minute CI run under AddressSanitizer
#   tools/soak.sh --seconds 14400   the 4-hour run
#   tools/soak.sh --plain --build build-soak --seconds 600
#   tools/soak.sh --tsan --build build-tsan --seconds 120
#
# Options: --seconds N (default 600), --build DIR (default build-asan,
# build-tsan for --tsan, build for --plain), --asan (default:
# -DMQTT_SANITIZE=address,undefined), --tsan (-DMQTT_SANITIZE=thread) or
# --plain. An existing configured folder is reused. MQTT_SOAK_SEED repeats a
# fault schedule. Prints the SOAK line and any sanitizer report; exits
# non-zero when the test fails or a sanitizer reported anything.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
mode=asan
build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --asan) mode=asan; shift ;;
    --tsan) mode=tsan; shift ;;
    --plain) mode=plain; shift ;;
    *) echo "usage: $0 [--seconds N] [--build DIR] [--asan|--tsan|--plain]" >&2; exit 2 ;;
  esac
done
if [ -z "$build" ]; then
  case "$mode" in
    asan) build=build-asan ;;
    tsan) build=build-tsan ;;
    *) build=build ;;
  esac
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  flags=()
  [ "$mode" = asan ] && flags+=(-DMQTT_SANITIZE=address,undefined)
  [ "$mode" = tsan ] && flags+=(-DMQTT_SANITIZE=thread)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >"$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target SoakTest -j"$(nproc)"

# Apart from the suite's own reports: tools/run-tests.sh runs the soak beside
# the tests of the same build.
reports="$PWD/$build/soak-reports"
rm -rf "$reports" && mkdir -p "$reports"
# The driver's standard error is the test's captured log, so the sanitizers
# write to files. A run long enough for its memory slope to be judged (an
# hour or more) gets a small quarantine, which fills within the first
# minutes, so that the second half's slope shows the process, not the
# sanitizer; each thread also holds freed memory of its own (1 MiB by
# default, sixty-odd threads here, slow to fill on threads that rarely
# free), kept small too. Shorter runs keep the default quarantine, which
# catches a use of freed memory much later after the free.
quarantine=""
[ "$seconds" -ge 3600 ] && quarantine="quarantine_size_mb=16:thread_local_quarantine_size_kb=64:"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${quarantine}log_path=$reports/soak.asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/soak.ubsan"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
# Without a log path a ThreadSanitizer report would vanish into the captured log.
export TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp:log_path=$reports/soak.tsan"

out="$build/soak.out"
rc=0
MQTT_SOAK_SECONDS="$seconds" "$build/SoakTest" >"$out" 2>&1 || rc=$?
grep -E '^(SOAK |soak: |fault at |cut [0-9])' "$out" || true
if [ "$rc" -ne 0 ]; then
  echo "--- SoakTest failed (exit $rc); full output in $out"
  tail -n 80 "$out"
fi
found=0
for f in "$reports"/soak.*; do
  [ -e "$f" ] || continue
  found=1
  echo "--- sanitizer report $f"
  head -n 200 "$f"
done
[ "$rc" -eq 0 ] && [ "$found" -eq 0 ]
