#!/usr/bin/env bash
# The README's run path, end to end: scripts/run.sh in a real terminal (tmux) with small samples
# in a temporary folder; the wizard is driven with keys to the Completed screen for one product,
# the downloaded file must equal the mirror's byte for byte, and quitting must stop the mirror.
# Usage: demo_run_e2e.sh PROGRAM CATALOGUE_TOOL PORT   (PROGRAM built for http://127.0.0.1:PORT/)
set -euo pipefail

program=${1:?program}; tool=${2:?catalogue tool}; port=${3:?port}
repo=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "SKIPPED: nginx is not installed (scripts/setup.sh installs nginx-light)"; exit 77
fi
command -v tmux >/dev/null 2>&1 || { echo "SKIPPED: tmux is not installed"; exit 77; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-e2e.XXXXXX")
mkdir -p "$tmp/t"
sock="velmora-e2e-$$"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  # Closing the terminal makes run.sh stop its mirror; this catches one left behind anyway.
  for state in "$tmp"/t/velmora-mirror.*; do
    [ -d "$state" ] && bash "$repo/scripts/mirror.sh" stop "$state" >/dev/null 2>&1 || true
  done
  rm -rf -- "$tmp"
}
trap cleanup EXIT

screen() { tmux -L "$sock" capture-pane -p -t e2e 2>/dev/null || true; }
fail() {
  echo "FAIL: $*" >&2
  echo "--- screen:" >&2; screen >&2
  echo "--- run.sh stderr:" >&2; cat "$tmp/run.err" >&2 2>/dev/null || true
  exit 1
}
# Waits for a text on the screen, polling the pane until a deadline.
wait_for() {
  local text=$1 seconds=$2 deadline
  deadline=$(( $(date +%s) + seconds ))
  while [ "$(date +%s)" -le "$deadline" ]; do
    screen | grep -qF -- "$text" && return 0
    [ -f "$tmp/status" ] && fail "run.sh ended (status $(cat "$tmp/status")) while waiting for '$text'"
    sleep 0.1
  done
  fail "no '$text' on the screen within ${seconds}s"
}
keys() { tmux -L "$sock" send-keys -t e2e "$@"; }

size=$((3 * 1048576 + 7))   # five uneven ranges
name=Velmora580_Workstation_3.0.28_x64.exe
demo=$tmp/demo
tmux -L "$sock" new-session -d -s e2e -x 100 -y 32 \
  "env TMPDIR='$tmp/t' VELMORA_DEMO_DIR='$demo' VELMORA_DEMO_PORT='$port' \
     VELMORA_DEMO_SAMPLE_BYTES='$size' VELMORA_DEMO_PROGRAM='$program' \
     VELMORA_DEMO_CATALOGUE_TOOL='$tool' VELMORA_SKIP_SETUP=1 \
     bash '$repo/scripts/run.sh' 2>'$tmp/run.err'; echo \$? > '$tmp/status.part'; mv '$tmp/status.part' '$tmp/status'"

# The splash gives way to the product list by itself.
wait_for "Pick Product" 60
wait_for "Velmora 580 Workstation" 5
keys Enter; wait_for "Pick Source" 10
wait_for "Microsoft Azure Blob" 5
keys Enter; wait_for "Pick Download Method" 10
keys Enter; wait_for "Review Selection" 10
keys Enter; wait_for "Download finished. Press q to quit." 120
wait_for "Completed" 5
keys q

deadline=$(( $(date +%s) + 30 ))
until [ -f "$tmp/status" ]; do
  [ "$(date +%s)" -le "$deadline" ] || fail "run.sh did not end after q"
  sleep 0.1
done
[ "$(cat "$tmp/status")" = 0 ] || fail "run.sh ended with status $(cat "$tmp/status")"

cmp "$demo/app/$name" "$demo/mirror/$name" || fail "downloaded file differs from the mirror's"
leftovers=$(find "$demo/app" -name "$name.part*" -o -name "$name.download_info")
[ -z "$leftovers" ] || fail "left behind after success: $leftovers"
[ -z "$(ss -Htln "sport = :$port")" ] || fail "mirror still listening on $port after the wizard ended"
[ -z "$(ls -A "$tmp/t" | grep velmora-mirror || true)" ] || fail "mirror state folder left behind"
echo "demo run path passed: $name ($size bytes) downloaded and identical"
