#!/usr/bin/env bash
# The Windows program end to end: the .exe under wine in a real terminal (tmux) against a local
# nginx mirror (scripts/mirror.sh), driven with keys like a user would.
#   1. a download to the Completed screen, the file equal to the mirror's byte for byte;
#   2. Ctrl+C during a download: the console comes back (no raw mode, main screen), the part
#      files stay, and the next run resumes from them and completes;
#   3. q during a transfer, while paused, during a retry wait, while Assembling and while the
#      workers' last writes hang on a slow disk: each run ends within 5 s with the console given
#      back (a quit that froze for good once waited on the HTTP client's parked operations), and
#      the next run resumes from the parts and the file verifies;
#   4. a download that fails for good (a wrong digest) shows its message on Attention Required.
#   5. Ctrl+C on the splash and on Review Selection quits like q.
# Every run ends with the console given back: line input and echo, the main screen, the cursor.
# wine's console keeps the size it had when it started (it does not follow the terminal), so
# resizing is not something this test can show.
# Usage: wine_e2e.sh PROGRAM.exe WINE_RUN PORT   (PROGRAM built for http://127.0.0.1:PORT/)
set -euo pipefail

# shellcheck source=wine_preamble.sh
source "$(dirname "$0")/wine_preamble.sh" "$@"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine-e2e.XXXXXX")
sock="velmora-wine-e2e-$$"
session=e2e
runner="the program"
STATE=""  # the running mirror's state folder (scripts/mirror.sh prints STATE=...)
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -z "$STATE" ] || bash "$repo/scripts/mirror.sh" stop "$STATE" >/dev/null 2>&1 || true
  rm -rf -- "$tmp"
}
trap cleanup EXIT
# A time budget of its own, inside ctest's TIMEOUT (600 s): every wait ends by then and fails with
# the screen, and the EXIT trap still stops tmux, wine and nginx. Each step below has its own
# timeout too, so no single one can use up the budget unnoticed.
budget_end=$(( $(date +%s) + 540 ))

# --- the mirror: four small samples and their catalogue (one with a wrong digest) -------------
size=$((8 * 1048576 + 7))   # five uneven ranges, each past the engine's 512 KiB write buffer
mirror=$tmp/mirror
VELMORA_DEMO_SAMPLE_BYTES=$size timeout 120 bash "$repo/scripts/make-samples.sh" "$mirror" >/dev/null 2>&1 \
  || fail "could not make the sample installers"
record() {  # code file [digest]: one catalogue record as the service sends it
  local code=$1 file=$2 digest=${3:-}
  [ -n "$digest" ] || digest=$(sha512sum "$mirror/$file" | cut -d' ' -f1)
  local uri="http://127.0.0.1:$port/$file"
  printf '{"application_code":"%s","filename":"%s","product_grpoup":"Velmora 580","description":"%s sample",' \
    "$code" "$file" "$code"
  printf '"date":"2026-12-01","size":%s,"version":"3.0.28","uri_azure_us1":"%s","uri_azure_us2":null,' "$size" "$uri"
  printf '"uri_azure_us3":null,"uri_azure_eu1":null,"uri_azure_eu2":null,"uri_azure_eu3":null,"uri_tv1":"%s",' "$uri"
  printf '"uri_tv2":null,"uri_tv3":null,"hash_sha512":"%s","hash_sha256":null}' "$digest"
}
workstation=Velmora580_Workstation_3.0.28_x64.exe
server=Velmora580_Server_3.0.28_x64.exe
client=Velmora580_ClientOnly_3.0.28_x64.exe
wrong_digest=$(printf '0%.0s' $(seq 1 128))
{
  printf '['
  record V580W "$workstation"; printf ','
  record V580S "$server"; printf ','
  record V580C "$client" "$wrong_digest"
  printf ']\n'
} > "$tmp/catalogue.json"

