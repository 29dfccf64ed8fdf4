#!/usr/bin/env bash
# The Windows engine under wine next to the Linux engine: one download of the same file (SHA-512
# check included) from a loopback nginx, unthrottled, by tools/download_driver and by
# download_driver.exe under wine, alternating, `sync` before every run; median wall times and
# their ratio. Informative: wine adds its own cost, so this is no figure for Windows itself.
#
#   bench/wine-download-bench.sh [--runs N] [--size-mib M] [--work DIR]
#       [--linux build/release] [--windows build/windows]
#
# Builds what is missing: download_driver in the Linux build folder, download_driver.exe in the
# Windows one (every preset builds the driver). Needs nginx and about 3 x M MiB
# in the work folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
runs=3; size_mib=1024; work=${TMPDIR:-/tmp}/velmora-wine-bench
linux_build=$repo/build/release; windows_build=$repo/build/windows
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:?}; shift 2 ;;
    --size-mib) size_mib=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    --linux) linux_build=${2:?}; shift 2 ;;
    --windows) windows_build=${2:?}; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--size-mib M] [--work DIR] [--linux DIR] [--windows DIR]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$linux_build/tools/download_driver" ]; then
  cmake --preset release >/dev/null
  cmake --build "$linux_build" --target download_driver
fi
if [ ! -f "$windows_build/tools/download_driver.exe" ]; then
  (cd "$repo" && cmake --preset windows >/dev/null)
  cmake --build "$windows_build" --target download_driver
fi
wine_run=$windows_build/wine-run

mkdir -p "$work/mirror" "$work/linux" "$work/windows"
file=bench-$size_mib.bin
if [ "$(stat -c %s "$work/mirror/$file" 2>/dev/null || echo 0)" != $((size_mib * 1048576)) ]; then
  echo "making a $size_mib MiB test file"
  head -c $((size_mib * 1048576)) /dev/urandom > "$work/mirror/$file"
fi
digest=$(sha512sum "$work/mirror/$file" | cut -d' ' -f1)
echo '[]' > "$work/catalogue.json"
port=18190
eval "$(bash "$repo/scripts/mirror.sh" start --root "$work/mirror" --catalogue "$work/catalogue.json" --port "$port" --rate 0)"
trap 'bash "$repo/scripts/mirror.sh" stop "$STATE" >/dev/null 2>&1 || true' EXIT
url=http://127.0.0.1:$port/$file

# One timed run: wall seconds on stdout; the download must end Done with the right file.
run_one() {
  local side=$1 out=$work/$1 start end
  rm -f "$out/$file"*
  sync
  start=$(date +%s.%N)
  if [ "$side" = linux ]; then
    "$linux_build/tools/download_driver" "$url" "$out" "$digest" >"$work/$side.log" 2>&1
  else
    "$wine_run" "$windows_build/tools/download_driver.exe" "$url" "$(winepath_of "$out")" "$digest" >"$work/$side.log" 2>&1
  fi
  end=$(date +%s.%N)
  grep -q Done "$work/$side.log" || { echo "$side run failed: $(cat "$work/$side.log")" >&2; exit 1; }
  cmp -s "$out/$file" "$work/mirror/$file" || { echo "$side download differs" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.2f\n", b - a}'
}
# wine sees the Linux root as drive Z:.
winepath_of() { echo "Z:$(echo "$1" | tr / '\\')"; }

"$wine_run" "$windows_build/tools/download_driver.exe" >/dev/null 2>&1 || true  # the prefix's first start
linux_times=(); windows_times=()
for i in $(seq 1 "$runs"); do
  linux_times+=("$(run_one linux)")
  windows_times+=("$(run_one windows)")
  echo "run $i: linux ${linux_times[-1]} s, wine ${windows_times[-1]} s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
lm=$(median "${linux_times[@]}"); wm=$(median "${windows_times[@]}")
echo "median: linux $lm s, wine $wm s, wine/linux $(awk -v l="$lm" -v w="$wm" 'BEGIN {printf "%.2f", w / l}')"
