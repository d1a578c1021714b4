#!/usr/bin/env bash
# The driver's benchmarks in one command: builds build-bench (RelWithDebInfo,
# -DMQTT_BUILD_BENCH=ON), runs the decoding kernels (decode_bench, Google
# Benchmark), one inbound message applied by a session (session_apply_bench)
# and the end-to-end modes of bench_e2e against a local mosquitto,
# and prints a Markdown summary for docs/performance.md.
#
#   tools/bench.sh [--quick] [--count N] [--no-kernels] [--large] [--profile] [--out FILE]
#                  [--build-only | --summary-only]
#
#   --quick       20000 messages per run instead of 100000, one idle window of 5 s
#   --count N     messages or writes per end-to-end run
#   --no-kernels  skip decode_bench and session_apply_bench
#   --large       also inbound and outbound at 500 and 5000 tags, eight
#                 subscribing sessions against one at 500 tags, and outbound
#                 from 4 host threads against 1 (window of 10 for the reference)
#   --profile     also profile the inbound mode with perf (or callgrind) and
#                 list the top costs
#   --out FILE    where the summary goes (default build-bench/bench-summary.md)
#   --build-only  build the programs and stop
#   --summary-only  print the summary of the last run again (same options)
#
# Needs: cmake, g++, libpaho-mqtt-dev, libbenchmark-dev, mosquitto and
# mosquitto-clients, jq. Everything runs on 127.0.0.1; each end-to-end
# configuration bounds itself to about 60 s.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-bench
COUNT=100000
IDLE_SECONDS=10
KERNELS=1
LARGE=0
PROFILE=0
BUILD_ONLY=0
SUMMARY_ONLY=0
OUT=""
COMMAND="tools/bench.sh $*"

while [ $# -gt 0 ]; do
  case "$1" in
    --quick) COUNT=20000; IDLE_SECONDS=5 ;;
    --count) COUNT=$2; shift ;;
    --no-kernels) KERNELS=0 ;;
    --large) LARGE=1 ;;
    --profile) PROFILE=1 ;;
    --out) OUT=$2; shift ;;
    --build-only) BUILD_ONLY=1 ;;
    --summary-only) SUMMARY_ONLY=1 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
OUT=${OUT:-$BUILD/bench-summary.md}
JOBS=$(nproc)

log() { printf '== %s\n' "$*" >&2; }

E2E_OUT=$BUILD/bench_e2e.txt
KERNELS_JSON=$BUILD/decode_bench.json
APPLY_JSON=$BUILD/session_apply_bench.json
PROFILE_OUT=$BUILD/bench-profile.txt

# ---- build ------------------------------------------------------------------

configure() {
  log "configuring $BUILD"
  mkdir -p "$BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMQTT_BUILD_BENCH=ON >"$BUILD/configure.log" 2>&1 ||
    { cat "$BUILD/configure.log" >&2; exit 1; }
}

build_programs() {
  log "building decode_bench, session_apply_bench, bench_e2e and bench_share"
  cmake --build "$BUILD" --target decode_bench session_apply_bench bench_e2e bench_share -j"$JOBS"
  BIN=$BUILD
}

# ---- runs -------------------------------------------------------------------

e2e() {
  local name=$1; shift
  log "bench_e2e $*"
  "$BIN/bench_e2e" "$@" --driver-log "$BUILD/bench_e2e-$name.log" | tee -a "$E2E_OUT" >&2 ||
    echo "# bench_e2e $* failed" | tee -a "$E2E_OUT" >&2
}

