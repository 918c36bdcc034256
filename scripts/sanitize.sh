#!/usr/bin/env bash
# Builds the agent and its tests with sanitizers and runs them; any report
# fails the run.
#   scripts/sanitize.sh            AddressSanitizer + UndefinedBehaviorSanitizer,
#                                  the whole test suite (build-asan/); CI runs
#                                  it through scripts/test.sh
#   scripts/sanitize.sh thread     ThreadSanitizer, the programs of the
#                                  concurrency tests (build-tsan/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
kind="${1:-address}"
root="$(pwd)"
case "$kind" in
  address)
    dir=build-asan
    sanitize="address,undefined"
    # Unoptimised: the build takes half the time, and the reports the same.
    flags="-O0 -g1"
    targets=()
    ;;
  thread)
    dir=build-tsan
    sanitize="thread"
    flags="-O1 -g1"
    # The test programs of the layers with concurrency: the registry pass,
    # overlapping passes, GPU sampling, the container engine client (the
    # collectors); the command runner, the per-pass command memo and the
    # worker pool (core); client mapping and the receiver (wire); the
    # manager's buffers and flushes and the hung command (runtime).
    targets=(collector_tests core_tests wire_tests runtime_tests)
    ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 2
    ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="$flags" \
    -DVESTRO_SANITIZE="$sanitize" -DVESTRO_BUILD_BENCH=OFF
fi
ninja -C "$dir" "${targets[@]}"

# The end-to-end tests preload a small library into the agent; ASan wants to
# come first, which does not matter for that library.
export ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:abort_on_error=0:suppressions=$root/scripts/sanitizers/asan.supp"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp"
export GRPC_VERBOSITY=NONE
cd "$dir"
# Programs left unbuilt (the thread run builds only its own) are skipped.
ctest --output-on-failure --timeout 600 -j2 -E '_NOT_BUILT$'
