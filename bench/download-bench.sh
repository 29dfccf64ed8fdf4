#!/usr/bin/env bash
# download-bench.sh — the engine's speed and memory targets, each case side by side with its
# peer in one run, contenders alternating in each round, medians of the rounds:
#
#   bench/download-bench.sh [--build DIR] [--shared DIR] [--before DIR] [--runs N] [--work DIR]
#                           [--others] [--no-wizard]
#     --build    build directory holding tools/download_driver, bench/finishing_bench,
#                bench/frame_bench and tests/wizard/velmora580-downloader-wizard-loopback
#                (default: build/release)
#     --shared   folder with loopback-serve.sh and model-pipeline.sh (default: ../shared/bench
#                beside the checkout; nothing else is looked for)
#     --before   folder holding an earlier build's download_driver (or download_bench, its name
#                before it moved to tools/): run as one more contender
#                ("before") in cases 1 and 2, for a before/after table from one run
#     --runs     rounds (default 3)
#     --work     scratch folder for the 1 GiB and 256 MiB files (default: a new one under /tmp)
#     --others   also time aria2c -x5 -s5 and one curl connection in case 1 (no check, no sync)
#     --no-wizard  skip case 5
#     --rebalance-only  run cases 6 and 7 only (they need no nginx and no 1 GiB file)
#
# 1. 1 GiB from loopback nginx, download + combine + SHA-512: the engine against the shell model
#    (model-pipeline.sh: curl ranges, dd join, openssl). Ratio target: engine <= 0.70 x model.
#    The engine syncs its parts and the combined file to the device and the model does not, so
#    "model+sync" (the model followed by sync(1)) is shown as well: what durability costs here.
# 2. 256 MiB through /slow/ (20 MiB/s per connection): the engine against one curl connection.
#    Target: speed-up >= 4.4.
# 3. On case 2: time from the end of the transfer to Done (download_driver's last_byte_to_done)
#    against the SHA-512 time of chunks 1-4 alone (finishing_bench hash-from, page cache warm).
#    Target: at most that hash time + 0.2 s.
# 4. Peak RSS on case 1 (target <= 16 MiB), with its make-up at the end of the run (anonymous,
#    file-backed) as download_driver reads it from /proc/self/status.
# 5. The wizard: idle CPU use (tests/wizard/idle_cpu.sh) and the frame cost (frame_bench).
# 6. uneven: 40 MiB from the project's loopback test server (tests/testserver/range_server), the
#    answer to the range at byte 0 at 500 000 B/s, every other answer at 4 000 000 B/s;
# 7. stall: the same file, every answer at 4 000 000 B/s, the one to the range at byte 0 stalling
#    for 40 s after 1 MiB. In both: the engine (with its SHA-512 check) against aria2c -x5 -s5
#    -k1M (no check) and the ideal (the file over the sum of five connections' rates).
#    Targets: engine <= 1.3 x ideal, and no slower than aria2c.
# Every timed run starts after sync. The load average is printed at the start and the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build/release
shared=""
before=""
runs=3
work=""
others=0
wizard=1
rebalance_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --shared) shared=$(cd "$2" && pwd); shift 2 ;;
    --before) before=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --others) others=1; shift ;;
    --no-wizard) wizard=0; shift ;;
    --rebalance-only) rebalance_only=1; shift ;;
    *) sed -n '2,38p' "$0" >&2; exit 2 ;;
  esac
done
if [ -z "$shared" ] && [ -x "$root/../shared/bench/loopback-serve.sh" ]; then
  shared=$(cd "$root/../shared/bench" && pwd)
fi
[ "$rebalance_only" = 1 ] || [ -n "$shared" ] && [ -x "$shared/loopback-serve.sh" ] && [ -x "$shared/model-pipeline.sh" ] ||
  { echo "no loopback-serve.sh / model-pipeline.sh (use --shared DIR)" >&2; exit 2; }
engine=$build/tools/download_driver
finishing=$build/bench/finishing_bench
for t in "$engine" "$finishing"; do [ "$rebalance_only" = 1 ] && [ "$t" = "$finishing" ] && continue; [ -x "$t" ] || { echo "missing $t (build the bench targets)" >&2; exit 2; }; done
before_engine=""
if [ -n "$before" ]; then
  for t in "$before/download_driver" "$before_engine"; do [ -x "$t" ] && before_engine=$t && break; done
  [ -n "$before_engine" ] || { echo "no download_driver (or download_bench) in $before" >&2; exit 2; }