run_all() {
  {
    echo "# bench command: $COMMAND"
    echo "# bench date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "# bench commit: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  } >"$E2E_OUT"
  if [ "$KERNELS" = 1 ]; then
    log "decode_bench"
    "$BIN/decode_bench" --benchmark_out="$KERNELS_JSON" --benchmark_out_format=json >&2
    # Medians of five: one run of it swings with whatever else the machine does.
    log "session_apply_bench"
    "$BIN/session_apply_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_out="$APPLY_JSON" --benchmark_out_format=json >&2
  fi
  local layout qos
  for layout in flat nested; do
    for qos in 0 1; do
      e2e "inbound-$layout-q$qos" inbound --layout "$layout" --qos "$qos" --count "$COUNT"
    done
  done
  for qos in 0 1; do
    # shellcheck disable=SC2046
    e2e "outbound-q$qos" outbound --qos "$qos" --count "$COUNT" $([ "$LARGE" = 1 ] && echo --host-threads 1,4)
  done
  if [ "$LARGE" = 1 ]; then
    # Fewer messages for larger payloads: every one is prepared before a run.
    e2e inbound-t500 inbound --layout flat --qos 0 --tags 500 --count $((COUNT / 5))
    e2e inbound-t5000 inbound --layout flat --qos 0 --tags 5000 --count $((COUNT / 50))
    # Eight subscribing sessions, each on a broker of its own, against one.
    e2e inbound-sessions-t500 inbound-sessions --tags 500 --count $((COUNT / 5)) --subscribers 1,8
    local tags
    for tags in 500 5000; do
      e2e "outbound-t$tags" outbound --qos 0 --tags "$tags" --count $((COUNT / (tags / 50))) \
        --window 10 --host-threads 1,4
    done
  fi
  e2e idle idle --idle-seconds "$IDLE_SECONDS"
  e2e memory memory
  log "bench_share"
  "$BIN/bench_share" --messages 30000 --rounds 3 | tee -a "$E2E_OUT" >&2 || echo "# bench_share failed" | tee -a "$E2E_OUT" >&2
  echo "# bench load: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$E2E_OUT"
}

# A message under 4 KB (this mode's 50 tags) is decoded on the client
# library's receive thread, so that thread's profile is the driver's inbound
# cost; larger ones go to the session's own thread.
profile_inbound() {
  if perf stat -e instructions true >/dev/null 2>&1; then
    perf record -q --call-graph dwarf,16384 -F 999 -o "$BUILD/bench-inbound.perf" -- "$BIN/bench_e2e" inbound \
      --layout flat --qos 0 --count 20000 --reps 1 --driver-log "$BUILD/bench_e2e-profile.log" >/dev/null || true
    local report="perf report -i $BUILD/bench-inbound.perf --stdio --comm MQTTAsync_rcv --percentage relative -g none"
    {
      echo "perf, receive thread (MQTTAsync_rcv), self time:"
      $report --no-children --sort symbol --percent-limit 1.5 2>/dev/null | grep '%' | cut -c1-110 | sed -n '1,25p'
      echo
      echo "perf, receive thread, time including callees:"
      $report --children --sort symbol 2>/dev/null | grep '%' | grep -vE '0x0000|\[k\]|clone3|start_thread' |
        cut -c1-110 | sed -n '1,25p'
    } >"$PROFILE_OUT"
    rm -f "$BUILD/bench-inbound.perf"
  else
    valgrind --tool=callgrind --callgrind-out-file="$BUILD/bench-inbound.callgrind" "$BIN/bench_e2e" inbound \
      --layout flat --qos 0 --count 5000 --reps 1 --time-limit 300 --driver-log "$BUILD/bench_e2e-profile.log" \
      >/dev/null 2>&1 || true
    callgrind_annotate --inclusive=yes "$BUILD/bench-inbound.callgrind" 2>/dev/null | sed -n '1,45p' >"$PROFILE_OUT"
  fi
}

# ---- summary ----------------------------------------------------------------

value() { sed -n "s/^RESULT $1=//p" "$E2E_OUT" | tail -1; }
recorded() { sed -n "s/^# bench $1: //p" "$E2E_OUT" | tail -1; }
fmt() { local v; v=$(value "$1"); [ -n "$v" ] && printf "%'.${2:-0}f" "$v" 2>/dev/null || printf 'n/a'; }
meets() { case "$(value "$1")" in 1) printf 'yes' ;; 0) printf '**no**' ;; *) printf 'n/a' ;; esac; }

kernels_table() {
  echo "### Decoding kernels (decode_bench)"
  echo
  echo "| benchmark | µs per message | ns per tag | MB/s |"
  echo "|---|---:|---:|---:|"
  jq -r '.benchmarks[] | select(.run_type != "aggregate") |
    (if .time_unit == "ns" then 0.001 elif .time_unit == "ms" then 1000 else 1 end) as $us |
    "| \(.name) | \(.real_time * $us * 100 | round / 100) | \(.per_tag * 1e9 | . * 10 | round / 10) | \((.bytes_per_second // 0) / 1e6 | round) |"' \
    "$KERNELS_JSON"
  echo
}

