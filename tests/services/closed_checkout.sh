#!/usr/bin/env bash
# scripts/test-services from a checkout that the servers' users cannot enter (a fresh clone under
# mktemp -d or /root is 0700): copies the harness into such a folder, starts every service from
# there with a state folder and port base of its own, checks each with its round trip, and stops
# them all. Runs inside a running set, whose state folder and ports it steers clear of.
set -uo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "closed_checkout: $*" >&2; exit 1; }
[[ -n ${PELMAR_TEST_STATE:-} ]] || fail "PELMAR_TEST_STATE is not set: run through scripts/test-services"

# Next to the running set's folder, so that reruns reuse one sshd test user; ports after its own.
state=$PELMAR_TEST_STATE-closed-checkout
base=0
for v in $(compgen -v PELMAR_TEST_ | grep '_PORT$'); do (( ${!v} > base )) && base=${!v}; done
(( base > 0 )) || fail "the running set exports no port"
base=$((base + 1))

tmp=$(mktemp -d)
chmod 700 "$tmp"
mkdir -p "$tmp/p/scripts" "$tmp/p/tests"
cp -a "$src/scripts/test-services" "$tmp/p/scripts/"
cp -a "$src/tests/peers" "$src/tests/services" "$tmp/p/tests/"
harness=(env -u TEST_SERVICES -u TEST_SERVICES_PEERS -u TEST_SERVICES_SSH_USER
         TEST_SERVICES_DIR="$state" TEST_SERVICES_PORT_BASE="$base" "$tmp/p/scripts/test-services")
cleanup() { "${harness[@]}" stop >/dev/null 2>&1; rm -rf "$tmp"; }
trap cleanup EXIT

setpriv --reuid=nobody --regid=nogroup --clear-groups -- test -r "$tmp/p/tests/peers/smtp_sink.py" 2>/dev/null &&
  fail "the copy in $tmp is readable by nobody: the check would prove nothing"

cd "$tmp/p" || fail "cannot enter $tmp/p"      # started from inside the closed folder, as a user would
"${harness[@]}" start > "$tmp/start.out" || fail "start failed (state folder $state)"

# Every service recorded a live server, started outside the closed folder.
# Start time of a live process (none for a zombie or a missing one): tells a reused pid apart.
starttime() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '$1 != "Z" {print $20}'; }
services=(pg maria redis ssh ch smtp mongo dbus keyring dav)
pids=() starts=()
for s in "${services[@]}"; do
  read -r pid _ < "$state/pids/$s" 2>/dev/null || fail "$s recorded no process"
  [[ -n $(starttime "$pid") ]] || fail "$s ($pid) is not running"
  cwd=$(readlink "/proc/$pid/cwd")
  [[ $cwd != "$tmp"* ]] || fail "$s runs from the checkout ($cwd)"
  pids+=("$pid") starts+=("$(starttime "$pid")")
done

# Each service answers its own client, with the addresses this start printed.
for s in pg maria redis ssh clickhouse smtp keyring mongo dav; do
  ( set -a; . "$state/env"; set +a; bash "$tmp/p/tests/services/round_trip.sh" "$s" ) || fail "$s round trip failed"
done

"${harness[@]}" stop || fail "stop failed"
for i in "${!pids[@]}"; do
  [[ $(starttime "${pids[$i]}") == "${starts[$i]}" ]] && fail "${services[$i]} (${pids[$i]}) still runs after stop"
done
[[ -z $(ls -A "$state/pids") ]] || fail "stop left records: $(ls "$state/pids")"
rm -rf "$state"
echo "closed_checkout: ${services[*]} started from $tmp and stopped"
