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
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --shared) shared=$(cd "$2" && pwd); shift 2 ;;
    --before) before=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --others) others=1; shift ;;
    --no-wizard) wizard=0; shift ;;
    *) sed -n '2,32p' "$0" >&2; exit 2 ;;
  esac
done
if [ -z "$shared" ] && [ -x "$root/../shared/bench/loopback-serve.sh" ]; then
  shared=$(cd "$root/../shared/bench" && pwd)
fi
[ -n "$shared" ] && [ -x "$shared/loopback-serve.sh" ] && [ -x "$shared/model-pipeline.sh" ] ||
  { echo "no loopback-serve.sh / model-pipeline.sh (use --shared DIR)" >&2; exit 2; }
engine=$build/tools/download_driver
finishing=$build/bench/finishing_bench
for t in "$engine" "$finishing"; do [ -x "$t" ] || { echo "missing $t (build the bench targets)" >&2; exit 2; }; done
before_engine=""
if [ -n "$before" ]; then
  for t in "$before/download_driver" "$before_engine"; do [ -x "$t" ] && before_engine=$t && break; done
  [ -n "$before_engine" ] || { echo "no download_driver (or download_bench) in $before" >&2; exit 2; }
fi
for t in nginx curl openssl /usr/bin/time; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 2; }; done
[ "$others" = 0 ] || command -v aria2c >/dev/null || { echo "missing aria2c" >&2; exit 2; }

[ -n "$work" ] || work=$(mktemp -d /tmp/download-bench.XXXXXX)
mkdir -p "$work/serve" "$work/out"
work=$(cd "$work" && pwd)
state=""
cleanup() { [ -n "$state" ] && "$shared/loopback-serve.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
make_file() {  # name size
  [ -s "$work/serve/$1" ] && [ "$(stat -c %s "$work/serve/$1")" = "$2" ] && return 0
  head -c "$2" /dev/urandom > "$work/serve/$1"
}
make_file big.bin $((1024 * 1024 * 1024))
make_file slow.bin $((256 * 1024 * 1024))
big_sha=$(openssl dgst -sha512 -r "$work/serve/big.bin" | cut -d' ' -f1)
slow_sha=$(openssl dgst -sha512 -r "$work/serve/slow.bin" | cut -d' ' -f1)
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

rm -f "$work"/fig.* "$work"/err.*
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
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(scratch files kept in $work)"
