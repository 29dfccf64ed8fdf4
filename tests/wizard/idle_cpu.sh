#!/usr/bin/env bash
# Idle CPU use of the wizard: runs a loopback build of the program (catalogue from
# http://127.0.0.1:18580/) on the product list in tmux for N seconds and reads its CPU time
# from /proc/<pid>/stat. Usage: idle_cpu.sh <program> [seconds]
set -euo pipefail
prog=$1
secs=${2:-20}
work=$(mktemp -d)
sock="velmora-idle-$$"
srv=""
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [[ -n $srv ]] && kill "$srv" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/api/velmora580publicdownloads/v1"
cat > "$work/www/api/velmora580publicdownloads/v1/downloads" <<'JSON'
[{"application_code":"V580W","filename":"w.exe","product_grpoup":"g","description":"d","size":1,
  "version":"1","uri_azure_us1":"http://127.0.0.1:18580/w.exe"}]
JSON
python3 -m http.server 18580 --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
srv=$!
for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:18580/ && break
  sleep 0.1
done

cp "$prog" "$work/app"
tmux -L "$sock" -f /dev/null new-session -d -x 200 -y 60 "exec env -u http_proxy -u HTTP_PROXY $work/app"
for _ in $(seq 300); do
  tmux -L "$sock" capture-pane -p -t 0 | grep -q "Select Product" && break
  sleep 0.1
done
tmux -L "$sock" capture-pane -p -t 0 | grep -q "Select Product" || { echo "wizard did not start"; exit 1; }
pid=$(tmux -L "$sock" display-message -p -t 0 '#{pane_pid}')
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
start=$(date +%s.%N)
sleep "$secs"
t1=$(ticks)
end=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$start" -v e="$end" 'BEGIN {
  cpu = (b - a) / hz; wall = e - s;
  printf "idle wizard: %.3f s CPU in %.1f s wall = %.3f%% of one core\n", cpu, wall, 100 * cpu / wall }'
