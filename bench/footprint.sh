#!/usr/bin/env bash
# The agent's footprint, in three parts:
#
# 1. One debug run (`vestro-agent -d`) against the recording receiver with
#    two servers configured, twice:
#      - on the fixture host: fixture /proc, /sys, /dev, /etc trees, the fake
#        commands of tests/fakes/bin (they answer at once);
#      - on this machine, as it is.
#    For each it prints the wall time of the run and of its collection pass,
#    the agent's own CPU (user + system, children excluded) and its commands'
#    CPU during the pass, the processes the agent started (and which), and
#    the peak resident memory of the run.
# 2. The pass on the fixture host once the agent runs (bench/pass_bench.cpp).
# 3. The agent as a service on this machine: the real binary without -d, two
#    servers, twice side by side (readers, and `collection.use_commands:
#    true`), over its first pass and STEADY_PASSES (default 3) passes after
#    it, next to a node_exporter of its own (the comparable collectors,
#    scraped once a minute as the agent passes). Per steady pass: the agent's
#    CPU without and with its children, the processes it started and which,
#    its CPU per thread (threads that ended counted together); per scrape:
#    node_exporter's CPU; the peak resident memory. Passes start on minute
#    boundaries, so this part lasts STEADY_PASSES + 2 to 3 minutes;
#    STEADY_PASSES=0 skips it.
# The targets come last.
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
started=()  # every other process this script starts, ended on exit
cleanup() {
  local pid
  for pid in "${started[@]}" $receiver; do kill "$pid" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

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

# ---------------------------------------------------------------------------
# The agent as a service on this machine, next to node_exporter.
# ---------------------------------------------------------------------------
steady_passes="${STEADY_PASSES:-3}"
[ -n "${FIXTURE_ONLY:-}" ] && steady_passes=0
tick_ms=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN{print 1000 / t}')
node_exporter="${NODE_EXPORTER:-$(command -v prometheus-node-exporter || command -v node_exporter || true)}"

now() { date +%s.%N; }
# Sleeps until the wall clock reads epoch second $1.
sleep_until() { sleep "$(awk -v t="$1" -v n="$(now)" 'BEGIN{d = t - n; print (d > 0 ? d : 0)}')"; }
# utime stime cutime cstime of a process, in clock ticks (after the name,
# which may hold blanks and parentheses).
cpu_of() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12, $13, $14, $15}'; }
# One line per live thread: "tid nanoseconds-on-cpu name".
threads_of() {
  local t ns
  for t in /proc/"$1"/task/*; do
    { read -r ns _ <"$t/schedstat" && echo "${t##*/} $ns $(cat "$t/comm")"; } 2>/dev/null || true
  done
}
free_port() {
  local p
  for p in $(seq 39117 39217); do
    [ -n "$(ss -Htln "sport = :$p")" ] || { echo "$p"; return; }
  done
  return 1
}

# service LABEL USE_COMMANDS: starts one agent as a service in $work/LABEL.
service() {
  local label="$1" dir="$work/$1"
  mkdir -p "$dir"
  { cat "$work/agent.yaml"; printf 'collection:\n  use_commands: %s\n' "$2"; } >"$dir/agent.yaml"
  : >"$dir/spawned"
  (cd "$dir" && exec env LD_PRELOAD="$shim" VESTRO_SPAWN_LOG="$dir/spawned" \
    VESTRO_SPAWN_LOG_STAMP=1 VESTRO_PROCESS_ID=footprint GRPC_VERBOSITY=NONE \
    "$build/vestro-agent" >"$dir/out" 2>&1) &
  echo $! >"$dir/pid"
  started+=("$!")
}

# sample LABEL N: the N-th reading of agent LABEL (process and threads).
sample() {
  local dir="$work/$1" pid
  pid=$(cat "$dir/pid")
  [ -d "/proc/$pid" ] || { echo "the $1 agent ended early:" >&2; tail -5 "$dir/out" >&2; exit 1; }
  cpu_of "$pid" >"$dir/cpu.$2"
  threads_of "$pid" >"$dir/threads.$2"
  grep VmHWM "/proc/$pid/status" | awk '{print $2}' >"$dir/hwm"
}