fi
for t in curl openssl /usr/bin/time; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 2; }; done
[ "$rebalance_only" = 1 ] || command -v nginx >/dev/null || { echo "missing nginx" >&2; exit 2; }
[ "$others" = 0 ] && [ "$rebalance_only" = 0 ] || command -v aria2c >/dev/null || { echo "missing aria2c" >&2; exit 2; }
range_server=$build/tests/testserver/range_server
[ -x "$range_server" ] || { echo "missing $range_server (build the range_server target)" >&2; exit 2; }
command -v aria2c >/dev/null || echo "(no aria2c: cases 6 and 7 run without it)"

[ -n "$work" ] || work=$(mktemp -d /tmp/download-bench.XXXXXX)
mkdir -p "$work/serve" "$work/out"
work=$(cd "$work" && pwd)
state=""
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -n "$state" ] && "$shared/loopback-serve.sh" stop "$state" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
make_file() {  # name size
  [ -s "$work/serve/$1" ] && [ "$(stat -c %s "$work/serve/$1")" = "$2" ] && return 0
  head -c "$2" /dev/urandom > "$work/serve/$1"
}
if [ "$rebalance_only" = 0 ]; then
  make_file big.bin $((1024 * 1024 * 1024))
  make_file slow.bin $((256 * 1024 * 1024))
  big_sha=$(openssl dgst -sha512 -r "$work/serve/big.bin" | cut -d' ' -f1)
  slow_sha=$(openssl dgst -sha512 -r "$work/serve/slow.bin" | cut -d' ' -f1)
fi
sync

# Runs one timed command after sync; appends "wall cpu rss_kib" to the contender's figures and
# keeps its error stream (download_driver's phase and memory lines) in $work/err.<name>.
timed() {  # name command...
  local name=$1; shift
  rm -rf "$work/out" && mkdir -p "$work/out" && sync
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/last.txt" 2> "$work/last.err"; then
    echo "$name failed:" >&2; cat "$work/last.txt" "$work/last.err" >&2; exit 1
  fi
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt" >> "$work/fig.$name"
  cat "$work/last.err" >> "$work/err.$name"
}

check_file() {  # path sha512
  [ "$(openssl dgst -sha512 -r "$1" | cut -d' ' -f1)" = "$2" ] || { echo "wrong bytes in $1" >&2; exit 1; }
}

median_of() {  # numbers on stdin, one a line
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() {  # fig file, column
  awk -v c="$2" '{ print $c }' "$1" | median_of
}
# Median of key=value figures (numbers with an optional "s") in a contender's error lines.
median_key() {  # err file, key
  { grep -o "$2=[0-9.]*" "$1" || true; } | cut -d= -f2 | median_of
}

# Cases 6 and 7: one range slow or stalled among fast ones, from range_server.
rebalance_case() {  # title name server-options...
  local title=$1 name=$2; shift 2
  echo
  echo "== $title, $runs rounds, alternating"
  "$range_server" "$work/serve/uneven.bin" "$@" > "$work/range_server.out" 2>&1 & server_pid=$!
  local port=""
  for _ in $(seq 1 100); do  # bounded: 10 s
    port=$(sed -n 's/^PORT=//p' "$work/range_server.out"); [ -n "$port" ] && break; sleep 0.1
  done
  [ -n "$port" ] || { echo "range_server did not start: $(cat "$work/range_server.out")" >&2; exit 1; }
  local uri=http://127.0.0.1:$port/uneven.bin
  for r in $(seq 1 "$runs"); do
    timed "${name}_engine" "$engine" "$uri" "$work/out" "$uneven_sha"; check_file "$work/out/uneven.bin" "$uneven_sha"
    if command -v aria2c >/dev/null; then
      timed "${name}_aria2c" aria2c -q -x5 -s5 -k1M --allow-overwrite=true -d "$work/out" -o uneven.bin "$uri"
    fi
  done
  kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=""
  local e a
  e=$(median "$work/fig.${name}_engine" 1)
  a=$( [ -s "$work/fig.${name}_aria2c" ] && median "$work/fig.${name}_aria2c" 1 || echo 0)
  awk -v e="$e" -v a="$a" -v i="$ideal" 'BEGIN {
    printf "%-8s %8s %8s %8s %10s %10s\n", "", "engine", "aria2c", "ideal", "eng/ideal", "eng/aria2c"
    printf "%-8s %8.2f %8.2f %8.2f %10.2f %10s\n", "wall_s", e, a, i, e / i, (a > 0) ? sprintf("%.2f", e / a) : "-"
    printf "targets: engine <= 1.3 x ideal (%s), no slower than aria2c (%s)\n",
      (e <= 1.3 * i) ? "met" : "missed", (a == 0) ? "-" : ((e <= a) ? "met" : "missed") }'
  echo "engine phases per round:"; grep '^phases:' "$work/err.${name}_engine" | sed 's/^/  /' || true
}

