#!/usr/bin/env bash
# Installs what is missing, then verifies the tree the way CI does:
#   1. the whole test suite built with AddressSanitizer + UndefinedBehavior-
#      Sanitizer and run (scripts/sanitize.sh, in build-asan/): a failing
#      test or any sanitizer report fails the run;
#   2. a bounded fuzzing run of every parser, the configuration loader and
#      the container engine's answers (scripts/fuzz.sh, in build-fuzz/),
#      VESTRO_FUZZ_SECONDS per target (default 5): a crash, leak, timeout or
#      oversized allocation fails the run.
# The plain optimised build (scripts/build.sh, build/) is what scripts/run.sh,
# the benchmarks and the packages use; `ctest --test-dir build` runs the same
# suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/sanitize.sh address
VESTRO_FUZZ_JOBS="${VESTRO_FUZZ_JOBS:-2}" scripts/fuzz.sh "${VESTRO_FUZZ_SECONDS:-5}"
