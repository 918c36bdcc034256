#!/usr/bin/env bash
# Checks the Debian packages end to end on this machine (needs root and dpkg;
# not part of ctest): builds them with scripts/package.sh, installs both with
# dpkg -i, runs the installed agent's debug run with the installed sample
# configuration pointed at the installed recording receiver, removes the
# packages (the configuration must stay) and finally purges them (it must
# go). Arguments are passed to scripts/package.sh (e.g. -j1).
set -euo pipefail
cd "$(dirname "$0")/../.."

conf=/etc/solvenar/agent.yaml
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (dpkg -i, dpkg -r)"
if dpkg-query -W -f='${Status}' vestro-agent 2>/dev/null | grep -q installed ||
   dpkg-query -W -f='${Status}' vestro-receiver 2>/dev/null | grep -q installed; then
  fail "vestro-agent or vestro-receiver is installed already; purge them first (dpkg -P)"
fi
[ ! -e "$conf" ] || fail "$conf exists already; it would be taken for the package's"

step "building the packages"
debs=$(scripts/package.sh "$@" | grep '\.deb$')
agent_deb=$(grep '/vestro-agent_[^/]*\.deb$' <<<"$debs") || fail "no vestro-agent package built"
receiver_deb=$(grep '/vestro-receiver_[^/]*\.deb$' <<<"$debs") || fail "no vestro-receiver package built"
echo "$agent_deb"
echo "$receiver_deb"

step "package contents"
dpkg-deb -f "$agent_deb" Package Version Depends
dpkg-deb -c "$agent_deb" | awk '{print $NF}' | grep -v '/$'
dpkg-deb -c "$receiver_deb" | awk '{print $NF}' | grep -v '/$'
depends=$(dpkg-deb -f "$agent_deb" Depends)
grep -q 'libgrpc++' <<<"$depends" || fail "runtime libraries not declared"
conffiles=$(dpkg-deb -I "$agent_deb" conffiles)
grep -qx "$conf" <<<"$conffiles" || fail "$conf is not a conffile"

work=$(mktemp -d)
receiver=""
cleanup() {
  [ -n "$receiver" ] && kill "$receiver" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

step "dpkg -i"
dpkg -i "$agent_deb" "$receiver_deb"
for f in /usr/bin/vestro-agent /usr/bin/vestro-receiver /lib/systemd/system/vestro-agent.service "$conf"; do
  [ -e "$f" ] || fail "$f not installed"
done
if command -v systemd-analyze >/dev/null; then
  step "systemd-analyze verify"
  systemd-analyze verify /lib/systemd/system/vestro-agent.service
  echo "unit accepted"
fi

step "installed receiver and agent debug run"
/usr/bin/vestro-receiver --listen 127.0.0.1:0 --port-file "$work/port" --record "$work/received.jsonl" \
  2>"$work/receiver.log" &
receiver=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the receiver did not start: $(cat "$work/receiver.log")"
port=$(cat "$work/port")

# The installed sample, with its placeholder server replaced by the receiver.
mkdir "$work/run"
sed -e "s/^\( *- host:\) monitoring\.example\.org.*/\1 127.0.0.1/" \
    -e "s/^\( *\)#port: 8164/\1port: $port/" "$conf" >"$work/run/agent.yaml"
grep -q "port: $port" "$work/run/agent.yaml" || fail "could not point the sample at the receiver"

status=0
(cd "$work/run" && VESTRO_PROCESS_ID=check timeout 300 /usr/bin/vestro-agent -d) >"$work/agent.out" 2>&1 ||
  status=$?
tail -n 15 "$work/agent.out"
[ "$status" -eq 0 ] || fail "vestro-agent -d exited with status $status"
grep -q "Found configuration file: agent.yaml" "$work/agent.out" || fail "the agent did not read the copied sample"
sleep 1
methods=$(grep -o '"method":"[A-Za-z]*"' "$work/received.jsonl" | sort | uniq -c)
echo "$methods"
grep -q '"SendMetricBatch"' <<<"$methods" || fail "the receiver saw no SendMetricBatch"
kill "$receiver" 2>/dev/null || true
wait "$receiver" 2>/dev/null || true
receiver=""

step "dpkg -r"
dpkg -r vestro-agent vestro-receiver
[ ! -e /usr/bin/vestro-agent ] || fail "/usr/bin/vestro-agent still there after dpkg -r"
[ ! -e /usr/bin/vestro-receiver ] || fail "/usr/bin/vestro-receiver still there after dpkg -r"
[ -f "$conf" ] || fail "$conf was removed with the package"
dpkg-query -W -f='${Package}: ${Status}\n' vestro-agent
echo "$conf kept"

step "dpkg -P"
dpkg -P vestro-agent
[ ! -e "$conf" ] || fail "$conf still there after purge"
known=$(dpkg-query -W vestro-agent vestro-receiver 2>/dev/null || true)
[ -z "$known" ] || fail "still known to dpkg after purge: $known"

echo "package check passed"
