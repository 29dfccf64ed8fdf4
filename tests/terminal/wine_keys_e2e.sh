#!/usr/bin/env bash
# The Windows console layer under wine in a real terminal (a private tmux server): keys arrive,
# Ctrl+C arrives as the Ctrl+C key (wine hands a terminal's Ctrl+C on as a console control
# event, not as a key record), q leaves with status 0, and a second Ctrl+C ends the program; one
# press that the console hands on twice (a key record and a control event, or two events) is one
# Ctrl+C; the probe's window title shows while it runs, and the title it started under comes back.
# Every wait has a deadline.
# Usage: wine_keys_e2e.sh PROBE.exe WINE_RUN
set -euo pipefail
probe=$1 wine_run=$2
command -v tmux >/dev/null || { echo "SKIPPED: tmux is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-wine-keys.XXXXXX")
sock="velmora-wine-keys-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  tm kill-server 2>/dev/null || true
  rm -rf -- "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- events:"; cat "$work/events" 2>/dev/null || true
  echo "--- pane:"; tm capture-pane -p -t t 2>/dev/null || true
  exit 1
}

# Waits up to SECONDS for a line of the probe's event log matching the extended regex (the
# probe writes Windows line ends).
wait_line() {
  local pattern=$1 end=$((SECONDS + $2))
  until grep -qE -- "$pattern" "$work/events" 2>/dev/null; do
    ((SECONDS <= end)) || fail "no '$pattern' from the probe within $2 s"
    [[ ! -f $work/status ]] || fail "the probe ended (status $(cat "$work/status")) before '$pattern'"
    sleep 0.05
  done
}

# One probe run in a fresh tmux session; its status lands in $work/status. With an argument, the
# probe starts from wine's cmd with the console's title set to it first.
start_probe() {
  local title=${1:-} command
  tm kill-server 2>/dev/null || true
  rm -f "$work/events" "$work/status"
  command="'$wine_run' '$probe' '$work/events'"
  if [[ -n $title ]]; then
    command="'$wine_run' cmd /c 'title $title& $(windows_path "$probe") $(windows_path "$work/events")'"
  fi
  tm new-session -d -s t -x 100 -y 30 \
    "$command 2>'$work/err'; echo \$? > '$work/status.part'; mv '$work/status.part' '$work/status'; sleep 600"
  wait_line '^ready' 90  # the first wine start in a fresh prefix takes a while
}

# A Linux path as wine's Z: drive names it.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

wait_end() {
  local end=$((SECONDS + $2))
  until [[ -f $work/status ]]; do
    ((SECONDS <= end)) || fail "the probe did not end after $1"
    sleep 0.05
  done
}

# The probe's title reaches the pane through the console title (wine's console writes it to
# the terminal) and goes again on the way out. What comes back is the console's own title from
# before: wine's console does not know the terminal's title, so the test sets the console's
# (cmd's title command) and expects that back.
pane_title() { tm display -p -t t '#{pane_title}'; }
# Waits up to 10 s until the pane title is (is) or is no longer (is-not) TITLE; fails with WHY.
wait_title() {
  local want=$1 title=$2 why=$3 end=$((SECONDS + 10))
  until { [[ $(pane_title) == "$title" ]] && [[ $want == is ]]; } ||
        { [[ $(pane_title) != "$title" ]] && [[ $want == is-not ]]; }; do
    ((SECONDS <= end)) || fail "$why (the pane title is '$(pane_title)')"
    sleep 0.05
  done
}

# Started under a known title (cmd's own run: cmd ends on a Ctrl+C, so only q here).
start_probe "known title"
wait_title is "probe title" "the probe's title did not show"
tm send-keys -t t q
wait_end q 30
[[ $(cat "$work/status") == 0 ]] || fail "the probe ended with status $(cat "$work/status")"
wait_title is "known title" "the title the probe started under did not come back"

start_probe
tm send-keys -t t x;   wait_line '^key Char 120[[:space:]]*$' 10
tm send-keys -t t C-c; wait_line '^key Char 99 ctrl[[:space:]]*$' 10
tm send-keys -t t q
wait_end q 30
[[ $(cat "$work/status") == 0 ]] || fail "the probe ended with status $(cat "$work/status")"

# One press that the console hands on twice is one Ctrl+C, and the probe goes on: the probe's K
# has the console hand a press on as a key record and a control event, its E as two control
# events (wine has been seen to do either; the second arrival then counted as a second press and
# took the console back in the middle of the quit the first had started).
ctrl_c_presses() { grep -cE '^key Char 99 ctrl[[:space:]]*$' "$work/events" || true; }
for twice in K E; do
  start_probe
  tm send-keys -t t "$twice"; wait_line '^key Char 99 ctrl[[:space:]]*$' 10
  tm send-keys -t t x;        wait_line '^key Char 120[[:space:]]*$' 10
  tm send-keys -t t q
  wait_end q 30
  [[ $(cat "$work/status") == 0 ]] || fail "$twice: the probe ended with status $(cat "$work/status")"
  [[ $(ctrl_c_presses) == 1 ]] || fail "$twice: one press handed on twice counted $(ctrl_c_presses) times"
done

# A second Ctrl+C, the first not having ended the program, ends it the console's own way. A
# second press, not the first one again: it comes later than an echo of the first could.
start_probe
tm send-keys -t t C-c; wait_line '^key Char 99 ctrl[[:space:]]*$' 10
sleep 1
tm send-keys -t t C-c
wait_end "a second Ctrl+C" 30
wait_title is-not "probe title" "the probe's title stayed after it ended (a second Ctrl+C)"
echo "wine console keys: Ctrl+C arrived as the key, once however the console handed it on; q left" \
  "with status 0, a second Ctrl+C ended the probe; the title showed and the one before came back"
