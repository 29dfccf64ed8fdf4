#!/usr/bin/env bash
# A local download mirror: a private nginx on 127.0.0.1 that serves a folder of installers and
# their catalogue at the path the downloader asks for (byte ranges, HEAD and keep-alive).
#
#   eval "$(scripts/mirror.sh start --root DIR [--catalogue FILE] [--port N] [--rate R] [--log])"
#       serves  http://127.0.0.1:N/<file>                                   (files of DIR)
#               http://127.0.0.1:N/api/velmora580publicdownloads/v1/downloads (FILE, default
#                                                                            DIR/catalogue.json)
#       prints shell assignments PORT=.. PID=.. STATE=.. (STATE is the private nginx folder);
#       --rate limits each connection's file transfer (nginx size, e.g. 3m = 3 MiB/s; 0 = no limit,
#       the default), so a download on loopback lasts long enough to watch and pause;
#       --first-range-rate R limits the answer to a range that starts at byte 0 to R instead (one
#       slow connection among fast ones, as a congested path gives);
#       --log writes STATE/access.log (method, status, Range header, bytes sent).
#   scripts/mirror.sh stop STATE
#       stops that nginx and removes STATE.
#
# nginx runs as the caller's own process with its configuration in a fresh temporary folder;
# nothing system-wide is touched. Needs nginx (Debian: nginx-light) and ss (iproute2).
set -euo pipefail

readonly CATALOGUE_PATH=/api/velmora580publicdownloads/v1/downloads
readonly DEFAULT_PORT=18080

die() { echo "mirror: $*" >&2; exit 1; }
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

port_listening() { [ -n "$(ss -Htln "sport = :$1" 2>/dev/null)" ]; }

# A process that has exited counts as gone even while it waits to be reaped (as a zombie).
alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

stop_mirror() {
  local state=$1 pid
  [ -d "$state" ] || die "no mirror state folder $state"
  [ -f "$state/velmora-mirror" ] || die "$state is not a mirror state folder"
  if [ -s "$state/nginx.pid" ]; then
    pid=$(cat "$state/nginx.pid")
    # Graceful stop lets open downloads end cleanly; a stuck one is ended after 5 s.
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.05; done
    if alive "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.05; done
    fi
    alive "$pid" && die "nginx $pid did not stop (state kept in $state)"
  fi
  rm -rf -- "$state"
}

cmd=${1:-}; shift || true
case "$cmd" in
  stop) [ $# -eq 1 ] || usage; stop_mirror "$1"; exit 0 ;;
  start) ;;
  *) usage ;;
esac

root=""; catalogue=""; port=$DEFAULT_PORT; log=0; rate=0; first_rate=""
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?}; shift 2 ;;
    --catalogue) catalogue=${2:?}; shift 2 ;;
    --port) port=${2:?}; shift 2 ;;
    --rate) rate=${2:?}; shift 2 ;;
    --first-range-rate) first_rate=${2:?}; shift 2 ;;
    --log) log=1; shift ;;
    *) die "unknown option $1 (see: $0 help)" ;;
  esac
done
[ -n "$root" ] || die "--root DIR is required"
[ -d "$root" ] || die "not a folder: $root"
root=$(cd "$root" && pwd)
catalogue=${catalogue:-$root/catalogue.json}
[ -f "$catalogue" ] || die "no catalogue file $catalogue (write one with velmora-catalogue)"
catalogue=$(cd "$(dirname "$catalogue")" && pwd)/$(basename "$catalogue")
[[ "$rate" =~ ^[0-9]+[kKmMgG]?$ ]] || die "bad rate $rate (e.g. 500k, 3m, 0)"
[ -z "$first_rate" ] || [[ "$first_rate" =~ ^[0-9]+[kKmMgG]?$ ]] || die "bad rate $first_rate (e.g. 500k, 3m, 0)"
[[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "bad port $port"
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] \
  || die "nginx is not installed (run scripts/setup.sh, or apt-get install nginx-light)"
nginx_bin=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)
port_listening "$port" && die "port $port on 127.0.0.1 is already in use (another mirror still running?)"

state=$(mktemp -d "${TMPDIR:-/tmp}/velmora-mirror.XXXXXX")
touch "$state/velmora-mirror"
# Under ctest: lets the test's cleanup find this nginx if the test is killed before it stops it
# (tests/support/reap_leftovers.sh).
[ -z "${VELMORA_TEST_TAG:-}" ] || printf '%s\n' "$VELMORA_TEST_TAG" > "$state/velmora-test-tag"
mkdir -p "$state/tmp"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"   # workers must read DIR, which may be private

access="access_log off;"
[ "$log" = 1 ] && access="log_format rng '\$request_method \$uri \$status range=\"\$http_range\" sent=\$body_bytes_sent';
  access_log $state/access.log rng;"

# The size probe's one-byte range stays fast.
rate_map="map \$http_range \$velmora_rate { default $rate; }"
[ -z "$first_rate" ] || rate_map="map \$http_range \$velmora_rate { ~^bytes=0-0\$ $rate; ~^bytes=0- $first_rate; default $rate; }"

cat > "$state/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon on;
pid $state/nginx.pid;
error_log $state/error.log warn;
events { worker_connections 512; }
http {
  $access
  $rate_map
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 10000;
  server_tokens off;
  types { }
  default_type application/octet-stream;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $root;
    location = $CATALOGUE_PATH {
      default_type application/json;
      alias $catalogue;
    }
    location / { limit_rate \$velmora_rate; }
  }
}
CONF

if ! "$nginx_bin" -p "$state" -e "$state/error.log" -c "$state/nginx.conf" 2>"$state/start.err"; then
  msg=$(cat "$state/start.err" "$state/error.log" 2>/dev/null | tail -n 3)
  rm -rf -- "$state"
  die "nginx failed to start on port $port: $msg"
fi
# The daemonised master writes its pid file and is already listening once nginx has returned.
for _ in $(seq 1 100); do [ -s "$state/nginx.pid" ] && break; sleep 0.05; done
[ -s "$state/nginx.pid" ] || die "nginx started but wrote no pid file ($state)"
port_listening "$port" || { stop_mirror "$state"; die "nginx is not listening on port $port"; }

echo "PORT=$port"
echo "PID=$(cat "$state/nginx.pid")"
echo "STATE=$state"
