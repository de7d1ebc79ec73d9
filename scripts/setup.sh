#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Safe to run again: it installs only what is missing.
set -euo pipefail

PACKAGES=(
  g++ binutils cmake ninja-build pkg-config make
  liblua5.1-0-dev
  libcurl4-openssl-dev libssl-dev openssl curl
  rapidjson-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  dnsmasq-base util-linux
  libtsan2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
