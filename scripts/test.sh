#!/usr/bin/env bash
# Sets up, builds and runs every test: the release build, then the whole suite again under the
# address + undefined-behaviour sanitizers, then the engine's and the HTTP client's tests under
# the thread sanitizer, then each fuzzer for a bounded time in a clang build (scripts/fuzz.sh).
# Tests labelled static (the Windows cross compile, packaging, the configure checks, the mirror)
# give the same answer whatever the sanitizer, so they run in the release pass only. Last, the
# Windows program: cross-built with mingw-w64, its tests run under wine.
# At the end every skipped test is listed with its reason, and a skip that is not on the list in
# scripts/expected-skips.txt fails the run (scripts/skip_report.py). Last of all come the Windows
# programs that passed only on their second run under wine, with what failed the first time
# (scripts/repeat_report.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Every build compiles through ccache; with the base directory set, a second clone (CI checks out
# a fresh one each time) hits the same cache entries. Debug builds would otherwise hash the working
# directory into every entry.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache

# Per preset: GoogleTest's XML reports (under wine one ctest entry is a whole program, and only
# these show which of its cases skipped, and why) and ctest's own JUnit report (exit-77 skips).
reports=$PWD/build/test-reports
rm -rf "$reports"

jobs=$(nproc)
# run_preset PRESET "BUILD ARGS" "CTEST ARGS"
run_preset() {
  local preset=$1
  local -a build_args test_args
  read -ra build_args <<< "${2:-}"
  read -ra test_args <<< "${3:-}"
  # On Linux every case writes a report of its own (tests/CMakeLists.txt). Under wine a ctest entry
  # is a whole program, so GTEST_OUTPUT's one file per program is enough; a Windows program takes
  # a path without a drive letter as relative, and wine maps / to Z:.
  local gtest_dir=$reports/$preset/gtest
  local -a config_args=("-DVELMORA_GTEST_XML_DIR=$gtest_dir") gtest_env=()
  if [ "$preset" = windows ]; then
    config_args=()
    gtest_env=("GTEST_OUTPUT=xml:Z:$gtest_dir/")
  fi
  echo "== $preset build"
  cmake --preset "$preset" "$launcher" "${config_args[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "${build_args[@]}"
  echo "== $preset tests"
  mkdir -p "$gtest_dir"
  env "${gtest_env[@]}" \
    ctest --preset "$preset" -j "$jobs" --output-junit "$reports/$preset/ctest.xml" "${test_args[@]}"
}

run_preset release
run_preset asan "" "--label-exclude static"
run_preset tsan "--target downloader_tests unresolved_mirror_tests runtime_tests circuit_breaker_tests files_tests download_driver http_client_tests resolver_stall_tests header_parser_corpus"
bash scripts/fuzz.sh 30
windows_start=$(date +%s)
# wine itself has been seen to fail under load: a process hanging at start-up, and once the
# wineserver crashing ("wineserver crashed"), which takes every program in the prefix down at once
# (a program timed out, the end-to-end test lost its console). A program that fails or times out
# under wine gets one more run; a real fault fails twice. One that failed once is named at the very
# end, however the run ends, with the cases that failed: a fault that fails one run in two must
# not pass unseen behind the repeat. ctest's log of this pass has every run (a stale one goes
# first), the per-run GoogleTest reports the cases.
windows_log=build/windows/Testing/Temporary/LastTest.log
rm -f "$windows_log"
trap 'python3 scripts/repeat_report.py "$windows_log" "$reports/windows/gtest" "Windows programs under wine"' EXIT
run_preset windows "" "--repeat until-pass:2"
echo "== windows part took $(( $(date +%s) - windows_start )) s"
echo "== skipped tests"
python3 scripts/skip_report.py "$reports" scripts/expected-skips.txt
