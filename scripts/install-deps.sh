#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when missing.
# Idempotent and without prompts; does nothing when everything is there.
# `install-deps.sh fuzz` also installs the compiler of the fuzz targets.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkgconf
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl procps iproute2 prometheus-node-exporter
  dpkg-dev file
  libsqlite3-dev libcpp-httplib-dev libjs-chart.js chromium
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
