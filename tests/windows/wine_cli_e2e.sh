#!/usr/bin/env bash
# The Windows program's command line end to end: the .exe under wine against a local nginx mirror
# (scripts/mirror.sh).
#   1. --list and --list --json with standard output redirected (the JSON parses and holds the
#      catalogue), nothing on standard error;
#   2. --get into a folder with a non-ASCII name, standard error redirected to a file: plain lines
#      without escape sequences, the last one naming the file, status 0, the file the mirror's;
#   3. wrong usage through cmd.exe: status 2 reaches cmd's caller, nothing is created;
#   4. --get in a console (tmux) interrupted with Ctrl+C: status 130, the parts and the record
#      stay, the next --get finishes from them and the file verifies.
# Usage: wine_cli_e2e.sh PROGRAM.exe WINE_RUN PORT   (PROGRAM built for http://127.0.0.1:PORT/)
set -euo pipefail

# shellcheck source=wine_preamble.sh
source "$(dirname "$0")/wine_preamble.sh" "$@"
# wine turns the arguments into UTF-16 from the locale's character set: UTF-8 here.
export LC_ALL=C.UTF-8

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine-cli.XXXXXX")
sock="velmora-wine-cli-$$"
session=cli
runner="the program"
STATE=""
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -z "$STATE" ] || bash "$repo/scripts/mirror.sh" stop "$STATE" >/dev/null 2>&1 || true
  rm -rf -- "$tmp"
}
trap cleanup EXIT
budget_end=$(( $(date +%s) + 280 ))  # inside ctest's TIMEOUT (300 s)

# --- the mirror: two samples and their catalogue ---------------------------------------------
size=$((8 * 1048576 + 7))
mirror=$tmp/mirror
VELMORA_DEMO_SAMPLE_BYTES=$size timeout 120 bash "$repo/scripts/make-samples.sh" "$mirror" >/dev/null 2>&1 \
  || fail "could not make the sample installers"
workstation=Velmora580_Workstation_3.0.28_x64.exe
server=Velmora580_Server_3.0.28_x64.exe
record() {  # code file
  local uri="http://127.0.0.1:$port/$2"
  printf '{"application_code":"%s","filename":"%s","product_grpoup":"Velmora 580","description":"sample",' "$1" "$2"
  printf '"date":"2026-12-01","size":%s,"version":"3.0.28","uri_azure_us1":"%s",' "$size" "$uri"
  printf '"hash_sha512":"%s","hash_sha256":null}' "$(sha512sum "$mirror/$2" | cut -d' ' -f1)"
}
{ printf '['; record V580W "$workstation"; printf ','; record V580S "$server"; printf ']\n'; } > "$tmp/catalogue.json"
start_mirror() {  # rate per connection (nginx size; 0 = unlimited)
  [ -z "$STATE" ] || timeout 60 bash "$repo/scripts/mirror.sh" stop "$STATE" >/dev/null
  eval "$(timeout 60 bash "$repo/scripts/mirror.sh" start --root "$mirror" --catalogue "$tmp/catalogue.json" \
    --port "$port" --rate "$1")"
}

app=$tmp/app
mkdir -p "$app"
cp "$program" "$app/velmora580-downloader.exe"
# One run with standard output and error in files; sets status.
run() {
  status=0
  (cd "$app" && timeout 120 "$wine_run" ./velmora580-downloader.exe "$@" >"$tmp/out" 2>"$tmp/run.err") || status=$?
}
has_escape() { grep -q $'\x1b' "$1"; }

# 1. Listing.
start_mirror 0
run --list
[ "$status" = 0 ] || fail "--list ended with status $status"
[ ! -s "$tmp/run.err" ] || fail "--list wrote to standard error: $(cat "$tmp/run.err")"
grep -q "^Velmora 580 Workstation  V580W  3.0.28 .* SHA-512  $workstation\$" "$tmp/out" \
  || fail "--list has no Workstation row: $(cat "$tmp/out")"
[ "$(wc -l < "$tmp/out")" = 3 ] || fail "--list is not a header and two rows: $(cat "$tmp/out")"
run --list --json
[ "$status" = 0 ] || fail "--list --json ended with status $status"
python3 - "$tmp/out" "$tmp/catalogue.json" <<'EOF' || fail "--list --json does not match the catalogue: $(cat "$tmp/out")"
import json, sys
listed, catalogue = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
assert [r["application_code"] for r in listed] == [r["application_code"] for r in catalogue]
assert [r["filename"] for r in listed] == [r["filename"] for r in catalogue]
assert all(r["size"] == c["size"] and r["sha512"] and not r["sha256"] for r, c in zip(listed, catalogue))
EOF
echo "--list and --list --json: the catalogue's two records"

