#!/usr/bin/env bash
# download-bench.sh — times this engine against other downloaders on a loopback nginx, then
# the finishing steps against openssl and cp.
#
#   bench/download-bench.sh [--build DIR] [--shared DIR] [--runs N] [--work DIR]
#     --build   build directory holding bench/download_bench and bench/finishing_bench
#               (default: build/release)
#     --shared  folder with loopback-serve.sh and model-pipeline.sh
#               (default: ../shared/bench beside the checkout)
#     --runs    runs per contender (default 3)
#     --work    scratch folder for the 1 GiB and 256 MiB files (default: a new one under /tmp)
#     --finishing-only   run part 3 alone (no server, no downloads)
#
# 1. 1 GiB, unthrottled, contenders alternating in each round: this engine (download_bench with
#    the SHA-512), the shell model (model-pipeline.sh), aria2c -x5 -s5 (no check), curl with one
#    connection. Median wall time, CPU time (user+sys) and peak RSS from /usr/bin/time, and each
#    median's ratio to the shell model's.
# 2. 256 MiB through the server's /slow/ path (20 MiB/s per connection): this engine against one
#    curl connection, as the engine's speed-up.
# 3. SHA-512 of the 1 GiB file (finishing_bench hash vs openssl dgst -sha512) and assembly of
#    five parts (finishing_bench assemble vs cp of the whole file, and vs cat of the parts
#    followed by rm, since assembly deletes them), page cache warm, written data synced
#    between runs so every run starts from the same state.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build/release
shared=""
runs=3
work=""
finishing_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --shared) shared=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --finishing-only) finishing_only=1; shift ;;
    *) sed -n '2,23p' "$0" >&2; exit 2 ;;
  esac
done
if [ -z "$shared" ] && [ -x "$root/../shared/bench/loopback-serve.sh" ]; then
  shared=$(cd "$root/../shared/bench" && pwd)
fi
[ -n "$shared" ] && [ -x "$shared/loopback-serve.sh" ] || { echo "no loopback-serve.sh (use --shared)" >&2; exit 2; }
engine=$build/bench/download_bench
finishing=$build/bench/finishing_bench
for t in "$engine" "$finishing"; do [ -x "$t" ] || { echo "missing $t (build the bench targets)" >&2; exit 2; }; done
for t in nginx curl aria2c openssl /usr/bin/time; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 2; }; done

[ -n "$work" ] || work=$(mktemp -d /tmp/download-bench.XXXXXX)
mkdir -p "$work/serve" "$work/out"
work=$(cd "$work" && pwd)
state=""
cleanup() { [ -n "$state" ] && "$shared/loopback-serve.sh" stop "$state" >/dev/null 2>&1 || true; }
trap cleanup EXIT

make_file() {  # name size
  [ -s "$work/serve/$1" ] && [ "$(stat -c %s "$work/serve/$1")" = "$2" ] && return 0
  head -c "$2" /dev/urandom > "$work/serve/$1"
}
make_file big.bin $((1024 * 1024 * 1024))
make_file slow.bin $((256 * 1024 * 1024))
big_sha=$(openssl dgst -sha512 -r "$work/serve/big.bin" | cut -d' ' -f1)
slow_sha=$(openssl dgst -sha512 -r "$work/serve/slow.bin" | cut -d' ' -f1)
sync

# Runs one timed command; appends "wall cpu rss_kib" to the contender's figures file.
timed() {  # name command...
  local name=$1; shift
  rm -rf "$work/out" && mkdir -p "$work/out" && sync
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" > "$work/last.txt" 2>&1; then
    echo "$name failed:" >&2; cat "$work/last.txt" >&2; exit 1
  fi
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$work/time.txt" >> "$work/fig.$name"
}

check_file() {  # path sha512
  [ "$(openssl dgst -sha512 -r "$1" | cut -d' ' -f1)" = "$2" ] || { echo "wrong bytes in $1" >&2; exit 1; }
}

