#!/usr/bin/env bash
# The per-session counters' cost: bench_e2e's inbound and outbound modes on
# this tree (counters on) and on a commit without them (counters off), run
# by run alternating on the same machine, and a Markdown table of medians.
#
#   bench/compare-counters.sh [--base REV] [--rounds N] [--count N] [--inbound-only]
#
#   --base REV      the commit without the counters (default: main); built
#                   from `git archive` in build-bench-off/, nothing is checked out
#   --rounds N      alternating rounds (default 4)
#   --count N       messages or writes per run (default 100000)
#   --inbound-only  only inbound flat QoS 0
#
# The off build is the code before the counters, not a switch in this tree:
# the shipped build has no way to turn them off. Everything runs on
# 127.0.0.1 against the mosquitto that bench_e2e starts.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BASE=main
ROUNDS=4
COUNT=100000
MODES=("inbound --layout flat --qos 0" "inbound --layout flat --qos 1" "outbound --qos 0" "outbound --qos 1")
while [ $# -gt 0 ]; do
  case "$1" in
    --base) BASE=$2; shift ;;
    --rounds) ROUNDS=$2; shift ;;
    --count) COUNT=$2; shift ;;
    --inbound-only) MODES=("inbound --layout flat --qos 0") ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
JOBS=${JOBS:-6}
ON=$ROOT/build-bench
OFF=$ROOT/build-bench-off
OUT=$ON/counters-compare.txt

build() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMQTT_BUILD_BENCH=ON -DMQTT_BUILD_TESTS=OFF \
    >"$2.configure.log" 2>&1 || { cat "$2.configure.log" >&2; exit 1; }
  cmake --build "$2" --target bench_e2e -j"$JOBS" >/dev/null
}

mkdir -p "$ON" "$OFF/src"
rm -rf "$OFF/src" && mkdir -p "$OFF/src"
git -C "$ROOT" archive "$BASE" | tar -x -C "$OFF/src"
build "$OFF/src" "$OFF/bin"
build "$ROOT" "$ON"

{
  echo "# on: $(git -C "$ROOT" rev-parse --short HEAD) (with the working tree), off: $(git -C "$ROOT" rev-parse --short "$BASE")"
  echo "# date: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs"
} >"$OUT"
for round in $(seq 1 "$ROUNDS"); do
  for side in off on; do
    bin=$ON/bench_e2e
    [ $side = off ] && bin=$OFF/bin/bench_e2e
    for mode in "${MODES[@]}"; do
      # shellcheck disable=SC2086
      "$bin" $mode --count "$COUNT" --reps 1 --driver-log "$ON/counters-$side.log" 2>/dev/null |
        grep '^RESULT' | sed "s/^/$side round=$round /" >>"$OUT" || echo "# $side $mode failed" >>"$OUT"
    done
  done
done
echo "# load when done: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT"

python3 - "$OUT" <<'PY'
import collections, re, statistics, sys
vals = collections.defaultdict(list)
for line in open(sys.argv[1]):
    if line.startswith('#'):
        print(line.rstrip())
        continue
    m = re.match(r'(\w+) round=\d+ RESULT (\S+)=(\S+)', line)
    if m:
        try:
            vals[(m.group(2), m.group(1))].append(float(m.group(3)))
        except ValueError:
            pass
keys = [k for k in ("inbound.flat.q0.driver_msgs_per_s", "inbound.flat.q0.driver_cpu_us_per_msg",
                    "inbound.flat.q1.driver_msgs_per_s", "inbound.flat.q1.driver_cpu_us_per_msg",
                    "outbound.q0.driver_delivered_per_s", "outbound.q0.driver_host_cpu_us_per_write",
                    "outbound.q1.driver_delivered_per_s", "outbound.q1.driver_host_cpu_us_per_write")
        if (k, "on") in vals]
f = lambda x: f"{x:,.1f}" if x < 100 else f"{x:,.0f}"
print("\n| measure | off: median (min–max) | on: median (min–max) | on/off |")
print("|---|---:|---:|---:|")
for k in keys:
    a, b = vals[(k, "off")], vals[(k, "on")]
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"| {k} ({len(a)}+{len(b)} runs) | {f(ma)} ({f(min(a))}–{f(max(a))}) | {f(mb)} ({f(min(b))}–{f(max(b))}) | {mb / ma:.2f} |")
PY