# Cases 6 and 7, each with its ideal time, and the load at the end.
rebalance_cases() {
  ideal=$(awk 'BEGIN { printf "%.3f", 40 * 1048576 / (500000 + 4 * 4000000) }')
  rebalance_case "6. uneven: 40 MiB, the range at byte 0 at 1/8 of the others' rate" uneven \
    --rate=4000000 --first-rate=500000
  ideal=$(awk 'BEGIN { printf "%.3f", 40 * 1048576 / (5 * 4000000) }')
  rebalance_case "7. stall: 40 MiB, the range at byte 0 stalls for 40 s after 1 MiB" stall \
    --rate=4000000 --first-rate=4000000 --first-stall-ms=40000 --first-stall-at=1048576
  echo
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
}

rm -f "$work"/fig.* "$work"/err.*
make_file uneven.bin $((40 * 1024 * 1024))
uneven_sha=$(openssl dgst -sha512 -r "$work/serve/uneven.bin" | cut -d' ' -f1)
if [ "$rebalance_only" = 1 ]; then
  rebalance_cases
  exit 0
fi
eval "$("$shared/loopback-serve.sh" start "$work/serve" --rate 20m)"
state=$STATE
base=http://127.0.0.1:$PORT

contenders="engine"
[ -n "$before" ] && contenders="$contenders before"
echo
echo "== 1. 1 GiB from loopback nginx, download + combine + SHA-512, $runs rounds, alternating"
for r in $(seq 1 "$runs"); do
  timed engine "$engine" "$base/big.bin" "$work/out" "$big_sha"; check_file "$work/out/big.bin" "$big_sha"
  if [ -n "$before" ]; then
    timed before "$before_engine" "$base/big.bin" "$work/out" "$big_sha"; check_file "$work/out/big.bin" "$big_sha"
  fi
  timed model "$shared/model-pipeline.sh" "$base/big.bin" "$work/out" "$big_sha" sha512
  timed model+sync sh -c '"$1" "$2" "$3" "$4" sha512 && sync' sh "$shared/model-pipeline.sh" "$base/big.bin" "$work/out" "$big_sha"
  if [ "$others" = 1 ]; then
    timed aria2c aria2c -q -x5 -s5 --allow-overwrite=true -d "$work/out" -o big.bin "$base/big.bin"
    timed curl curl -sf -o "$work/out/big.bin" "$base/big.bin"
  fi
  echo "  round $r done (load $(cut -d' ' -f1 /proc/loadavg))"
done
mw=$(median "$work/fig.model" 1); mc=$(median "$work/fig.model" 2); mr=$(median "$work/fig.model" 3)
printf "%-10s %9s %9s %12s %8s %8s %8s\n" contender wall_s cpu_s peak_rss_MiB wall/mod cpu/mod rss/mod
list="$contenders model model+sync"; [ "$others" = 1 ] && list="$list aria2c curl"
for c in $list; do
  w=$(median "$work/fig.$c" 1); u=$(median "$work/fig.$c" 2); m=$(median "$work/fig.$c" 3)
  awk -v c="$c" -v w="$w" -v u="$u" -v m="$m" -v mw="$mw" -v mc="$mc" -v mr="$mr" 'BEGIN {
    printf "%-10s %9.2f %9.2f %12.1f %8.2f %8.2f %8.2f\n", c, w, u, m / 1024, w / mw, u / mc, m / mr }'
