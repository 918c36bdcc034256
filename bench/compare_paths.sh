#!/usr/bin/env bash
# Two debug runs of the real binary on this machine at the same time, one
# through the in-process readers (the default) and one with
# `collection.use_commands: true`, each against a recording receiver of its
# own; then every value both delivered is compared, keyed by method and item
# id. Figures that move within the minute (a file system's used bytes, a
# counter) may differ; the script lists each difference and what only one
# side delivered. Takes a little over a minute.
# Usage: bench/compare_paths.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
[ "$#" -gt 0 ] || "$root/scripts/build.sh" vestro-agent vestro-receiver >/dev/null
work="$(mktemp -d)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
for side in readers commands; do
  mkdir -p "$work/$side"
  "$build/vestro-receiver" --listen 127.0.0.1:0 --port-file "$work/$side/port" \
    --record "$work/$side/rec.jsonl" 2>/dev/null &
  pids+=($!)
done
for side in readers commands; do
  for _ in $(seq 100); do [ -s "$work/$side/port" ] && break; sleep 0.1; done
  { [ "$side" = commands ] && printf 'collection:\n  use_commands: true\n'
    printf 'servers:\n  - host: 127.0.0.1\n    port: %s\n' "$(cat "$work/$side/port")"; } \
    >"$work/$side/agent.yaml"
done
agents=()
for side in readers commands; do
  (cd "$work/$side" && HOME="$work/$side" VESTRO_PROCESS_ID=compare \
    timeout 300 "$build/vestro-agent" -d >out.txt 2>&1) &
  agents+=($!)
done
for pid in "${agents[@]}"; do wait "$pid" || echo "a debug run failed (status $?)" >&2; done
grep -h 'Cannot read ' "$work/readers/out.txt" || true
python3 - "$work/readers/rec.jsonl" "$work/commands/rec.jsonl" <<'PY'
import json, sys
def leaves(path):
    out = {}
    def walk(j, at):
        if isinstance(j, dict):
            for k, v in j.items():
                walk(v, at + "/" + k)
        elif isinstance(j, list):
            for i, v in enumerate(j):
                key = v["item_id"] if isinstance(v, dict) and "item_id" in v else str(i)
                walk(v, at + "[" + str(key) + "]")
        else:
            out[at] = j
    for line in open(path):
        call = json.loads(line)
        if call.get("method") == "SendProcessSnapshots":
            continue  # hourly, and a snapshot of moving figures
        walk(call.get("message", {}), call.get("method", ""))
    return out
a, b = leaves(sys.argv[1]), leaves(sys.argv[2])
keys = sorted(set(a) | set(b))
differ = [k for k in keys if a.get(k) != b.get(k)]
print(f"{len(keys)} values delivered, {len(keys) - len(differ)} equal, {len(differ)} differ")
for k in differ:
    print(f"  {k}: readers {a.get(k, '(none)')}, commands {b.get(k, '(none)')}")
PY