apply_table() {
  echo "### One inbound message applied by a subscribing session (session_apply_bench)"
  echo
  echo "No network: the index, the lookups, each value stored and queued. Arguments: tags, and how many"
  echo "messages apart the host reads every queue (0: never)."
  echo
  echo "| benchmark | µs per message (median of 5) |"
  echo "|---|---:|"
  jq -r '.benchmarks[] | select(.aggregate_name == "median") |
    "| \(.run_name) | \(.real_time * 10 | round / 10) |"' "$APPLY_JSON"
  echo
}

e2e_table() {
  local layout qos t
  echo "### End to end against mosquitto on 127.0.0.1"
  echo
  echo "| measure | runs | reference | driver | ratio | target | met |"
  echo "|---|---:|---:|---:|---:|---:|---|"
  for layout in flat nested; do
    for qos in 0 1; do
      t=inbound.$layout.q$qos
      echo "| inbound $layout QoS $qos, msg/s ($(fmt $t.payload_bytes) B) | $(fmt $t.runs) | $(fmt $t.ref_msgs_per_s) | $(fmt $t.driver_msgs_per_s) | $(fmt $t.ratio 3) | ≥ $(fmt $t.target_ratio 2) | $(meets $t.meets_target) |"
    done
  done
  for layout in flat nested; do
    for qos in 0 1; do
      t=inbound.$layout.q$qos
      echo "| floor: inbound $layout QoS $qos into a session without tags (client library and callback only) | $(fmt $t.runs) | $(fmt $t.ref_msgs_per_s) | $(fmt $t.floor_msgs_per_s) | $(fmt $t.floor_ratio 3) | | |"
    done
  done
  for qos in 0 1; do
    t=outbound.q$qos
    echo "| outbound mode 0 QoS $qos, writes/s delivered ($(fmt $t.payload_bytes) B) | $(fmt $t.runs) | $(fmt $t.ref_delivered_per_s) | $(fmt $t.driver_delivered_per_s) | $(fmt $t.ratio 3) | ≥ 0.90 | $(meets $t.meets_target) |"
    echo "| outbound mode 0 QoS $qos, writes/s accepted by the client library | $(fmt $t.runs) | $(fmt $t.ref_accepted_per_s) | $(fmt $t.driver_accepted_per_s) | $(fmt $t.ratio_accepted 3) | | |"
  done
  echo
  echo "Reference: inbound \`mosquitto_sub -C N -q Q\` (output to /dev/null), timed from the first publish to its"
  echo "exit; outbound a bare Paho client in its own process sending the same payloads with \`MQTTAsync_send\`."
  echo "The inbound stream comes from a publisher process that writes MQTT packets straight to its socket; the"
  echo "driver runs in the benchmark's process. The broker keeps unbounded per-client queues and logs nothing per"
  echo "message."
  echo
  echo "| where the time goes (medians) | inbound flat q0 | inbound flat q1 | inbound nested q0 | inbound nested q1 |"
  echo "|---|---:|---:|---:|---:|"
  local row key unit
  for row in "mosquitto_sub CPU µs per message:ref_cpu_us_per_msg:1" \
             "driver process CPU µs per message:driver_cpu_us_per_msg:1" \
             "driver receive thread busy %:driver_rcv_thread_busy_percent:0" \
             "broker busy % during the reference:broker_busy_during_ref_percent:0" \
             "broker busy % during the driver:broker_busy_during_driver_percent:0" \
             "publisher alone, msg/s:pub_alone_msgs_per_s:0"; do
    IFS=: read -r label key unit <<<"$row"
    printf '| %s |' "$label"
    for t in inbound.flat.q0 inbound.flat.q1 inbound.nested.q0 inbound.nested.q1; do
      printf ' %s |' "$(fmt "$t.$key" "$unit")"
    done
    echo
  done
  echo "| outbound: driver host-thread CPU µs per write (q0 / q1) | $(fmt outbound.q0.driver_host_cpu_us_per_write 1) / $(fmt outbound.q1.driver_host_cpu_us_per_write 1) | | | |"
  echo
}

