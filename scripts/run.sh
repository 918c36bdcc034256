#!/usr/bin/env bash
# Installs what is missing, builds, starts the bundled recording receiver on a
# free loopback port and runs the agent against it. What the receiver gets is
# printed as JSON lines (and kept in build/demo/received.jsonl).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh vestro-agent vestro-receiver

demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"
build/vestro-receiver --listen 127.0.0.1:0 --port-file "$demo/port" --record "$demo/received.jsonl" \
  2>"$demo/receiver.log" &
receiver=$!
trap 'kill $receiver 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/port" ] && break; sleep 0.1; done
port=$(cat "$demo/port")

cat >"$demo/agent.yaml" <<YAML
servers:
  - host: 127.0.0.1
    port: $port
logging:
  level: info
YAML

echo "== agent (receiver on 127.0.0.1:$port) =="
(cd "$demo" && "$OLDPWD/build/vestro-agent" "$@") || true
sleep 1
echo "== received by the receiver =="
cat "$demo/received.jsonl" 2>/dev/null || true
