#!/usr/bin/env bash
# The wine run's HTTPS rows check certificates for real: behind a TLS front end whose CA is not in
# the system store, HTTPS requests that pass behind the run's trusted front end must fail (not
# skip), each with the request error that names its https URL.
# Usage: untrusted_ca_test.sh WINE_RUN http_client_tests.exe
set -euo pipefail
wine_run=${1:?wine runner}; tests=${2:?http_client_tests.exe}
front=$(dirname "$0")/tls_front.py
state=$(mktemp -d "${TMPDIR:-/tmp}/velmora-untrusted-ca.XXXXXX")
cleanup() {
  python3 "$front" stop "$state" >/dev/null || true
  rm -rf -- "$state"
}
trap cleanup EXIT
python3 "$front" start "$state" --untrusted
VELMORA_TLS_FRONT=$(<"$state/address")
export VELMORA_TLS_FRONT
# This run's failures are the point; they must not land in the suite's reports.
unset GTEST_OUTPUT
cases=(HttpClientTest.RedirectFromHttpsToHttpIsRefused)
filter=$(IFS=:; echo "${cases[*]}")
# Each run inside ctest's TIMEOUT, so that a hang still shows what the program printed. A wine
# process has been seen to hang at start-up now and then (scripts/test.sh repeats a program that
# times out): one more run after a timeout.
for attempt in 1 2; do
  timeout -k 5 60 "$wine_run" "$tests" --gtest_filter="$filter" --gtest_color=no >"$state/out" 2>&1 &&
    status=0 || status=$?
  [ "$status" -eq 124 ] || break
  echo "run $attempt did not end within 60 s; its output:"; tr -d '\r' <"$state/out"
done
out=$(tr -d '\r' <"$state/out")  # wine's console ends lines with CR LF
fail() { printf '%s\n' "$out"; echo "FAIL: $*"; exit 1; }
[ "$status" -ne 124 ] || fail "the test program did not end within 60 s, twice"
[ "$status" -ne 0 ] || fail "the HTTPS cases passed with a CA that is not trusted"
for name in "${cases[@]}"; do
  grep -qxF "[  FAILED  ] $name" <<<"$out" || fail "$name did not fail"
done
grep -qF "error sending request for url (https://" <<<"$out" || fail "no request error names an https URL"
echo "ok: with a CA that is not trusted, the HTTPS cases fail on the certificate"
