#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build, then the whole suite again under the
# address + undefined-behaviour sanitizers, then the engine's tests under the thread sanitizer,
# then the Windows program: cross-built with mingw-w64, its tests run under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_preset() {
  local preset=$1; shift
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "$@"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$jobs"
}

run_preset release
run_preset asan
run_preset tsan --target downloader_tests finishing_tests
windows_start=$(date +%s)
run_preset windows
echo "== windows part took $(( $(date +%s) - windows_start )) s"
