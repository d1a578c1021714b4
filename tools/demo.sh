#!/usr/bin/env bash
# The demo: a local mosquitto on a free 127.0.0.1 port, one publishing
# session whose tags change like a signal, one subscribing session on the same
# topic that shows them arriving with their quality. Ends on Ctrl-C or after
# --for SECONDS.
#   bash tools/demo.sh [--for SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=3600
if [ "${1:-}" = "--for" ] && [ -n "${2:-}" ]; then seconds=$2; fi

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target mqtt_driver drvhost >/dev/null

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

echo "demo: mosquitto on 127.0.0.1:$port, configuration $work/demo.xml (Ctrl-C ends it)"
set +e
build/drvhost run "$work/demo.xml" --script "$work/signal.script" --for "$seconds" --log "$work/driver.log"
status=$?
set -e
echo "demo: driver stopped (exit status $status)"
exit "$status"
