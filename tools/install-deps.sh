#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when
# any of them is missing. Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpaho-mqtt-dev libssl-dev libtinyxml2-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients openssl
  # network-namespace fault tests
  iproute2 nftables
  # libFuzzer targets and their bounded runs
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
