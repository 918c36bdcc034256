#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for a
# bounded time, seeded from the fixture captures under tests/fixtures/ and
# the crash inputs kept under fuzz/regressions/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target]     (default 10)
#
# The bounded run (10 s per target) suits CI; a longer search is the same
# command with more time, e.g. `scripts/fuzz.sh 600` (10 minutes a target),
# and it keeps growing the corpus of the earlier runs in the build tree.
#
# Environment: VESTRO_FUZZ_BUILD_DIR (default build-fuzz), VESTRO_FUZZ_JOBS
# (ninja jobs, default 1), VESTRO_FUZZ_TARGETS (names to run, default all).
# The generated corpus goes to <build>/corpus/<target>/, crash inputs to
# <build>/artifacts/<target>/ and each run's log to <build>/logs/<target>.log.
# Exits non-zero when a target crashes, leaks, times out, runs out of memory,
# allocates more than 512 MB at once or reports a sanitizer error.
set -euo pipefail

seconds=${1:-10}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESTRO_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${VESTRO_FUZZ_JOBS:-1}
fixtures=$root/tests/fixtures

"$root/scripts/install-deps.sh" fuzz

cmake -S "$root" -B "$build" -G Ninja -DVESTRO_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$build" -j "$jobs"

# Seed directories of each target (searched recursively by libFuzzer).
declare -A seeds=(
  [baseconf_fuzz]="baseconf identity"
  [config_fuzz]=""
  [container_fuzz]="docker"
  [cpu_fuzz]="cpu host/proc"
  [docker_json_fuzz]="docker"
  [filesystem_fuzz]="filesystem"
  [iostat_fuzz]="iostat"
  [lvm_fuzz]="lvm"
  [memory_fuzz]="paging pressure host/proc"
  [multipath_fuzz]="multipath lvm"
  [names_fuzz]="filesystem paging lvm/native docker"
  [network_fuzz]="network"
  [nfsiostat_fuzz]="nfs"
  [process_fuzz]="ps jobs"
  [syslog_fuzz]="syslog"
  [zfs_fuzz]="zfs host/proc/spl"
)

mapfile -t targets < "$build/fuzz_targets.txt"
if [ -n "${VESTRO_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<< "$VESTRO_FUZZ_TARGETS"
fi

if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
summary=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  bin=$build/fuzz/$t
  if [ ! -v "seeds[$t]" ]; then
    echo "fuzz.sh: no seed directories listed for $t" >&2
    exit 2
  fi
  corpus=$build/corpus/$t
  artifacts=$build/artifacts/$t
  log=$build/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

  dirs=("$corpus")
  for d in ${seeds[$t]}; do dirs+=("$fixtures/$d"); done
  [ -d "$root/fuzz/seeds/$t" ] && dirs+=("$root/fuzz/seeds/$t")
  [ -d "$root/fuzz/regressions/$t" ] && dirs+=("$root/fuzz/regressions/$t")

  status=0
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ "$status" -ne 0 ] || grep -qE 'runtime error:|ERROR: (Address|Leak|Undefined)Sanitizer|ERROR: libFuzzer' "$log"; then
    result="FAILED (exit $status; see $log"
    crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    [ -n "$crash" ] && result+="; input $crash"
    result+=")"
    failed=1
  fi
  line=$(printf '%-18s runs %-9s cov %-6s ft %-6s %s' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result")
  echo "$line"
  summary+=("$line")
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "fuzz: FAILED" >&2
  exit 1
fi
echo "fuzz: all targets passed"
