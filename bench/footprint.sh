#!/usr/bin/env bash
# Footprint of one debug run on the fixture host (fake commands, fixture
# /proc, /sys and /etc) against the recording receiver: peak resident memory,
# CPU time of the agent and its children, and the processes it started.
# Usage: bench/footprint.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
host="$root/tests/fixtures/host"
work="$(mktemp -d)"
trap 'kill $receiver 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/vestro-receiver" --listen 127.0.0.1:0 --port-file "$work/port" --record "$work/rec.jsonl" \
  2>/dev/null &
receiver=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
printf 'servers:\n  - host: 127.0.0.1\n    port: %s\n' "$(cat "$work/port")" >"$work/agent.yaml"

# Every fake command logs its start, so the processes of a pass can be counted.
mkdir -p "$work/bin"
for f in "$root"/tests/fakes/bin/*; do
  name=$(basename "$f")
  printf '#!/bin/sh\necho %s >>"%s/spawned"\nexec "%s" "$@"\n' "$name" "$work" "$f" >"$work/bin/$name"
  chmod +x "$work/bin/$name"
done

cd "$work"
env PATH="$work/bin:$PATH" HOST_PROC="$host/proc" HOST_SYS="$host/sys" HOST_ETC="$host/etc" \
  HOST_VAR="$host/var" HOST_DEV="$host/dev" HOST_RUN="$host/run" VESTRO_PROCESS_ID=bench \
  /usr/bin/time -f '%M %U %S' -o "$work/time" "$build/vestro-agent" -d >/dev/null 2>&1
read -r rss user sys <"$work/time"
echo "peak RSS:            ${rss} KiB"
echo "CPU (own+children):  user ${user} s, system ${sys} s"
echo "processes spawned:   $(wc -l <"$work/spawned") ($(sort "$work/spawned" | uniq -c | awk '{printf "%s×%s ", $1, $2}'))"
