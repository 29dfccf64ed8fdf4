#!/usr/bin/env bash
# The portable package: `cmake --install` puts the program at the top of the prefix, and the
# CPack archive unpacks into one folder holding the program (and README) only, whose program
# needs no library outside Debian's runtime packages.
# Usage: portable_package_test.sh BUILD_DIR WORK_DIR   (WORK_DIR: where the program is unpacked)
set -euo pipefail

build=${1:?build dir}; work=${2:?work dir}
mkdir -p "$work"
tmp=$(mktemp -d "$work/velmora-package-test.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The Debian package owning a library, by any of the names merged /usr gives it; empty if none.
owner_of() {
  local v
  for v in "$1" "$(readlink -f "$1")"; do
    for p in "/usr${v#/usr}" "${v#/usr}"; do
      awk -v p="$p" '$NF == p { sub(/:.*/, "", $1); print $1; exit }' "$tmp/owners" | grep . && return 0
    done
  done
  return 0
}

# Every shared library the program loads must come from an installed Debian package that is not
# a development package, and never from the build tree or /usr/local. One dpkg query for all.
check_libraries() {
  local exe=$1 lib pkg v variants=() libs=()
  ldd "$exe" > "$tmp/ldd" || fail "ldd $exe failed"
  if grep -q 'not found' "$tmp/ldd"; then fail "unresolved libraries: $(grep 'not found' "$tmp/ldd")"; fi
  mapfile -t libs < <(sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p' "$tmp/ldd")
  for lib in "${libs[@]}"; do
    case "$lib" in "$build"*|/usr/local/*) fail "$exe loads $lib from outside the system";; esac
    for v in "$lib" "$(readlink -f "$lib")"; do variants+=("/usr${v#/usr}" "${v#/usr}"); done
  done
  dpkg -S "${variants[@]}" > "$tmp/owners" 2>/dev/null || true
  for lib in "${libs[@]}"; do
    pkg=$(owner_of "$lib")
    [ -n "$pkg" ] || fail "$lib belongs to no Debian package"
    case "$pkg" in *-dev) fail "$lib comes from the development package $pkg";; esac
  done
  # What a clean machine needs: the packages of the libraries the program names itself.
  echo "runtime packages of the libraries the program links directly:"
  for lib in $(objdump -p "$exe" | awk '/NEEDED/ {print $2}'); do
    v=$(grep -F -- "$lib => " "$tmp/ldd" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p')
    echo "  $lib: $(owner_of "$v")"
  done
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
[ -x "$tmp/prefix/velmora580-downloader" ] || fail "install did not put the program at the top of the prefix"
[ -f "$tmp/prefix/README.md" ] || fail "install did not put README.md beside the program"
[ ! -e "$tmp/prefix/tools" ] || fail "the catalogue tool was installed without being asked for"

cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$tmp/out" >/dev/null
archives=("$tmp"/out/velmora580-downloader-*.tar.gz)
[ ${#archives[@]} = 1 ] && [ -f "${archives[0]}" ] || fail "expected one archive, got: ${archives[*]}"
top=$(basename "${archives[0]}" .tar.gz)
listing=$(tar -tzf "${archives[0]}" | grep -v '/$' | sort)
[ "$listing" = "$(printf '%s\n' "$top/README.md" "$top/velmora580-downloader")" ] \
  || fail "archive holds: $listing"

# Unpacked in a fresh folder elsewhere, the program is complete.
mkdir "$tmp/elsewhere"
tar -xzf "${archives[0]}" -C "$tmp/elsewhere"
exe=$tmp/elsewhere/$top/velmora580-downloader
[ -x "$exe" ] || fail "unpacked program is not executable"
check_libraries "$exe"
echo "portable package passed: $top"