median() {  # column of fig file
  sort -n -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

rm -f "$work"/fig.* "$work/phases.engine"
if [ "$finishing_only" = 0 ]; then
eval "$("$shared/loopback-serve.sh" start "$work/serve" --rate 20m)"
state=$STATE
base=http://127.0.0.1:$PORT

echo "== 1 GiB from loopback nginx, $runs rounds, contenders alternating"
for r in $(seq 1 "$runs"); do
  timed engine "$engine" "$base/big.bin" "$work/out" "$big_sha"; check_file "$work/out/big.bin" "$big_sha"
  grep '^phases:' "$work/last.txt" >> "$work/phases.engine" || true
  timed model "$shared/model-pipeline.sh" "$base/big.bin" "$work/out" "$big_sha" sha512
  timed aria2c aria2c -q -x5 -s5 --allow-overwrite=true -d "$work/out" -o big.bin "$base/big.bin"
  timed curl curl -sf -o "$work/out/big.bin" "$base/big.bin"
  echo "  round $r done"
done
mw=$(median "$work/fig.model" 1); mc=$(median "$work/fig.model" 2); mr=$(median "$work/fig.model" 3)
printf "%-8s %9s %9s %11s %8s %8s %8s\n" contender wall_s cpu_s peak_rss_MiB wall/mod cpu/mod rss/mod
for c in engine model aria2c curl; do
  w=$(median "$work/fig.$c" 1); u=$(median "$work/fig.$c" 2); m=$(median "$work/fig.$c" 3)
  awk -v c="$c" -v w="$w" -v u="$u" -v m="$m" -v mw="$mw" -v mc="$mc" -v mr="$mr" 'BEGIN {
    printf "%-8s %9.2f %9.2f %11.1f %8.2f %8.2f %8.2f\n", c, w, u, m / 1024, w / mw, u / mc, m / mr }'
done

echo "engine phases per round:"; sed 's/^/  /' "$work/phases.engine"

echo "== 256 MiB through /slow/ (20 MiB/s per connection), $runs rounds"
for r in $(seq 1 "$runs"); do
  timed slow_engine "$engine" "$base/slow/slow.bin" "$work/out" "$slow_sha"; check_file "$work/out/slow.bin" "$slow_sha"
  timed slow_curl curl -sf -o "$work/out/slow.bin" "$base/slow/slow.bin"
done
ew=$(median "$work/fig.slow_engine" 1); cw=$(median "$work/fig.slow_curl" 1)
awk -v e="$ew" -v c="$cw" 'BEGIN { printf "engine %.2f s, one curl connection %.2f s: speed-up %.2fx\n", e, c, c / e }'

fi

echo "== finishing steps on the 1 GiB file, $runs rounds"
big=$work/serve/big.bin
for r in $(seq 1 "$runs"); do
  /usr/bin/time -f "%e" -o "$work/time.txt" "$finishing" hash "$big" sha512 > "$work/last.txt"
  grep -q "digest=$big_sha" "$work/last.txt" || { echo "finishing_bench digest differs" >&2; exit 1; }
  cat "$work/time.txt" >> "$work/fig.hash"
  /usr/bin/time -f "%e" -o "$work/time.txt" openssl dgst -sha512 "$big" > /dev/null
  cat "$work/time.txt" >> "$work/fig.openssl"

  rm -rf "$work/out" && mkdir -p "$work/out"
  (cd "$work/out" && split -n 5 -d -a 1 "$big" part) && sync
  /usr/bin/time -f "%e" -o "$work/time.txt" "$finishing" assemble "$work/out/big.bin" "$work"/out/part[0-4] > /dev/null
  cat "$work/time.txt" >> "$work/fig.assemble"
  check_file "$work/out/big.bin" "$big_sha"
  rm -rf "$work/out" && mkdir -p "$work/out" && sync
  /usr/bin/time -f "%e" -o "$work/time.txt" cp "$big" "$work/out/big.bin"
  cat "$work/time.txt" >> "$work/fig.cp"
  # Assembly also deletes its parts; this is what deleting them costs on its own.
  rm -rf "$work/out" && mkdir -p "$work/out"
  (cd "$work/out" && split -n 5 -d -a 1 "$big" part) && sync
  /usr/bin/time -f "%e" -o "$work/time.txt" rm -f "$work"/out/part[0-4]
  cat "$work/time.txt" >> "$work/fig.rm"
  # The same job in the shell: concatenate the parts, then delete them.
  rm -rf "$work/out" && mkdir -p "$work/out"
  (cd "$work/out" && split -n 5 -d -a 1 "$big" part) && sync
  /usr/bin/time -f "%e" -o "$work/time.txt" sh -c 'cat "$1"/part[0-4] > "$1/big.bin" && rm -f "$1"/part[0-4]' sh "$work/out"
  cat "$work/time.txt" >> "$work/fig.cat"
  sync
done
for pair in "hash:engine SHA-512 (hash_file)" "openssl:openssl dgst -sha512" \
            "assemble:engine assembly (5 parts)" "cp:cp of the whole file" \
            "cat:cat of the 5 parts, then rm" "rm:(rm of the 5 parts alone)"; do
  w=$(median "$work/fig.${pair%%:*}" 1)
  awk -v c="${pair#*:}" -v w="$w" 'BEGIN { printf "%-32s %7.2f s  %6.0f MiB/s\n", c, w, 1024 / w }'
done
rm -rf "$work/out"
echo "(scratch files kept in $work)"
