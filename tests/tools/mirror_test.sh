#!/usr/bin/env bash
# The local mirror with sample installers: the catalogue at the downloader's path, every URL in it
# serving its file whole, in ranges, to HEAD and over one kept-alive connection; a busy port is
# refused; stop frees the port. Usage: mirror_test.sh CATALOGUE_TOOL PORT WORK_DIR
set -euo pipefail

tool=${1:?catalogue tool}; port=${2:?port}; work=${3:?work dir}
repo=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "SKIPPED: nginx is not installed (scripts/setup.sh installs nginx-light)"; exit 77
fi

. "$(dirname "$0")/fixed_port.sh"
hold_fixed_port "$port" 60
mkdir -p "$work"
tmp=$(mktemp -d "$work/velmora-mirror-test.XXXXXX")
state=""
cleanup() {
  [ -z "$state" ] || bash "$repo/scripts/mirror.sh" stop "$state" >/dev/null 2>&1 || true
  rm -rf -- "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dir=$tmp/mirror
VELMORA_DEMO_SAMPLE_BYTES=300007 bash "$repo/scripts/make-samples.sh" "$dir" 2>/dev/null
before=$(stat -c '%n %s %Y' "$dir"/*.exe | sort)
sums=$(cd "$dir" && sha256sum ./*.exe)
VELMORA_DEMO_SAMPLE_BYTES=300007 bash "$repo/scripts/make-samples.sh" "$dir" 2>"$tmp/again.err"
[ ! -s "$tmp/again.err" ] || fail "second make-samples run recreated files: $(cat "$tmp/again.err")"
[ "$(stat -c '%n %s %Y' "$dir"/*.exe | sort)" = "$before" ] || fail "samples were rewritten"
[ "$(cd "$dir" && sha256sum ./*.exe)" = "$sums" ] || fail "sample content is not deterministic"
[ "$(sha256sum "$dir"/*.exe | cut -d' ' -f1 | sort -u | wc -l)" = 4 ] || fail "samples are not distinct"

# A name that needs percent-encoding in its URL.
odd="Velmora 580 Server (x64) #1+.exe"
head -c 123457 /dev/urandom > "$dir/$odd"
printf '\n[%s]\ncode = V580S\nversion = 9\ngroup = g\ndescription = odd name\n' "$odd" >> "$dir/manifest.txt"

base="http://127.0.0.1:$port/"
"$tool" --installers "$dir" --base-url "$base" --output "$dir/catalogue.json" 2>/dev/null
eval "$(bash "$repo/scripts/mirror.sh" start --root "$dir" --port "$port" --log)"
state=$STATE
[ "$PORT" = "$port" ] || fail "mirror reports port $PORT"

# The catalogue, at the path the program asks for, as JSON.
cat_url="${base}api/velmora580publicdownloads/v1/downloads"
curl -fsS -D "$tmp/cat.head" -o "$tmp/cat.body" "$cat_url" || fail "GET $cat_url"
cmp -s "$tmp/cat.body" "$dir/catalogue.json" || fail "catalogue body differs from catalogue.json"
grep -qi '^content-type: application/json' "$tmp/cat.head" || fail "catalogue is not served as JSON"

mapfile -t uris < <(grep -o '"uri_azure_us1": "[^"]*"' "$dir/catalogue.json" | cut -d'"' -f4)
mapfile -t names < <(grep -o '"filename": "[^"]*"' "$dir/catalogue.json" | cut -d'"' -f4)
[ "${#uris[@]}" = 5 ] && [ "${#names[@]}" = 5 ] || fail "expected 5 records, got ${#uris[@]}"
for i in "${!uris[@]}"; do
  uri=${uris[$i]}; file=$dir/${names[$i]}; size=$(stat -c %s "$file")
  curl -fsS -o "$tmp/whole" "$uri" || fail "GET $uri"
  cmp -s "$tmp/whole" "$file" || fail "GET $uri does not return ${names[$i]}"
  curl -fsSI "$uri" > "$tmp/head" || fail "HEAD $uri"
  grep -qi "^content-length: $size"$'\r' "$tmp/head" || fail "HEAD $uri: wrong Content-Length"
  grep -qi '^accept-ranges: bytes' "$tmp/head" || fail "HEAD $uri: no Accept-Ranges"
  # An uneven middle range and the open-ended tail, as the chunked download asks for them.
  first=$((size / 3 + 1)); last=$((2 * size / 3))
  curl -fsS -r "$first-$last" -D "$tmp/range.head" -o "$tmp/range" "$uri" || fail "range GET $uri"
  grep -q '^HTTP/1.1 206' "$tmp/range.head" || fail "range GET $uri: not 206"
  grep -qi "^content-range: bytes $first-$last/$size" "$tmp/range.head" || fail "range GET $uri: Content-Range"
  cmp -s "$tmp/range" <(tail -c +$((first + 1)) "$file" | head -c $((last - first + 1))) \
    || fail "range GET $uri: wrong bytes"
done
grep -q "range=\"bytes=" "$STATE/access.log" || fail "access log did not record the ranges"

# Keep-alive: two requests in one curl run share one connection.
curl -sv -o /dev/null -o /dev/null "${uris[0]}" "${uris[1]}" 2>"$tmp/verbose" || fail "keep-alive GETs"
grep -qi 're-using existing connection' "$tmp/verbose" || fail "connection was not kept alive"

# A second mirror on the same port is refused with a clear message.
if bash "$repo/scripts/mirror.sh" start --root "$dir" --port "$port" >/dev/null 2>"$tmp/busy.err"; then
  fail "a second mirror started on a busy port"
fi
grep -q "port $port on 127.0.0.1 is already in use" "$tmp/busy.err" || fail "busy port: $(cat "$tmp/busy.err")"

bash "$repo/scripts/mirror.sh" stop "$state"
[ ! -e "$state" ] || fail "stop left $state behind"
state=""
[ -z "$(ss -Htln "sport = :$port")" ] || fail "port $port still listening after stop"
echo "mirror test passed"