start_mirror() {  # rate per connection (nginx size; 0 = unlimited)
  [ -z "$STATE" ] || timeout 60 bash "$repo/scripts/mirror.sh" stop "$STATE" >/dev/null
  eval "$(timeout 60 bash "$repo/scripts/mirror.sh" start --root "$mirror" --catalogue "$tmp/catalogue.json" \
    --port "$port" --rate "$1")"
}

# --- the program: a folder of its own, where the installers arrive ----------------------------
app=$tmp/app
mkdir -p "$app"
cp "$program" "$app/velmora580-downloader.exe"

# One run of the program in a fresh tmux session, with the environment assignments given (if
# any) in front of it. After it ends, the shell records the exit status and the terminal's state,
# so the restored console can be checked.
runs=0
start_run() {
  local environment=${1:-}
  tmux -L "$sock" kill-server 2>/dev/null || true
  # A server of its own for each run: a new one on the socket just killed can find it closing.
  runs=$((runs + 1))
  sock="velmora-wine-e2e-$$-$runs"
  rm -f "$tmp/status" "$tmp/stty"
  # wine's console host hands the terminal's modes back as it goes, which can be a moment after
  # wine itself has returned: the modes are read again for up to 2 s until they are back (a
  # program that left them raw still fails the check).
  tmux -L "$sock" new-session -d -s "$session" -x 100 -y 32 \
    "cd '$app' && $environment '$wine_run' ./velmora580-downloader.exe 2>'$tmp/run.err'; echo \$? > '$tmp/status.part'; \
     for i in \$(seq 20); do stty -a > '$tmp/stty'; grep -qE -- '(^| )-(icanon|echo)( |\$)' '$tmp/stty' || break; sleep 0.1; done; \
     mv '$tmp/status.part' '$tmp/status'; sleep 600"
}

# Picks the product DOWNS rows below the first one and starts its download.
start_download() {
  local downs=$1
  wait_for "Pick Product" 90   # the first wine start in a fresh prefix takes a while
  pick_and_start "$downs"
}

# Ends the run with KEY and checks the console was given back; the run must end within LIMIT
# seconds of the key (default 60).
end_run() {
  keys "$1"
  local limit=${2:-60} began deadline
  began=$(date +%s%N)
  deadline=$(until_at_most "$limit")
  until [ -f "$tmp/status" ]; do
    [ $(( ($(date +%s%N) - began) / 1000000 )) -le $((limit * 1000)) ] && [ "$(date +%s)" -le "$deadline" ] \
      || fail "the program did not end within $limit s after $1"
    sleep 0.1
  done
  [ "$(cat "$tmp/status")" = 0 ] || fail "the program ended with status $(cat "$tmp/status")"
  grep -qE '(^| )icanon( |$)' "$tmp/stty" && grep -qE '(^| )echo( |$)' "$tmp/stty" \
    || fail "the terminal was left without line input or echo: $(cat "$tmp/stty")"
  [ "$(tmux -L "$sock" display -p -t "$session" '#{alternate_on}')" = 0 ] || fail "the terminal was left on the alternate screen"
  [ "$(tmux -L "$sock" display -p -t "$session" '#{cursor_flag}')" = 1 ] || fail "the cursor was left hidden"
}

# The next run of the Server download resumes from at least the bytes on disk (sets kept and
# first) and finishes with the file identical to the mirror's.
resume_and_finish() {
  kept=$(part_bytes "$server")
  start_run
  start_download 1
  first=$(first_progress 60)
  [ "$first" -ge "$kept" ] || fail "resumed download started at $first bytes, below the $kept kept on disk"
  wait_for "Download finished. Press q to quit." 180
  end_run q
  finished_cleanly "$server"
}

# 1. Straight through: Workstation, unthrottled, to the Completed screen.
start_mirror 0
start_run
start_download 0
wait_for "Download finished. Press q to quit." 180
wait_for "Completed" 5
end_run q
finished_cleanly "$workstation"
echo "straight download: Completed, $workstation identical to the mirror's"

