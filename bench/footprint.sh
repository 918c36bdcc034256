#!/usr/bin/env bash
# Footprint of one debug run (`vestro-agent -d`) against the recording
# receiver with two servers configured, twice:
#   - on the fixture host: fixture /proc, /sys, /dev, /etc trees, the fake
#     commands of tests/fakes/bin (they answer at once);
#   - on this machine, as it is.
# For each it prints the wall time of the run and of its collection pass, the
# agent's own CPU (user + system, children excluded) and its commands' CPU
# during the pass, the processes the agent started (and which), and the peak
# resident memory of the run; the targets come last.
# Usage: bench/footprint.sh [build-dir]   (the build needs its tests: the
# preload library of tests/fakes logs what the agent starts)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
if [ "$#" -eq 0 ]; then
  "$root/scripts/build.sh" vestro-agent vestro-receiver tool_redirect vestro_bench >/dev/null
fi
host="$root/tests/fixtures/host"
shim="$build/tests/fakes/libtool_redirect.so"
[ -f "$shim" ] || { echo "missing $shim (build the tests first)" >&2; exit 1; }
work="$(mktemp -d)"
receiver=""
trap '[ -n "$receiver" ] && kill "$receiver" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

"$build/vestro-receiver" --listen 127.0.0.1:0 --port-file "$work/port" --record "$work/rec.jsonl" \
  2>/dev/null &
receiver=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
printf 'servers:\n  - host: 127.0.0.1\n    port: %s\n  - host: localhost\n    port: %s\n' \
  "$port" "$port" >"$work/agent.yaml"

# run LABEL ENV...: one debug run; leaves $work/LABEL.{out,time,spawned}.
run() {
  local label="$1"
  shift
  : >"$work/$label.spawned"
  (cd "$work" && env "$@" LD_PRELOAD="$shim" VESTRO_SPAWN_LOG="$work/$label.spawned" \
    VESTRO_PROCESS_ID=footprint /usr/bin/time -f '%e %M' -o "$work/$label.time" \
    "$build/vestro-agent" -d >"$work/$label.out" 2>&1) || {
    echo "debug run on $label failed:" >&2
    tail -5 "$work/$label.out" >&2
    exit 1
  }
}

run fixture PATH="$root/tests/fakes/bin:$PATH" VESTRO_FAKE_TOOLS="$root/tests/fakes/bin" \
  HOST_PROC="$host/proc" HOST_SYS="$host/sys" HOST_ETC="$host/etc" HOST_VAR="$host/var" \
  HOST_DEV="$host/dev" HOST_RUN="$host/run"
[ -n "${FIXTURE_ONLY:-}" ] || run real PATH="$PATH"

# The figures of one run: "wall rss pass_wall own_cpu children_cpu".
figures() {
  local label="$1" wall rss cost
  read -r wall rss <"$work/$label.time"
  cost=$(grep -o 'Collection pass cost: wall [0-9.]* ms, agent CPU [0-9.]* ms, commands.* CPU [0-9.]* ms' \
    "$work/$label.out" | head -1 | tr -dc '0-9. \n' | awk '{print $1, $2, $3}')
  echo "$wall $rss $cost"
}

report() {
  local label="$1" title="$2" wall rss pass own children
  read -r wall rss pass own children <<<"$(figures "$label")"
  echo "== $title"
  printf '  run wall time:          %s s\n' "$wall"
  printf '  pass wall time:         %s ms\n' "$pass"
  printf '  agent CPU in the pass:  %s ms (own threads, children excluded)\n' "$own"
  printf '  commands CPU:           %s ms\n' "$children"
  printf '  processes started:      %s' "$(wc -l <"$work/$label.spawned")"
  if [ -s "$work/$label.spawned" ]; then
    printf ' (%s)' "$(awk '{print ($1 == "bash" ? "bash -c" : $1)}' "$work/$label.spawned" |
      sed 's|.*/||' | sort | uniq -c | awk '{printf "%s%s×%s", sep, $1, $2; sep=", "}')"
  fi
  printf '\n  peak resident memory:   %s KiB (two servers)\n' "$rss"
}

report fixture "fixture host (fake commands, fixture roots)"
[ -n "${FIXTURE_ONLY:-}" ] || report real "this machine"

# Shell lines that would not need a shell, and file reads through a process.
plain_shell=$(cat "$work"/*.spawned | grep "^bash -c " |
  sed 's/^bash -c //' | grep -v '[][|&;<>()$`\\"'"'"'*?#~{}!]' || true)
file_reads=$(cat "$work"/*.spawned | grep -c -E '^(cat|/bin/cat|/usr/bin/cat) ' || true)

# The same pass once the agent runs: the first pass also pays one-time work
# (compiling regular expressions, binding library symbols, thread stacks).
# Three figures from bench/pass_bench.cpp: the pass, the same pass with every
# command answering from memory (the agent's own work), and what starting and
# reaping one command costs the agent (the kernel's share of each process).
steady="" replayed="" commands="" per_command=""
if [ -x "$build/bench/vestro_bench" ]; then
  csv=$("$build/bench/vestro_bench" --benchmark_filter='^BM_(CollectionPass|CommandStartAndReap)' \
    --benchmark_format=csv 2>/dev/null | grep -E '^(name,|"BM_)')
  column() {  # column NAME-PATTERN FIELD: FIELD of the row whose name matches
    awk -F, -v row="$1" -v field="$2" '
      NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); at[$i] = i }; next }
      $1 ~ row { v = $(at[field]); gsub(/"/, "", v); print v; exit }' <<<"$csv"
  }
  steady=$(printf '%.2f' "$(column 'BM_CollectionPass/' cpu_time)")
  commands=$(printf '%.0f' "$(column 'BM_CollectionPass/' commands)")
  replayed=$(printf '%.2f' "$(column 'BM_CollectionPassCommandsReplayed/' cpu_time)")
  per_command=$(printf '%.3f' "$(column 'BM_CommandStartAndReap/' cpu_time)")
fi
if [ -n "$steady" ]; then
  echo "== later passes (fixture host, in-process: bench/pass_bench.cpp)"
  printf '  agent CPU per pass:     %s ms (mean of 20 passes after the first, %s commands each)\n' \
    "$steady" "$commands"
  printf '  without processes:      %s ms (the same passes, commands answering from memory)\n' \
    "$replayed"
  printf '  per command started:    %s ms (kernel work charged to the agent: process creation and reaping)\n' \
    "$per_command"
fi

read -r _ rss _ own _ <<<"$(figures fixture)"
own="${own:-999}"
verdict() { if awk "BEGIN{exit !($1)}"; then echo met; else echo "NOT met"; fi; }
echo "== targets (fixture host)"
echo "  agent CPU per pass <= 2 ms:            first pass $own ms, $(verdict "$own <= 2")"
if [ -n "$steady" ]; then
  echo "                                         later passes $steady ms, $(verdict "$steady <= 2")"
  echo "                                         the agent's own work $replayed ms, $(verdict "$replayed <= 2");" \
    "its $commands commands' process starts $(awk "BEGIN{printf \"%.2f\", $commands * $per_command}") ms"
fi
echo "  peak RSS <= 20 MB with two servers:    $((rss / 1024)) MiB, $(verdict "$rss <= 20480")"
if [ -z "$plain_shell" ]; then
  echo "  no shell for a line without shell syntax: met"
else
  echo "  no shell for a line without shell syntax: NOT met: $plain_shell"
fi
echo "  no process for a file read:            $file_reads cat started, $(verdict "$file_reads == 0")"
echo "  parsers and batch builders:            build/bench/vestro_bench (see README)"
