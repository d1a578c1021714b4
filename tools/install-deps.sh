#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when
# any of them is missing. Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpaho-mqtt-dev libssl-dev libtinyxml2-dev libsqlite3-dev
  # Sparkplug B payloads: the C runtime and its code generator
  libprotobuf-c-dev protobuf-c-compiler
  # interoperability peers in tests/npm (installed below with npm ci)
  nodejs npm
  # the Redis the aedes cluster of the failover tests shares its sessions through
  redis-server
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients openssl
  # network-namespace fault tests
  iproute2 nftables
  # libFuzzer targets and their bounded runs; the lock-annotation build
  clang-14 libclang-rt-14-dev
  # the layout check of the sources (tools/check-format.sh)
  clang-format-14
  # the packaging test: Debian's package checker (binutils and file for
  # CPack's debug-symbol package)
  lintian binutils file
)

# The npm test peers (tests/npm: package.json and its lock), installed into
# that folder only, exactly as locked. Needs node and npm on the PATH.
install_npm_peers() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/npm"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ -f "$dir/node_modules/.package-lock.json" ] && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  if ! command -v npm > /dev/null; then
    echo "npm not found: the test peers in $dir are not installed" >&2
    return 1
  fi
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

missing=()
for p in "${packages[@]}"; do
  # node and npm may come from elsewhere than Debian's packages.
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_npm_peers
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
install_npm_peers
