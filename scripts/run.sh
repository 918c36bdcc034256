#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled recording receiver on a
# free loopback port and runs the agent's service loop on this host against
# it. The agent's log lines and every call the receiver gets (one JSON line
# each, prefixed "received:") appear together; the first pass starts on the
# next minute boundary and samples for a minute. Ctrl-C stops both.
# Arguments are passed to the agent (e.g. -d for a one-shot debug run).
# Everything received is also kept in build/demo/received.jsonl.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh vestro-agent vestro-receiver

demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"
: >"$demo/received.jsonl"
build/vestro-receiver --listen 127.0.0.1:0 --port-file "$demo/port" --record "$demo/received.jsonl" \
  2>"$demo/receiver.log" &
receiver=$!
tail -n +1 -F "$demo/received.jsonl" 2>/dev/null | sed -u 's/^/received: /' &
tailer=$!
trap 'kill $receiver $tailer 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 100); do [ -s "$demo/port" ] && break; sleep 0.1; done
port=$(cat "$demo/port")

cat >"$demo/agent.yaml" <<YAML
servers:
  - host: 127.0.0.1
    port: $port
logging:
  level: info
YAML

echo "== vestro-agent against the recording receiver on 127.0.0.1:$port =="
cd "$demo"
VESTRO_PROCESS_ID=demo ../vestro-agent "$@" || true
sleep 1