done
ew=$(median "$work/fig.engine" 1); sw=$(median "$work/fig.model+sync" 1)
awk -v e="$ew" -v m="$mw" -v s="$sw" 'BEGIN {
  printf "target 1: engine / model = %.2f (target <= 0.70); engine / (model+sync) = %.2f\n", e / m, e / s }'
for c in $contenders; do
  echo "$c phases per round:"; grep '^phases:' "$work/err.$c" | sed 's/^/  /' || true
done

echo
echo "== 2. 256 MiB through /slow/ (20 MiB/s per connection), $runs rounds, alternating"
for r in $(seq 1 "$runs"); do
  timed slow_engine "$engine" "$base/slow/slow.bin" "$work/out" "$slow_sha"; check_file "$work/out/slow.bin" "$slow_sha"
  if [ -n "$before" ]; then
    timed slow_before "$before_engine" "$base/slow/slow.bin" "$work/out" "$slow_sha"
    check_file "$work/out/slow.bin" "$slow_sha"
  fi
  timed slow_curl curl -sf -o "$work/out/slow.bin" "$base/slow/slow.bin"
done
cw=$(median "$work/fig.slow_curl" 1)
for c in $contenders; do
  w=$(median "$work/fig.slow_$c" 1)
  awk -v c="$c" -v e="$w" -v k="$cw" 'BEGIN {
    printf "%-7s %.2f s, one curl connection %.2f s: speed-up %.2fx (target >= 4.4)\n", c, e, k, k / e }'
done

echo
echo "== 3. end of transfer to Done on case 2, against hashing chunks 1-4 alone"
chunk0=$(( 256 * 1024 * 1024 / 5 ))
for r in $(seq 1 "$runs"); do
  "$finishing" hash-from "$work/serve/slow.bin" "$chunk0" | grep -o 'seconds=[0-9.]*' | cut -d= -f2 >> "$work/fig.hash14"
done
h=$(median_of < "$work/fig.hash14")
for c in $contenders; do
  l=$(median_key "$work/err.slow_$c" last_byte_to_done)
  [ "$l" = 0 ] && [ "$c" = before ] && { echo "before: (no last_byte_to_done figure in that build)"; continue; }
  awk -v c="$c" -v l="$l" -v h="$h" 'BEGIN {
    printf "%-7s %.3f s from the end of the transfer to Done; SHA-512 of chunks 1-4 %.3f s: target <= %.3f s (%s)\n",
      c, l, h, h + 0.2, (l <= h + 0.2) ? "met" : "missed" }'
done

echo
echo "== 4. peak RSS on case 1 (target <= 16 MiB)"
for c in $contenders; do
  m=$(median "$work/fig.$c" 3)
  awk -v c="$c" -v m="$m" 'BEGIN { printf "%-7s peak RSS %.1f MiB\n", c, m / 1024 }'
  if grep -q '^memory:' "$work/err.$c"; then
    printf "        at the end (medians, KiB):"
    for k in VmHWM_KiB VmRSS_KiB RssAnon_KiB RssFile_KiB; do printf " %s=%s" "$k" "$(median_key "$work/err.$c" "$k")"; done
    echo
  fi
done

if [ "$wizard" = 1 ]; then
  echo
  echo "== 5. the wizard: idle CPU and frame cost"
  loopback=$build/tests/wizard/velmora580-downloader-wizard-loopback
  if [ -x "$loopback" ] && command -v tmux >/dev/null; then
    "$root/tests/wizard/idle_cpu.sh" "$loopback" 10 || echo "idle_cpu.sh failed"
  else
    echo "(no $loopback or no tmux: idle CPU not measured)"
  fi
  if [ -x "$build/bench/frame_bench" ]; then
    "$build/bench/frame_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^(BM_|Benchmark|-)' || true
  else
    echo "(no frame_bench in $build)"
  fi
fi
"$shared/loopback-serve.sh" stop "$state" >/dev/null 2>&1 || true; state=""
rebalance_cases
echo "(scratch files kept in $work)"
