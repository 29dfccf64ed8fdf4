#!/usr/bin/env bash
# Creates sample installers for the four products, and their manifest for velmora-catalogue,
# in a mirror folder. Content is deterministic pseudo-random data (AES-CTR keyed by the file
# name), so a second run with the same sizes finds every file in place and does nothing.
#
#   scripts/make-samples.sh DIR
#   VELMORA_DEMO_SAMPLE_BYTES=N scripts/make-samples.sh DIR   every sample N bytes (tests)
set -euo pipefail

die() { echo "make-samples: $*" >&2; exit 1; }
dir=${1:?usage: make-samples.sh DIR}
mkdir -p "$dir"
command -v openssl >/dev/null || die "openssl is not installed (run scripts/setup.sh)"

version=3.0.28
# code | file name | default size in bytes (odd sizes, so chunk boundaries are uneven) | description
samples=(
  "V580W|Velmora580_Workstation_${version}_x64.exe|$((120 * 1048576 + 7))|Velmora 580 Workstation installer (demo sample)"
  "V580S|Velmora580_Server_${version}_x64.exe|$((96 * 1048576 + 3))|Velmora 580 Server installer (demo sample)"
  "V580C|Velmora580_ClientOnly_${version}_x64.exe|$((40 * 1048576 + 1))|Velmora 580 Client Only installer (demo sample)"
  "DB580|Velmora580_Database_${version}_x64.exe|$((64 * 1048576 + 5))|Velmora 580 Database installer (demo sample)"
)

size_override=${VELMORA_DEMO_SAMPLE_BYTES:-}
[ -z "$size_override" ] || [[ "$size_override" =~ ^[0-9]+$ ]] \
  || die "VELMORA_DEMO_SAMPLE_BYTES must be a byte count, got '$size_override'"

make_sample() {
  local path=$1 size=$2 key tmp
  if [ -f "$path" ] && [ "$(stat -c %s "$path")" = "$size" ]; then return 0; fi
  key=$(printf '%s' "$(basename "$path")" | openssl dgst -sha256 -r | cut -c1-32)
  tmp="$path.making.$$"
  echo "make-samples: creating $(basename "$path") ($size bytes)" >&2
  # openssl ends on SIGPIPE once head has its bytes; that is expected, so its status is ignored.
  { openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000 \
      -in /dev/zero 2>/dev/null || true; } | head -c "$size" > "$tmp"
  [ "$(stat -c %s "$tmp")" = "$size" ] || { rm -f "$tmp"; die "could not write $path"; }
  mv -f "$tmp" "$path"   # only complete files ever carry the final name
}

manifest="# Sample installers for the local demo mirror (written by scripts/make-samples.sh).
"
for entry in "${samples[@]}"; do
  IFS='|' read -r code name size description <<<"$entry"
  [ -n "$size_override" ] && size=$size_override
  make_sample "$dir/$name" "$size"
  manifest+="
[$name]
code = $code
version = $version
group = Velmora 580
description = $description
date = 2026-12-01
"
done

# Rewritten only when it changes, so the catalogue is not rebuilt needlessly.
if [ ! -f "$dir/manifest.txt" ] || [ "$(cat "$dir/manifest.txt")" != "$(printf '%s' "$manifest")" ]; then
  printf '%s' "$manifest" > "$dir/manifest.txt"
fi
