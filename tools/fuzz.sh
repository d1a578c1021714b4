#!/usr/bin/env bash
# Builds the driver's libFuzzer targets with clang-14 and fuzzes them all at
# once, one process per target.
#
#   bash tools/fuzz.sh [--merge] [target ...]
#
# Each target runs for MQTT_FUZZ_SECONDS (default 60) on a scratch corpus
# directory first and the checked-in fuzz/corpus/<name> second, so libFuzzer
# writes its new inputs to the scratch directory only. A crash input lands in
# fuzz/crashes/<target>/. --merge adds the new inputs that reach new coverage
# to fuzz/corpus/<name> afterwards (for local use; review before committing).
# The build goes to MQTT_FUZZ_BUILD (default build-fuzz).
#
# Prints "fuzz <target>: N executions, K crashes" per target and exits
# non-zero when any target crashed or failed to run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${MQTT_FUZZ_BUILD:-$root/build-fuzz}
seconds=${MQTT_FUZZ_SECONDS:-60}

# target:corpus:dictionary
catalogue=(
  config_loader_fuzz:config_loader:config.dict
  inbound_decode_fuzz:inbound_decode:json.dict
  path_builder_fuzz:path_builder:
  sparkplug_command_fuzz:sparkplug_command:
  json_index_diff_fuzz:json_index:json.dict
  json_index_diff_fuzz_collisions:json_index:json.dict
  connect_options_fuzz:connect_options:
)

merge=0
wanted=()
for arg in "$@"; do
  case $arg in
    --merge) merge=1 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) wanted+=("$arg") ;;
  esac
done

selected=()
for entry in "${catalogue[@]}"; do
  name=${entry%%:*}
  if [ ${#wanted[@]} -eq 0 ] || [[ " ${wanted[*]} " == *" $name "* ]]; then
    selected+=("$entry")
  fi
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "fuzz: no such target: ${wanted[*]}" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DMQTT_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_targets -j"$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

artifacts() { find "$1" -maxdepth 1 -type f ! -name '.*' | sort; }

declare -A pid_of
for entry in "${selected[@]}"; do
  IFS=: read -r target corpus dict <<<"$entry"
  crashes=$root/fuzz/crashes/$target
  mkdir -p "$scratch/$target" "$crashes"
  artifacts "$crashes" >"$scratch/$target.before"
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -close_fd_mask=3
        -artifact_prefix="$crashes/")
  [ -n "$dict" ] && args+=(-dict="$root/fuzz/$dict")
  # The target's own output (the driver's log lines) is closed; libFuzzer
  # and the sanitizers still report to the log.
  "$build/$target" "${args[@]}" "$scratch/$target" "$root/fuzz/corpus/$corpus" \
    >"$scratch/$target.log" 2>&1 &
  pid_of[$target]=$!
done

failed=0
for entry in "${selected[@]}"; do
  IFS=: read -r target corpus dict <<<"$entry"
  rc=0
  wait "${pid_of[$target]}" || rc=$?
  log=$scratch/$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
  new=$(comm -13 "$scratch/$target.before" <(artifacts "$root/fuzz/crashes/$target"))
  count=$(printf '%s' "$new" | grep -c . || true)
  if [ "$rc" -ne 0 ] && [ "$count" -eq 0 ]; then
    count=1
  fi
  echo "fuzz $target: ${runs:-0} executions, $count crashes"
  if [ "$count" -ne 0 ]; then
    failed=1
    tail -n 40 "$log" >&2
    for input in $new; do
      echo "--- replay of $input with the target's own output:" >&2
      timeout 60 "$build/$target" "$input" 2>&1 | tail -n 60 >&2 || true
    done
    continue
  fi
  if [ "$merge" -eq 1 ]; then
    "$build/$target" -merge=1 -close_fd_mask=3 "$root/fuzz/corpus/$corpus" "$scratch/$target" \
      >"$scratch/$target.merge.log" 2>&1
    echo "fuzz $target: merged into fuzz/corpus/$corpus ($(sed -n 's/.*MERGE-OUTER: \([0-9]* new files\).*/\1/p' \
      "$scratch/$target.merge.log" | tail -1))"
  fi
done
exit "$failed"
