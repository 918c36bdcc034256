#!/usr/bin/env bash
# Installs what is missing, builds the agent and the receiver for release
# into build-pkg/ and makes the Debian packages vestro-agent and
# vestro-receiver; prints the paths of the .deb files. Arguments go to ninja
# (e.g. -j1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVESTRO_BUILD_TESTS=OFF -DVESTRO_BUILD_BENCH=OFF >/dev/null
ninja -C build-pkg "$@" vestro-agent vestro-receiver
rm -f build-pkg/*.deb
(cd build-pkg && cpack -G DEB)
ls -1 "$PWD"/build-pkg/*.deb