# 2. Ctrl+C during a download at 300 KiB/s per connection; the next run resumes from the parts.
start_mirror 300k
start_run
start_download 1
wait_for_parts "$server" 90
end_run C-c
[ ! -e "$app/$server" ] || fail "$server was finished before Ctrl+C; nothing left to resume"
[ "$(part_bytes "$server")" -gt 0 ] || fail "quitting mid-transfer left no part files to resume from"
resume_and_finish
echo "Ctrl+C and resume: $kept bytes kept on disk, first progress shown $first bytes, file identical"

# 3. q during a transfer, while paused and during a retry wait (the mirror gone), each run
# ending within 5 s; then the next run resumes from what they left and the file verifies.
rm -f -- "$app/$server"
start_mirror 100k
start_run
start_download 1
wait_for_parts "$server" 90
end_run q 5
[ "$(part_bytes "$server")" -gt 0 ] || fail "q during the transfer left no part files to resume from"
start_run
start_download 1
wait_for "Status: Downloading" 60
keys p
wait_for "Paused" 30
end_run q 5
start_run
start_download 1
wait_for "Status: Downloading" 60
# A fast stop drops the running transfers (a graceful one would let them finish); start_mirror
# below cleans up after it.
kill -TERM "$(cat "$STATE/nginx.pid")"
wait_for "Retrying attempt" 60
end_run q 5
start_mirror 0
resume_and_finish
echo "q during a transfer, paused and in a retry wait: each ended within 5 s; resumed from $kept bytes, file identical"
# Combining 8 MiB is over before a key lands, so the interposer of the Linux end-to-end test holds
# it: loaded into wine, it slows the reads of the part files once the combined file exists.
slow=$tmp/slow_finishing.so
timeout 120 g++ -std=c++20 -O2 -shared -fPIC -o "$slow" "$repo/tests/wizard/slow_finishing.cpp" -ldl \
  || fail "could not build the finishing interposer"
rm -f -- "$app/$server"
start_run "LD_PRELOAD='$slow'"
start_download 1
wait_for "Status: Assembling" 120
end_run q 5
resume_and_finish
echo "q while Assembling: ended within 5 s; the next run finished from $kept bytes on disk, file identical"
# q while the workers' last writes hang on a slow disk, for longer than quitting waits for the
# download: the run still ends within 5 s (it used to wait for those writes, and then for good for
# the tasks it had to drop). wine syncs a program's files in its server process, where a slow sync
# holds every program of the session, so the interposer slows the part files' writes instead,
# which wine does in the program's own process, from the moment the test says so.
slow_from=$tmp/slow-disk-from
slow_seen=$tmp/slow-disk-seen
rm -f -- "$app/$server" "$slow_from" "$slow_seen"
start_mirror 100k
start_run "LD_PRELOAD='$slow' SLOW_PART_WRITES_FROM='$slow_from' SLOW_PART_WRITE_MARK='$slow_seen'"
start_download 1
wait_for_parts "$server" 90
: > "$slow_from"
# The workers write what they hold every quarter of a second: q lands while one write is held.
for _ in $(seq 200); do [ -e "$slow_seen" ] && break; sleep 0.05; done
[ -e "$slow_seen" ] || fail "no write of a part file waited for the slow disk"
end_run q 5
start_mirror 0
resume_and_finish
echo "q with the parts' last writes on a slow disk: ended within 5 s; the next run finished from $kept bytes, file identical"

# 4. A digest that does not match: the job fails for good and says why.
start_mirror 0
start_run
start_download 2
wait_for "Attention Required" 180
wait_for "Hash mismatch" 5
end_run q
# 5. Ctrl+C quits like q where no download runs: on the splash and on Review Selection. wine's
#    console reports it as a control event, which the console layer turns into the Ctrl+C key
#    (once, however many ways the press arrives: a second arrival once left the cursor hidden).
start_run
wait_for "loading modules" 90
end_run C-c
start_run
wait_for "Pick Product" 90
keys Enter; wait_for "Pick Source" 10
keys Enter; wait_for "Pick Download Method" 10
keys Enter; wait_for "Review Selection" 10
end_run C-c
echo "Ctrl+C on the splash and on Review Selection: ended, console given back"

echo "wine end-to-end passed"
