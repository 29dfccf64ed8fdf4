#!/usr/bin/env bash
# Compiles the Windows terminal layer and the toolkit with the mingw-w64 cross compiler.
# Exit 77 (skipped) when the compiler is not installed.
set -euo pipefail
root=$1
cxx=$(command -v x86_64-w64-mingw32-g++-posix || true)
if [[ -z $cxx ]]; then
  echo "x86_64-w64-mingw32-g++-posix not found: skipped"
  exit 77
fi
flags=(-std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror -fsyntax-only -I "$root/src")
shopt -s nullglob
sources=("$root"/src/terminal/*_windows.cpp "$root"/src/terminal/console_keys.cpp "$root"/src/terminal/input_decoder.cpp
  "$root"/src/terminal/console_cells.cpp "$root"/src/terminal/window_status.cpp "$root"/src/tui/*.cpp)
for f in "${sources[@]}"; do
  echo "checking $f"
  "$cxx" "${flags[@]}" "$f"
done

# Link the probe program for Windows too, so every console call the layer makes resolves.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "linking terminal_probe.exe"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -I "$root/src" "$root"/src/terminal/*_windows.cpp \
  "$root/src/terminal/console_keys.cpp" "$root/src/terminal/input_decoder.cpp" "$root/src/terminal/console_cells.cpp" \
  "$root/src/terminal/window_status.cpp" "$root/tests/terminal/terminal_probe.cpp" -static -o "$out/terminal_probe.exe"