large_table() {
  local t
  echo "### Large payloads and many writers (--large)"
  echo
  echo "| measure | reference | driver | ratio |"
  echo "|---|---:|---:|---:|"
  for t in inbound.flat.q0.t500 inbound.flat.q0.t5000; do
    echo "| $t msg/s ($(fmt $t.payload_bytes) B) | $(fmt $t.ref_msgs_per_s) | $(fmt $t.driver_msgs_per_s) | $(fmt $t.ratio 3) |"
  done
  for t in outbound.q0 outbound.q0.t500 outbound.q0.t5000; do
    echo "| $t writes/s delivered ($(fmt $t.payload_bytes) B) | $(fmt $t.ref_delivered_per_s) | $(fmt $t.driver_delivered_per_s) | $(fmt $t.ratio 3) |"
    echo "| $t, 4 host threads against 1 | | $(fmt $t.h4.driver_delivered_per_s) | $(fmt $t.h4.vs_one_thread 3) |"
  done
  echo
}

load_table() {
  echo "| load | value | target | met |"
  echo "|---|---:|---:|---|"
  echo "| idle: $(fmt idle.sessions) sessions, $(fmt idle.tags) tags, process CPU % of one core over $(fmt idle.window_s 1) s | $(fmt idle.cpu_percent_one_core 2) % | < 2 % | $(meets idle.meets_target) |"
  echo "| idle: of which session threads (and the sleeping main thread) | $(fmt idle.cpu_percent_threads_session_and_main 2) % | | |"
  echo "| idle: of which the client library's threads (receive / send) | $(fmt idle.cpu_percent_threads_MQTTAsync_rcv 2) % / $(fmt idle.cpu_percent_threads_MQTTAsync_send 2) % | | |"
  echo "| idle: broker CPU % of one core | $(fmt idle.broker_cpu_percent_one_core 2) % | | |"
  echo "| idle: threads in the process | $(fmt idle.process_threads) | | |"
  echo "| memory: resident before start | $(fmt memory.rss_baseline_kb) KB | | |"
  echo "| memory: $(fmt memory.sessions) sessions, $(fmt memory.tags) tags loaded and connected | $(fmt memory.rss_loaded_connected_kb) KB (+$(fmt memory.rss_driver_kb) KB) | | |"
  echo "| memory: after stop | $(fmt memory.rss_after_stop_kb) KB | | |"
  echo "| memory: per queued value ($(fmt memory.queued_values) in one tag) | $(fmt memory.bytes_per_queued_value 1) B | | |"
  echo "| memory: before queueing / queued / drained / after malloc_trim | $(fmt memory.rss_before_queue_kb) / $(fmt memory.rss_queued_kb) / $(fmt memory.rss_after_drain_kb) / $(fmt memory.rss_after_trim_kb) KB | | |"
}

summary() {
  echo "## Benchmark run"
  echo
  echo "- Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(uname -sm)," \
       "load average $(recorded load) when the runs ended (other work shares the machine)"
  echo "- Date: $(recorded date)"
  echo "- Command: \`$(recorded command)\`, commit $(recorded commit) (with the working tree as it was)," \
       "$(mosquitto -h 2>/dev/null | awk 'NR == 1')"
  echo "- End to end: $(fmt inbound.flat.q0.count) messages or writes per run; reference and driver alternate," \
       "figures are medians"
  echo
  if [ "$KERNELS" = 1 ] && [ -s "$KERNELS_JSON" ]; then
    kernels_table
  fi
  if [ "$KERNELS" = 1 ] && [ -s "$APPLY_JSON" ]; then
    apply_table
  fi
  e2e_table
  if [ "$LARGE" = 1 ]; then
    large_table
  fi
  load_table
  local notes
  notes=$(grep -E '^# ' "$E2E_OUT" | grep -vE 'driver log: (/|0 warnings, 0 errors)| run [0-9]+: |^# bench ' || true)
  if [ -n "$notes" ]; then
    echo
    echo "Notes from the run:"
    echo
    printf '%s\n' "$notes" | sed 's/^# /- /'
  fi
  if [ "$PROFILE" = 1 ] && [ -s "$PROFILE_OUT" ]; then
    echo
    echo "### Profile of inbound flat QoS 0"
    echo
    echo '```'
    cat "$PROFILE_OUT"
    echo '```'
  fi
}

if [ "$SUMMARY_ONLY" = 0 ]; then
  configure
  build_programs
  if [ "$BUILD_ONLY" = 1 ]; then
    log "built the benchmarks in $BIN"
    exit 0
  fi
  run_all
  if [ "$PROFILE" = 1 ]; then
    log "profiling inbound flat QoS 0"
    profile_inbound || log "profiling failed"
  fi
fi

summary >"$OUT"
cat "$OUT"
log "summary written to $OUT; raw results in $E2E_OUT"
