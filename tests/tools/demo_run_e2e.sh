#!/usr/bin/env bash
# The README's run path, end to end: scripts/run.sh in a real terminal (tmux) with small samples
# in a temporary folder; the wizard is driven with keys to the Completed screen, the downloaded
# file must equal the mirror's byte for byte, and quitting must stop the mirror. Then the resume
# the README promises: quit mid-transfer, run again, and the download continues from its parts.
# Usage: demo_run_e2e.sh PROGRAM CATALOGUE_TOOL PORT WORK_DIR
#   PROGRAM is built for http://127.0.0.1:PORT/; WORK_DIR (in the build tree: the program is
#   copied there and run) holds the demo folder while the test runs.
# Every wait draws on one budget that ends well inside the ctest TIMEOUT (300 s), so a slow
# machine gets the screen and run.sh's errors instead of a kill.
set -euo pipefail

program=${1:?program}; tool=${2:?catalogue tool}; port=${3:?port}; work=${4:?work dir}
repo=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "SKIPPED: nginx is not installed (scripts/setup.sh installs nginx-light)"; exit 77
fi
command -v tmux >/dev/null 2>&1 || { echo "SKIPPED: tmux is not installed"; exit 77; }

. "$(dirname "$0")/fixed_port.sh"
# shellcheck source=../support/tmux_e2e.sh source-path=SCRIPTDIR
source "$(dirname "$0")/../support/tmux_e2e.sh"
hold_fixed_port "$port" 60
budget_end=$(( $(date +%s) + 220 ))

mkdir -p "$work"
tmp=$(mktemp -d "$work/velmora-e2e.XXXXXX")
mkdir -p "$tmp/t"
sock="velmora-e2e-$$"
session=e2e
runner=run.sh
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  # Closing the terminal makes run.sh stop its mirror; this catches one left behind anyway.
  for state in "$tmp"/t/velmora-mirror.*; do
    [ -d "$state" ] && bash "$repo/scripts/mirror.sh" stop "$state" >/dev/null 2>&1 || true
  done
  rm -rf -- "$tmp"
}
trap cleanup EXIT

size=$((8 * 1048576 + 7))   # five uneven ranges, each past the engine's 512 KiB write buffer
demo=$tmp/demo
app=$demo/app
mirror=$demo/mirror

# One run of scripts/run.sh in a fresh tmux session; RATE is the mirror's per-connection limit.
start_run() {
  local rate=$1
  tmux -L "$sock" kill-server 2>/dev/null || true
  rm -f "$tmp/status"
  tmux -L "$sock" new-session -d -s "$session" -x 100 -y 32 \
    "env TMPDIR='$tmp/t' VELMORA_DEMO_DIR='$demo' VELMORA_DEMO_PORT='$port' VELMORA_DEMO_RATE='$rate' \
       VELMORA_DEMO_SAMPLE_BYTES='$size' VELMORA_DEMO_PROGRAM='$program' \
       VELMORA_DEMO_CATALOGUE_TOOL='$tool' VELMORA_SKIP_SETUP=1 \
       bash '$repo/scripts/run.sh' 2>'$tmp/run.err'; echo \$? > '$tmp/status.part'; mv '$tmp/status.part' '$tmp/status'"
}

# Picks the product DOWNS rows below the first one and starts its download.
start_download() {
  local downs=$1
  wait_for "Pick Product" 60   # the splash gives way to the product list by itself
  wait_for "Velmora 580 Database" 5
  pick_and_start "$downs"
}

# Quits and checks that run.sh ended well and took its mirror down with it.
quit_run() {
  keys q
  local deadline
  deadline=$(until_at_most 30)
  until [ -f "$tmp/status" ]; do
    [ "$(date +%s)" -le "$deadline" ] || fail "run.sh did not end after q"
    sleep 0.1
  done
  [ "$(cat "$tmp/status")" = 0 ] || fail "run.sh ended with status $(cat "$tmp/status")"
  [ -z "$(ss -Htln "sport = :$port")" ] || fail "mirror still listening on $port after the wizard ended"
  [ -z "$(ls -A "$tmp/t" | grep velmora-mirror || true)" ] || fail "mirror state folder left behind"
}

# 1. Straight through: Workstation, unthrottled, to the Completed screen.
start_run 0
start_download 0
wait_for "Download finished. Press q to quit." 120
wait_for "Completed" 5
quit_run
finished_cleanly Velmora580_Workstation_3.0.28_x64.exe

# 2. Resume across runs: Server at 300 KiB/s per connection (about 6 s for the whole file), quit
#    once half of it has reached its part files; they stay, and the next run finishes from them,
#    at 100 KiB/s per connection so that its figures can be read.
server=Velmora580_Server_3.0.28_x64.exe
start_run 300k
start_download 1
wait_for_parts "$server" 60 $((size / 2))
quit_run
[ ! -e "$app/$server" ] || fail "$server was finished before q; nothing left to resume"
kept=$(part_bytes "$server")
[ "$kept" -gt 0 ] || fail "quitting mid-transfer left no part files to resume from"
start_run 100k
start_download 1
first=$(first_progress 30)
[ "$first" -ge "$kept" ] || fail "resumed download started at $first bytes, below the $kept kept on disk"
# The speed counts what arrives now, never the kept bytes. nginx lets each answer start with one
# second's worth at once, so within t seconds the mirror sends at most 5 x 100 KiB x (t + 1); the
# first figure comes after the first part write, a quarter second in at the earliest, so it is at
# most 5 x 100 KiB x 5. Counting the 4 MiB or more on disk as new showed several times that.
speed=$(first_speed 30)
[ "$speed" -le $((5 * 5 * 100 * 1024)) ] \
  || fail "the resumed download showed $speed bytes/s; the mirror sends at most $((5 * 5 * 100 * 1024)) in its first quarter second"
echo "resume: $kept bytes kept on disk, first progress shown $first bytes, first speed $speed bytes/s"
wait_for "Download finished. Press q to quit." 120
quit_run
finished_cleanly "$server"
echo "demo run path passed: straight download and resume across runs, files identical"
