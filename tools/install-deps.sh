#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when
# any of them is missing. Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpaho-mqtt-dev libssl-dev libtinyxml2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients openssl
  # network-namespace fault tests
  iproute2 nftables
  # libFuzzer targets and their bounded runs
  clang-14 libclang-rt-14-dev
  # the aedes cluster of the failover tests (tests/npm) and its Redis
  nodejs redis-server
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Debian's nodejs comes without npm; other builds of nodejs bring their own.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm test peers, exactly as locked, into tests/npm only; again only
# when the lock file is newer than the installed tree.
npm_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/npm"
installed="$npm_dir/node_modules/.package-lock.json"
if [ -f "$npm_dir/package-lock.json" ] &&
   { [ ! -f "$installed" ] || [ "$npm_dir/package-lock.json" -nt "$installed" ]; }; then
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
