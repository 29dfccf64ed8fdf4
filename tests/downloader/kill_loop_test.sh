#!/usr/bin/env bash
# kill -9 at random moments of a download (transfer, combine, verify, rename), each time followed
# by a new run in the same folder: every round must end with the exact file, and no file may ever
# carry the final name with wrong bytes. Rounds alternate with and without a digest. Bounded by
# KILLS kills or SECONDS_LIMIT seconds. Then one outage round: a kill in the transfer, the mirror
# down while the next run starts and back a few seconds later; that run must reuse the parts,
# fetching only the bytes they lack (nginx's access log counts them).
# Usage: kill_loop_test.sh DOWNLOAD_DRIVER PORT
# Exit status 77: nginx is missing (reported as skipped).
set -euo pipefail

bench=${1:?download_driver}; port=${2:?port}
kills_limit=${KILLS:-25}; seconds_limit=${SECONDS_LIMIT:-60}
repo=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "SKIPPED: nginx is not installed (scripts/setup.sh installs nginx-light)"; exit 77
fi
# The mirror's port is held against other test runs on this machine, as every fixed-port test does.
. "$repo/tests/tools/fixed_port.sh"
hold_fixed_port "$port" 60

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-kill-loop.XXXXXX")
state=""; pid=""
cleanup() {
  [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null || true
  [ -z "$state" ] || bash "$repo/scripts/mirror.sh" stop "$state" >/dev/null 2>&1 || true
  rm -rf -- "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tmp/mirror" "$tmp/save"
name=installer.bin
head -c $((24 * 1024 * 1024 + 13)) /dev/urandom > "$tmp/mirror/$name"
sha=$(sha512sum "$tmp/mirror/$name" | cut -d' ' -f1)
echo '{}' > "$tmp/catalogue.json"  # the mirror serves one; this test never asks for it
# About 2 MiB/s per connection: a five-range transfer lasts about 2.4 s. In the kill rounds the
# answer to the range at byte 0 gets 256 KiB/s, so a fresh run splits that range among the free
# connections from about 2.4 s on, and the kills reach up to 3.5 s: some land while splits are
# live, and the runs after them resume from records that list split ranges.
start_mirror() {
  eval "$(bash "$repo/scripts/mirror.sh" start --root "$tmp/mirror" --catalogue "$tmp/catalogue.json" --port "$port" \
    --rate 2m "$@")"
  state=$STATE
}
start_mirror --first-range-rate 256k
uri="http://127.0.0.1:$port/$name"
final=$tmp/save/$name

# The final name holds either nothing or the exact file, whatever the moment.
check_final() {
  [ ! -e "$final" ] || cmp -s "$final" "$tmp/mirror/$name" || fail "$1: $name exists with wrong bytes"
}

kills=0; rounds=0; split_kills=0; start=$(date +%s)
while [ "$kills" -lt "$kills_limit" ] && [ $(( $(date +%s) - start )) -lt "$seconds_limit" ]; do
  rounds=$((rounds + 1)); digest=(); [ $((rounds % 2)) = 1 ] && digest=("$sha")
  rm -f -- "$final"
  # Runs of one round: killed at a random moment between 0 and 3.5 s, until one ends by itself.
  for run in $(seq 1 40); do
    "$bench" "$uri" "$tmp/save" "${digest[@]}" > "$tmp/out" 2>&1 & pid=$!
    # A random kill point, not a wait for an event.
    ms=$((RANDOM % 3500)); sleep "$((ms / 1000)).$(printf '%03d' $((ms % 1000)))"
    if kill -9 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null || true; pid=""
      kills=$((kills + 1))
      check_final "after kill $kills (round $rounds, run $run)"
      # A part past the first five: the kill landed while split ranges were live.
      ! ls -A "$tmp/save" | grep -Eq '\.part([5-9]|[1-9][0-9]+)$' || split_kills=$((split_kills + 1))
      continue
    fi
    status=0; wait "$pid" || status=$?; pid=""
    [ "$status" = 0 ] || fail "round $rounds run $run ended with $status: $(cat "$tmp/out")"
    break
  done
  # One more run finishes the round if the kills never let it.
  if [ ! -e "$final" ]; then
    timeout 120 "$bench" "$uri" "$tmp/save" "${digest[@]}" > "$tmp/out" 2>&1 \
      || fail "round $rounds: last run failed: $(cat "$tmp/out")"
  fi
  cmp -s "$final" "$tmp/mirror/$name" || fail "round $rounds: the finished file differs"
  leftovers=$(ls -A "$tmp/save" | grep -vx "$name" || true)
  [ -z "$leftovers" ] || fail "round $rounds: left behind: $leftovers"
done
echo "kill loop: $kills kills over $rounds rounds ($split_kills with split ranges on disk), every round ended with the exact file"

# The outage round. The bench is told the catalogue's size, as the program always is: what a run
# whose probe gets no answer used to plan a single range with, deleting parts 1-4.
size=$(stat -c %s "$tmp/mirror/$name")
parts_bytes() { cat "$tmp/save/$name".part* 2>/dev/null | wc -c; }
rm -f -- "$final"
"$bench" "$uri" "$tmp/save" "$sha" "--size=$size" > "$tmp/out" 2>&1 & pid=$!
# Killed once a good part of the file is on disk (bounded: 20 s).
for _ in $(seq 1 400); do [ "$(parts_bytes)" -ge $((6 * 1024 * 1024)) ] && break; sleep 0.05; done
kill -9 "$pid" 2>/dev/null || fail "outage round: the download ended before the kill: $(cat "$tmp/out")"
wait "$pid" 2>/dev/null || true; pid=""
kept=$(parts_bytes)
[ "$kept" -lt "$size" ] || fail "outage round: nothing left to fetch"
bash "$repo/scripts/mirror.sh" stop "$state" >/dev/null; state=""
timeout 120 "$bench" "$uri" "$tmp/save" "$sha" "--size=$size" > "$tmp/out" 2>&1 & pid=$!
sleep 2  # the outage: the run starts against a closed port, its first attempts fail
start_mirror --log
status=0; wait "$pid" || status=$?; pid=""
[ "$status" = 0 ] || fail "outage round: the run after the outage ended with $status: $(cat "$tmp/out")"
cmp -s "$final" "$tmp/mirror/$name" || fail "outage round: the finished file differs"
fetched=$(awk '$1 == "GET" { sub("sent=", "", $NF); n += $NF } END { print n + 0 }' "$state/access.log")
gets=$(awk '$1 == "GET" && $4 != "range=\"bytes=0-0\""' "$state/access.log" | wc -l)
missing=$((size - kept))
# What the parts lacked, give or take the first-byte probe and what was in flight: a range cut
# short by a split drops the rest of its answer, whose bytes the server may already have sent
# (up to 1 MiB counted per answer beyond the five first ranges: each came from a split, which
# cut one answer short; no split: no slack). No byte is fetched twice beyond that.
in_flight=$(( gets > 5 ? (gets - 5) * 1048576 : 0 ))
[ "$fetched" -ge "$missing" ] && [ "$fetched" -le $((missing + 16 + in_flight)) ] \
  || fail "outage round: $fetched bytes fetched after the outage where the parts lacked $missing ($gets requests)"
echo "outage round: the parts held $kept of $size bytes, $fetched were fetched after the outage in $gets range requests"