# 2. --get into a folder whose name is not ASCII, standard error a file.
folder="Ziel-äöü-安装"
mkdir -p "$app/$folder"
run --get v580w --dir "$folder"
[ "$status" = 0 ] || fail "--get ended with status $status"
[ ! -s "$tmp/out" ] || fail "--get wrote to standard output: $(cat "$tmp/out")"
! has_escape "$tmp/run.err" || fail "--get wrote escape sequences into a file: $(cat -v "$tmp/run.err")"
grep -q $'\r' "$tmp/run.err" && fail "--get wrote carriage returns into a file: $(cat -v "$tmp/run.err")"
# The folder was given relative to the current one; the last line names the whole path.
tail -n 1 "$tmp/run.err" \
  | grep -q "^Done: [A-Z]:\\\\.*\\\\$folder\\\\$workstation (8388615 bytes, verified against the catalogue's digest)\$" \
  || fail "the last line does not say where the file is: $(tail -n 1 "$tmp/run.err")"
grep -q "^Downloading  " "$tmp/run.err" || fail "no progress line: $(cat "$tmp/run.err")"
cmp "$app/$folder/$workstation" "$mirror/$workstation" || fail "the file in $folder differs from the mirror's"
echo "--get into $folder: status 0, plain lines, file identical"

# 3. Wrong usage, through cmd.exe as a batch file would run it.
status=0
(cd "$app" && timeout 120 "$wine_run" cmd /c velmora580-downloader.exe --get V580W --dir missing \
  >"$tmp/out" 2>"$tmp/run.err") || status=$?
[ "$status" = 2 ] || fail "wrong usage through cmd ended with status $status: $(cat "$tmp/run.err")"
grep -q 'Wrong usage: the folder "missing" does not exist (see --help)' "$tmp/run.err" \
  || fail "no usage line: $(cat "$tmp/run.err")"
[ ! -e "$app/missing" ] || fail "the missing folder was created"
echo "wrong usage through cmd: status 2, nothing created"

# 4. Ctrl+C in a console, at 300 KiB/s per connection; then the next --get finishes.
start_mirror 300k
rm -f "$tmp/status"
tmux -L "$sock" new-session -d -s "$session" -x 200 -y 20 \
  "cd '$app' && trap '' INT; LC_ALL=C.UTF-8 '$wine_run' ./velmora580-downloader.exe --get V580S; \
   echo \$? > '$tmp/status.part'; mv '$tmp/status.part' '$tmp/status'; sleep 600"
deadline=$(until_at_most 90)
until screen | grep -qE "^Downloading  ([1-9]|[1-9][0-9])%"; do
  [ "$(date +%s)" -le "$deadline" ] || fail "no progress line in the console"
  [ ! -f "$tmp/status" ] || fail "the program ended (status $(cat "$tmp/status")) before Ctrl+C"
  sleep 0.1
done
keys C-c
deadline=$(until_at_most 30)
until [ -f "$tmp/status" ]; do
  [ "$(date +%s)" -le "$deadline" ] || fail "the program did not end after Ctrl+C"
  sleep 0.1
done
[ "$(cat "$tmp/status")" = 130 ] || fail "Ctrl+C ended the program with status $(cat "$tmp/status")"
screen | grep -q "^Interrupted: $server is not finished; what was fetched stays in " \
  || fail "no line saying the download was interrupted"
[ ! -e "$app/$server" ] || fail "$server was finished before Ctrl+C"
[ -f "$app/$server.download_info" ] || fail "Ctrl+C left no resume record"
kept=$(part_bytes "$server")
[ "$kept" -gt 0 ] || fail "Ctrl+C left no part files to resume from"
start_mirror 0
run --get V580S
[ "$status" = 0 ] || fail "the --get after Ctrl+C ended with status $status: $(cat "$tmp/run.err")"
finished_cleanly "$server"
echo "Ctrl+C in the console: status 130, $kept bytes kept; the next --get finished, file identical"

echo "wine command line end-to-end passed"
