#!/usr/bin/env bash
# The Windows package: one ZIP, velmora580-downloader-<version>-windows-x86_64.zip, that unpacks
# into one folder holding the .exe and the README only; the packed .exe imports nothing but
# Windows' own DLLs. Usage: package_test.sh BUILD_DIR VERSION OBJDUMP
set -euo pipefail

build=${1:?build dir}; version=${2:?version}; objdump=${3:?objdump}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-windows-package.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

name="velmora580-downloader-$version-windows-x86_64"
cmake --build "$build" --target package >/dev/null || fail "building the package failed"
zip="$build/package/$name.zip"
[ -f "$zip" ] || fail "no $zip (found: $(ls "$build/package"))"
(cd "$tmp" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
[ "$(ls "$tmp")" = "$name" ] || fail "the ZIP does not hold exactly one folder $name: $(ls "$tmp")"
[ "$(ls "$tmp/$name" | tr '\n' ' ')" = "README.md velmora580-downloader.exe " ] \
  || fail "the folder holds $(ls "$tmp/$name" | tr '\n' ' ')instead of the .exe and README.md"
bash "$(dirname "$0")/system_dlls_only.sh" "$objdump" "$tmp/$name/velmora580-downloader.exe" >/dev/null \
  || fail "the packed .exe imports DLLs Windows does not ship"
echo "package: $(basename "$zip"), .exe $(stat -c %s "$tmp/$name/velmora580-downloader.exe") bytes"
