#!/usr/bin/env bash
# The demo: builds the downloader against a local mirror, creates sample installers, serves
# them with their catalogue on 127.0.0.1 and runs the wizard in this terminal. The mirror is
# stopped however the wizard ends. A second run reuses the build and the samples.
#
# Settings (environment; the defaults suit a person at a terminal, tests override them):
#   VELMORA_DEMO_DIR           demo folder: mirror/ (samples, catalogue), app/ (the program and
#                              what it downloads)                       default: <repo>/demo
#   VELMORA_DEMO_PORT          mirror port on 127.0.0.1                 default: 18080
#   VELMORA_DEMO_BUILD_DIR     build folder of the demo program         default: <repo>/build/demo
#   VELMORA_DEMO_SAMPLE_BYTES  size of every sample installer           default: 40 to 120 MiB each
#   VELMORA_DEMO_RATE          mirror speed per connection (nginx size; 0 = unlimited)  default: 3m
#                              (loopback is so fast that a transfer would be over before it is seen)
#   VELMORA_DEMO_PROGRAM       a ready-built program (its catalogue URL must be the mirror's)
#   VELMORA_DEMO_CATALOGUE_TOOL  a ready-built velmora-catalogue; with the program, skips the build
#   VELMORA_SKIP_SETUP=1       do not run scripts/setup.sh
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
demo=${VELMORA_DEMO_DIR:-$repo/demo}
port=${VELMORA_DEMO_PORT:-18080}
build=${VELMORA_DEMO_BUILD_DIR:-$repo/build/demo}
program=${VELMORA_DEMO_PROGRAM:-}
tool=${VELMORA_DEMO_CATALOGUE_TOOL:-}
rate=${VELMORA_DEMO_RATE:-3m}
base_url="http://127.0.0.1:$port/"

say() { echo "run: $*" >&2; }
die() { echo "run: $*" >&2; exit 1; }

[ -t 0 ] && [ -t 1 ] || die "the wizard needs a terminal; run this from an interactive shell"
# setup.sh asks dpkg about every package, which takes seconds; once it has passed, later runs
# skip it until setup.sh itself changes or a program the demo needs has gone missing.
setup_stamp=$build/.setup-passed
setup_sum=$(sha256sum "$repo/scripts/setup.sh" | cut -d' ' -f1)
if [ "${VELMORA_SKIP_SETUP:-0}" != 1 ]; then
  needed=ok
  for c in cmake ninja g++ openssl curl ss; do command -v "$c" >/dev/null 2>&1 || needed=missing; done
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || needed=missing
  if [ "$(cat "$setup_stamp" 2>/dev/null)" != "$setup_sum" ] || [ "$needed" = missing ]; then
    bash "$repo/scripts/setup.sh" >&2
    mkdir -p "$build" && printf '%s' "$setup_sum" > "$setup_stamp"
  fi
fi

if [ -z "$program" ] || [ -z "$tool" ]; then
  # Configure once; later runs only let ninja check that nothing changed.
  if ! grep -qx "CATALOGUE_BASE_URL:STRING=$base_url" "$build/CMakeCache.txt" 2>/dev/null; then
    say "configuring $build for $base_url"
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCATALOGUE_BASE_URL="$base_url" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$build" --target velmora580-downloader velmora-catalogue -- -j"$(nproc)" \
    | { grep -v '^ninja: no work to do' || true; } >&2
  program=${program:-$build/src/wizard/velmora580-downloader}
  tool=${tool:-$build/tools/velmora-catalogue}
fi
[ -x "$program" ] || die "no program at $program"
[ -x "$tool" ] || die "no catalogue tool at $tool"

mirror=$demo/mirror
app=$demo/app
mkdir -p "$mirror" "$app"
bash "$repo/scripts/make-samples.sh" "$mirror"

# The catalogue is rebuilt when the URL, the manifest, a sample or the tool changed.
catalogue=$mirror/catalogue.json
if [ ! -f "$catalogue" ] || [ "$(cat "$mirror/catalogue.url" 2>/dev/null)" != "$base_url" ] \
   || [ -n "$(find "$mirror" "$tool" -maxdepth 1 -type f -newer "$catalogue" \
                ! -name catalogue.json ! -name catalogue.url -print -quit)" ]; then
  "$tool" --installers "$mirror" --base-url "$base_url" --output "$catalogue"
  printf '%s' "$base_url" > "$mirror/catalogue.url"
fi

# The program saves next to its executable, so it runs from app/ and the downloads land there.
if ! cmp -s "$program" "$app/velmora580-downloader"; then
  cp -f "$program" "$app/velmora580-downloader.new"
  mv -f "$app/velmora580-downloader.new" "$app/velmora580-downloader"
fi

mirror_state=""
stop_mirror() {
  if [ -n "$mirror_state" ]; then
    bash "$repo/scripts/mirror.sh" stop "$mirror_state" || true
    mirror_state=""
  fi
}
trap stop_mirror EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

eval "$(bash "$repo/scripts/mirror.sh" start --root "$mirror" --catalogue "$catalogue" --port "$port" --rate "$rate")"
mirror_state=$STATE
say "mirror at $base_url (pid $PID); downloads go to $app"

status=0
"$app/velmora580-downloader" || status=$?
exit "$status"
