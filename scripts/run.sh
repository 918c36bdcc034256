#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled recording receiver on a
# free loopback port and runs the agent's service loop on this host against
# it. The agent's log lines and every call the receiver gets (one JSON line
# each, prefixed "received:") appear together; the first pass starts on the
# next minute boundary and samples for a minute. Ctrl-C stops both.
# Arguments are passed to the agent (e.g. -d for a one-shot debug run).
# Everything received is also kept in build/demo/received.jsonl and stored in
# build/demo/receiver.db, which the receiver's web view shows on
# http://127.0.0.1:8080/ (or the next free port; the first line printed).
set -euo pipefail
cd "$(dirname "$0")/.."

web_port=8080
while (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null; do web_port=$((web_port + 1)); done
echo "== web view: http://127.0.0.1:$web_port/ =="

scripts/build.sh vestro-agent vestro-receiver

demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"
: >"$demo/received.jsonl"
build/vestro-receiver --listen 127.0.0.1:0 --port-file "$demo/port" --record "$demo/received.jsonl" \
  --db "$demo/receiver.db" --http "127.0.0.1:$web_port" 2>"$demo/receiver.log" &
receiver=$!
tail -n +1 -F "$demo/received.jsonl" 2>/dev/null | sed -u 's/^/received: /' &
tailer=$!
trap 'kill $receiver $tailer 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 100); do
  [ -s "$demo/port" ] && break
  kill -0 $receiver 2>/dev/null || { cat "$demo/receiver.log" >&2; exit 1; }
  sleep 0.1
done
port=$(cat "$demo/port")

cat >"$demo/agent.yaml" <<YAML
servers:
  - host: 127.0.0.1
    port: $port
logging:
  level: info
YAML

echo "== vestro-agent against the recording receiver on 127.0.0.1:$port (web view: http://127.0.0.1:$web_port/) =="
cd "$demo"
VESTRO_PROCESS_ID=demo ../vestro-agent "$@" || true
sleep 1
