# Sourced by the script tests whose program or mirror is bound to one loopback port: holds the
# port for this test process across every test run of this machine (the lock file the C++ tests
# take too, released by the kernel when the holder ends), then waits for nothing to listen on it.
# Children started afterwards (tmux, nginx) inherit the lock, so it lasts while they hold the port.
# Usage: . fixed_port.sh; hold_fixed_port PORT [SECONDS]     (fails the test with the reason)
hold_fixed_port() {
  local port=$1 wait=${2:-90}
  local lock="${TMPDIR:-/tmp}/velmora-test-port-$port.lock" end
  end=$(( $(date +%s) + wait ))
  exec {fixed_port_fd}>>"$lock" || { echo "FAIL: cannot open the lock file $lock of port $port" >&2; exit 1; }
  flock -w "$wait" "$fixed_port_fd" \
    || { echo "FAIL: port $port is still held by another test run after ${wait}s (lock file $lock)" >&2; exit 1; }
  while [ -n "$(ss -Htln "sport = :$port")" ]; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "FAIL: port $port on 127.0.0.1 is in use by a program outside the tests:" >&2
      ss -Htlnp "sport = :$port" >&2 || true
      exit 1
    fi
    sleep 0.2
  done
}
