#!/usr/bin/env bash
# Another process holds the download's record locked, as a second copy of the program does: the
# real engine must refuse at once with the lock message, touch nothing, and never reach the network
# (the address below has no server: a retrying engine would take many seconds and say otherwise).
#   second_copy_test.sh DOWNLOAD_DRIVER
set -euo pipefail
bench=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'kept\n' > "$dir/one.bin.part1"
: > "$dir/one.bin.download_info"
out=$(timeout 60 flock --nonblock "$dir/one.bin.download_info" \
      "$bench" "http://127.0.0.1:9/one.bin" "$dir" 2>/dev/null) && status=0 || status=$?
want="Failed Another copy of the program is already downloading one.bin into this folder"
[ "$status" = 1 ] || { echo "exit status $status, want 1 (output: $out)"; exit 1; }
[ "$out" = "$want" ] || { echo "got: $out"; echo "want: $want"; exit 1; }
[ "$(cat "$dir/one.bin.part1")" = kept ] || { echo "a part file was touched"; exit 1; }
[ ! -s "$dir/one.bin.download_info" ] || { echo "the held record was written"; exit 1; }
[ ! -e "$dir/one.bin" ] || { echo "a final file appeared"; exit 1; }
echo "second copy refused"
