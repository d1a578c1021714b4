#!/usr/bin/env bash
# Installs what cross-building the driver for 64-bit Arm and running its
# tests under user-mode emulation need, when any of it is missing.
# Idempotent; run as root on Debian 12 (x86_64).
#
# The arm64 libraries come from Debian's multiarch archive, so arm64 is added
# as a foreign architecture. A multiarch library must have the same version
# on both architectures: installing libssl3:arm64 or libc6:arm64 may upgrade
# the native amd64 copies, which apt is allowed to do here.
#
# qemu-user-static is installed without its recommends and nothing here
# registers it with binfmt_misc: the build calls the emulator explicitly.
set -euo pipefail

native=(
  cmake make file pkgconf dpkg-dev
  g++-aarch64-linux-gnu
  qemu-user-static
  protobuf-c-compiler
  mosquitto mosquitto-clients openssl
)
foreign=(
  libc6-dev:arm64
  libpaho-mqtt-dev:arm64
  libtinyxml2-dev:arm64
  libprotobuf-c-dev:arm64
  libsqlite3-dev:arm64
  libgtest-dev:arm64
  libssl-dev:arm64
  pkgconf:arm64
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

need_arch=0
dpkg --print-foreign-architectures | grep -qx arm64 || need_arch=1

missing=()
for p in "${native[@]}" "${foreign[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ "$need_arch" -eq 0 ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  [ "$need_arch" -eq 1 ] && missing=("arm64 architecture" "${missing[@]}")
  echo "missing: ${missing[*]} (run as root to install)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$need_arch" -eq 1 ]; then
  dpkg --add-architecture arm64
fi
apt-get update -q
# One transaction for both architectures, so apt can move the native
# shared libraries to the version the arm64 ones require.
apt-get install -y -q --no-install-recommends "${missing[@]}"
