#!/usr/bin/env bash
# The demo: a local mosquitto on a free 127.0.0.1 port, one publishing
# session whose tags change like a signal, one subscribing session on the same
# topic that shows them arriving with their quality. Ends on quit, Ctrl-C or
# after --for SECONDS. The driver's log is kept in build/demo/driver.log.
#   bash tools/demo.sh [--for SECONDS] [-j JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: bash tools/demo.sh [--for SECONDS] [-j JOBS]" >&2; exit 2; }
seconds=3600
jobs=${MQTT_JOBS:-$(nproc)}
while [ $# -gt 0 ]; do
  case $1 in
    --for) [ -n "${2:-}" ] || usage; seconds=$2; shift 2 ;;
    -j|--jobs) [ -n "${2:-}" ] || usage; jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) usage ;;
  esac
done
case $seconds in ''|*[!0-9]*|0) echo "demo: --for needs a whole number of seconds above 0" >&2; exit 2 ;; esac
case $jobs in ''|*[!0-9]*|0) echo "demo: -j needs a whole number above 0" >&2; exit 2 ;; esac

# One line per stage; a stage's own output goes to build/demo/ and is shown
# only when it fails.
mkdir -p build/demo
stage() {
  local what=$1 log=$2
  shift 2
  local start=$SECONDS
  echo "demo: ${what}..."
  if ! "$@" >"$log" 2>&1; then
    echo "demo: ${what} failed; its output (${log}):" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
  echo "demo: ${what}: done in $((SECONDS - start)) s"
}
stage "checking the Debian packages it needs" build/demo/install-deps.log bash tools/install-deps.sh
stage "configuring build/" build/demo/configure.log cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "building the plug-in and drvhost (-j${jobs})" build/demo/build.log \
  cmake --build build -j"$jobs" --target mqtt_driver drvhost

log=$PWD/build/demo/driver.log
work=$(mktemp -d /tmp/mqtt-driver-demo.XXXXXX)
broker_pid=""
cleanup() {
  if [ -n "$broker_pid" ] && kill -0 "$broker_pid" 2>/dev/null; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A free port: nothing answers on it and mosquitto manages to bind it.
start_broker() {
  local tries port
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    port=$(( 20000 + RANDOM % 30000 ))
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser root\nlog_dest file %s/mosquitto.log\n' \
      "$port" "$work" >"$work/mosquitto.conf"
    : >"$work/mosquitto.log"
    mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
    broker_pid=$!
    for _ in $(seq 50); do
      if grep -q 'running' "$work/mosquitto.log" 2>/dev/null; then broker_port=$port; return 0; fi
      kill -0 "$broker_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$broker_pid" 2>/dev/null || true
    broker_pid=""
  done
  echo "could not start mosquitto" >&2
  return 1
}
broker_port=""
start_broker
port=$broker_port

cat >"$work/demo.xml" <<XML
<Options>
  <Drv name="demo" LogLevel="1"/>
  <BrokerList>
    <Broker Name="local" Host="127.0.0.1" Port="$port" ReconnectInterval="1"/>
  </BrokerList>
  <SessionList>
    <!-- Publishes the whole session on every host write (mode 0). -->
    <Session Name="plant" Direction="PUB" Broker="local" Topic="demo/plant" PublishMode="0" QoS="1"/>
    <!-- Subscribes to the same topic and decodes it back into tags. -->
    <Session Name="mirror" Direction="SUB" Broker="local" Topic="demo/plant" QoS="1"/>
  </SessionList>
  <Tags>
    <Tag Name="wave" Session="plant" JSONPath="line.wave"/>
    <Tag Name="counter" Session="plant" JSONPath="line.counter"/>
    <Tag Name="wave.seen" Session="mirror" JSONPath="line.wave"/>
    <Tag Name="counter.seen" Session="mirror" JSONPath="line.counter"/>
  </Tags>
</Options>
XML

# The changing signal: a sine-like wave and a counter, twice a second.
steps=$(( seconds * 2 ))
awk -v n="$steps" 'BEGIN { for (i = 1; i <= n; i++) {
  printf "write wave %.3f\nwrite counter %d\nsleep 500\n", 50 + 40 * sin(i / 5), i } }' >"$work/signal.script"

# The log of this run only; it stays after the demo ends.
: >"$log"
echo "demo: mosquitto on 127.0.0.1:$port; the driver's log goes to $log (quit, Ctrl-C or $seconds s ends it)"
set +e
build/drvhost run "$work/demo.xml" --script "$work/signal.script" --for "$seconds" --log "$log"
status=$?
set -e
echo "demo: driver stopped (exit status $status); its log is kept in $log"
exit "$status"
