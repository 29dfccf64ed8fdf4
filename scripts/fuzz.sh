#!/usr/bin/env bash
# Builds the libFuzzer targets in the clang preset and runs each one for a bounded time, starting
# from its committed seed corpus, so they cannot rot. New inputs go to build/clang/fuzz/<target>,
# never into the committed corpus. Prints the executions each target reached.
#   scripts/fuzz.sh [SECONDS]      (default 30 per target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
build=build/clang

echo "== clang build (fuzzers)"
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true  # as in scripts/test.sh
cmake --preset clang -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build --preset clang -j "$(nproc)" \
  --target fuzz_decode_catalogue input_decoder_fuzzer header_parser_fuzzer

# fuzz NAME BINARY SEED_CORPUS [libFuzzer options...]
fuzz() {
  local name=$1 binary=$2 seeds=$3; shift 3
  local scratch=$build/fuzz/$name log=$build/fuzz/$name.log
  mkdir -p "$scratch"
  echo "== fuzz $name (${seconds}s)"
  if ! "$build/$binary" -max_total_time="$seconds" -print_final_stats=1 "$@" "$scratch" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz $name: FAILED (log: $log)" >&2
    return 1
  fi
  local execs
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  echo "fuzz $name: ${execs:-?} executions in ${seconds}s"
}

fuzz catalogue_decoder tests/api/fuzz_decode_catalogue tests/api/corpus
fuzz input_decoder tests/terminal/input_decoder_fuzzer tests/terminal/input_corpus -max_len=256
fuzz header_parser tests/http/header_parser_fuzzer tests/http/header_corpus
