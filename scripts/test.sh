#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
export GRPC_VERBOSITY=NONE
cd build
ctest --output-on-failure --timeout 300 -j2