if [ "$steady_passes" -gt 0 ]; then
  service readers false
  service commands true
  exporter=""
  if [ -n "$node_exporter" ]; then
    exporter_port=$(free_port)
    "$node_exporter" --web.listen-address="127.0.0.1:$exporter_port" \
      --collector.disable-defaults --collector.cpu --collector.meminfo --collector.netdev \
      --collector.filesystem --collector.diskstats --collector.pressure --collector.loadavg \
      --collector.vmstat --collector.stat --collector.uname --collector.zfs --collector.nfs \
      >"$work/node_exporter.out" 2>&1 &
    exporter=$!
    started+=("$exporter")
  fi
  scrape() {
    [ -n "$exporter" ] || return 0
    curl -sf -o /dev/null "http://127.0.0.1:$exporter_port/metrics" || echo "scrape failed" >&2
  }
  service_start=$(now)
  # Minute boundaries: the first pass at b1, steady passes from b1 + 60 on;
  # readings `margin` seconds after a boundary, once the first pass is over.
  margin=40
  b1=$(awk -v n="$service_start" 'BEGIN{print (int(n / 60) + 1) * 60}')
  for k in $(seq 1 $((steady_passes + 2))); do
    boundary=$((b1 + (k - 1) * 60))
    sleep_until "$boundary.5"
    scrape  # as the agent's pass starts
    sleep_until $((boundary + margin))
    if [ "$k" -ge 2 ]; then
      sample readers "$k"
      sample commands "$k"
      if [ -n "$exporter" ]; then
        mkdir -p "$work/exporter"
        cpu_of "$exporter" >"$work/exporter/cpu.$k"
        threads_of "$exporter" >"$work/exporter/threads.$k"
      fi
    fi
  done
  service_wall=$(awk -v a="$service_start" -v b="$(now)" 'BEGIN{printf "%.0f", b - a}')
  first=2 last=$((steady_passes + 2))
  # Passes in the window start at these minutes (epoch seconds / 60).
  first_pass=$((b1 / 60)) pass_from=$((b1 / 60 + 2)) pass_to=$((b1 / 60 + steady_passes + 1))

  # ticks between the first and the last reading of a cpu file, as ms per pass.
  per_pass() {  # FILE-PREFIX FIELDS(awk expression over $1..$4)
    paste "$1.$first" "$1.$last" | awk -v n="$steady_passes" -v ms="$tick_ms" \
      "{ printf \"%.1f\", (($2) ) * ms / n }"
  }
  own_ms() { precise_ms "$work/$1"; }
  kids_ms() { per_pass "$work/$1/cpu" '$7 + $8 - $3 - $4'; }
  total_ms() { awk -v a="$(own_ms "$1")" -v b="$(kids_ms "$1")" 'BEGIN{printf "%.1f", a + b}'; }
  # Processes the agent itself started, per pass of the window: "minute count names".
  spawns() {  # LABEL: "minute count names" per pass of the window
    local pid
    pid=$(cat "$work/$1/pid")
    awk -v pid="$pid" -v from="$pass_from" -v to="$pass_to" '
      $2 == pid { m = int($1 / 60); if (m < from || m > to) next
        name = $3; sub(/.*\//, "", name); n[m]++
        if (index("," what[m] ",", "," name ",") == 0) what[m] = what[m] (what[m] ? "," : "") name }
      END { for (m = from; m <= to; m++) print m, n[m] + 0, (what[m] ? what[m] : "-") }' \
      "$work/$1/spawned"
  }
  spawn_summary() {  # LABEL FROM TO: processes per pass, and which in all
    local pid
    pid=$(cat "$work/$1/pid")
    awk -v pid="$pid" -v from="$2" -v to="$3" '
      $2 == pid { m = int($1 / 60); if (m < from || m > to) next
        name = $3; sub(/.*\//, "", name); c[name]++; total++ }
      END { passes = to - from + 1; printf "%g", total / passes
        if (passes > 1) printf " per pass"
        sep = passes > 1 ? " (in all " passes ": " : " ("
        for (x in c) { printf "%s%s×%s", sep, c[x], x; sep = ", " }
        if (total) printf ")" }' "$work/$1/spawned"
  }
  # CPU of a process between the first and the last reading, ms per pass:
  # its clock ticks, or the nanoseconds of its threads when these say more
  # (ticks are whole 10 ms; the threads miss only those that ended).
  precise_ms() {  # FILE-PREFIX (of cpu and threads readings)
    local ticks threads
    ticks=$(per_pass "$1/cpu" '$5 + $6 - $1 - $2')
    threads=$(awk -v n="$steady_passes" 'FNR == NR { before[$1] = $2; next }
      { live += $2 - before[$1] } END { printf "%.1f", live / 1e6 / n }' \
      "$1/threads.$first" "$1/threads.$last")
    awk -v a="$ticks" -v b="$threads" 'BEGIN{printf "%.1f", (b > a ? b : a)}'
  }
  # CPU per thread over the window, ms per pass: the busiest threads alive at
  # the end, the other live ones together, and what the threads that ended
  # in between had used (the process's total minus the live threads).
  per_thread() {
    local dir="$work/$1"
    awk -v n="$steady_passes" -v total="$(own_ms "$1")" '
      FNR == NR { before[$1] = $2; next }
      { name = $3; for (i = 4; i <= NF; i++) name = name " " $i
        d = ($2 - before[$1]) / 1e6 / n; live += d; printf "%.2f %s [%s]\n", d, name, $1 }
      END { ended = total - live; printf "%.2f (threads that ended in between)\n", (ended > 0 ? ended : 0) }' \
      "$dir/threads.$first" "$dir/threads.$last" | sort -rn | awk '
      /threads that ended/ { ended = $0; next }
      ++k <= 6 { printf "    %8s ms  %s\n", $1, substr($0, index($0, " ") + 1); next }
      { rest += $1; others++ }
      END { if (others) printf "    %8.2f ms  %d other live threads\n", rest, others
        split(ended, e, " "); printf "    %8s ms  %s\n", e[1], substr(ended, index(ended, " ") + 1) }'
  }
fi

if [ "$steady_passes" -gt 0 ]; then
  # Peak memory first, while the agents still run; then stop them.
  for label in readers commands; do
    pid=$(cat "$work/$label/pid")
    grep VmHWM "/proc/$pid/status" | awk '{print $2}' >"$work/$label/hwm"
    kill "$pid" 2>/dev/null || true
  done
  exporter_ms=""
  if [ -n "$exporter" ]; then
    exporter_ms=$(precise_ms "$work/exporter")
  fi
  echo "== this machine as a service: $steady_passes steady passes (took ${service_wall} s)"
  printf '  %-34s %12s %12s\n' "" "readers" "use_commands"
  printf '  %-34s %9s ms %9s ms\n' "agent CPU per pass, own threads" "$(own_ms readers)" "$(own_ms commands)"
  printf '  %-34s %9s ms %9s ms\n' "its commands' CPU per pass" "$(kids_ms readers)" "$(kids_ms commands)"
  printf '  %-34s %9s ms %9s ms\n' "total CPU per pass" "$(total_ms readers)" "$(total_ms commands)"
  printf '  %-34s %9s KiB %8s KiB\n' "peak resident memory (two servers)" \
    "$(cat "$work/readers/hwm")" "$(cat "$work/commands/hwm")"
  for label in readers commands; do
    printf '  processes per steady pass, %s: %s\n' "$label" \
      "$(spawn_summary "$label" "$pass_from" "$pass_to")"
    printf '  processes in the first pass, %s: %s\n' "$label" \
      "$(spawn_summary "$label" "$first_pass" "$first_pass")"
  done
  if [ -n "$exporter_ms" ]; then
    printf '  node_exporter CPU per scrape:     %s ms (%s scrapes, collectors cpu meminfo netdev filesystem diskstats pressure loadavg vmstat stat uname zfs nfs)\n' \
      "$exporter_ms" "$steady_passes"
    for label in readers commands; do
      printf '  agent / node_exporter, %-10s %s\n' "$label:" \
        "$(awk -v a="$(total_ms "$label")" -v b="$exporter_ms" 'BEGIN{if (b > 0) printf "%.2f", a / b; else print "n/a"}')"
    done
  else
    echo "  node_exporter: not installed, no comparison"
  fi
  printf '  (the process figures count whole clock ticks of %s ms: +-%s ms per pass over %s passes)\n' \
    "$tick_ms" "$(awk -v t="$tick_ms" -v n="$steady_passes" 'BEGIN{printf "%.1f", t / n}')" "$steady_passes"
  echo "  agent CPU per pass by thread, readers:"
  per_thread readers
  echo "  agent CPU per pass by thread, use_commands:"
  per_thread commands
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
if [ "$steady_passes" -gt 0 ]; then
  echo "== targets (this machine as a service, readers)"
  # Outside the quarter hours no process at all; on them lscpu and
  # systemd-detect-virt only.
  stray=$(spawns readers | while read -r minute count names; do
    [ "$count" -gt 0 ] || continue
    local_minute=$((10#$(date -d "@$((minute * 60))" +%M)))
    if [ $((local_minute % 15)) -ne 0 ]; then
      echo "$names at minute $local_minute"
    else
      odd=$(tr ',' '\n' <<<"$names" | grep -v -x -e lscpu -e systemd-detect-virt | sort -u | paste -sd,)
      [ -z "$odd" ] || echo "$odd at minute $local_minute"
    fi
  done | paste -sd';')
  if [ -z "$stray" ]; then
    echo "  no process outside the quarter-hour passes: met"
  else
    echo "  no process outside the quarter-hour passes: NOT met: $stray"
  fi
  total=$(total_ms readers)
  if [ -n "$exporter_ms" ]; then
    echo "  total CPU per pass <= node_exporter's per scrape: $total ms vs $exporter_ms ms," \
      "$(verdict "$total <= $exporter_ms")"
  fi
  hwm=$(cat "$work/readers/hwm")
  echo "  peak RSS <= 20 MiB with two servers:  $((hwm / 1024)) MiB, $(verdict "$hwm <= 20480")"
fi
