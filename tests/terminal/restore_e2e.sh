#!/usr/bin/env bash
# End-to-end check of the POSIX terminal layer in a real terminal (a private tmux server):
# keys arrive decoded (Ctrl+C as a key, Esc after its short wait), pastes and resizes are
# reported, and the console is restored (termios, main screen, visible cursor) after a normal
# leave, after SIGTERM, SIGHUP and SIGINT sent from outside, and after the probe crashes (an
# exception escaping a background thread, a fault, abort()) with the status the crash gives.
# Restored includes the window title (the probe sets its own; tmux keeps a title stack per pane,
# which the layer pushes on entering and pops on leaving) and a cleared taskbar progress (tmux
# drops that sequence, so it is checked in the pane's output, taken with pipe-pane).
# Every wait has a deadline of 10 s, and all of them together end within 150 s, inside the
# test's TIMEOUT (180 s).
set -euo pipefail
probe=$1
if ! command -v tmux >/dev/null; then
  echo "tmux not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
sock="velmora-term-$$"
tm() { tmux -L "$sock" -f /dev/null "$@"; }
cleanup() {
  tm kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- pane:"
  tm capture-pane -p -t t 2>/dev/null || true
  exit 1
}

budget_end=$((SECONDS + 150))
# Seconds a wait may take: 10, or what is left of the budget (at least 1).
wait_limit() {
  local left=$((budget_end - SECONDS))
  ((left > 1)) || left=1
  echo $((left < 10 ? left : 10))
}

# Polls a condition for at most 10 seconds.
wait_until() {
  local what=$1 end
  shift
  end=$((SECONDS + $(wait_limit)))
  while ((SECONDS <= end)); do
    if "$@"; then return 0; fi
    sleep 0.02
  done
  fail "timed out waiting for $what"
}
flags_are() { [[ $(tm display -p -t t '#{alternate_on} #{cursor_flag}') == "$1" ]]; }
title_is() { [[ $(tm display -p -t t '#{pane_title}') == "$1" ]]; }
# The last taskbar progress sequence in a run's output is the one given.
last_progress_is() { [[ $(grep -ao $'\e]9;4;[0-9]*;[0-9]*\a' "$1" | tail -n 1) == $'\e]9;4;'"$2"$'\a' ]]; }
stty_without_size() { sed -E 's/rows [0-9]+; columns [0-9]+;//' "$1"; }

# Next line the probe reports, within 10 seconds; must match the glob pattern.
expect_line() {
  local line
  IFS= read -r -t "$(wait_limit)" -u 4 line || fail "no event from the probe (wanted '$1')"
  [[ $line == $1 ]] || fail "probe reported '$line', wanted '$1'"
  last_line=$line
}

start_probe() {
  local run=$1
  mkfifo "$work/$run.events"
  exec 4<>"$work/$run.events"  # read-write: opening never blocks either side
  tm send-keys -t t "printf '\\033]2;user title $run\\007'" Enter
  wait_until "$run: the user's title" title_is "user title $run"
  tm pipe-pane -t t -o "cat > $work/$run.out"
  # The probe runs under a non-interactive shell: an interactive one would abandon the rest of
  # the line when its child dies of SIGINT.
  tm send-keys -t t "ulimit -c 0; stty -a > $work/$run.before; bash -c '\"\$0\" \"\$1\"; echo \$? > \"\$2\"' $probe $work/$run.events $work/$run.status; stty -a > $work/$run.after; tmux wait-for -S $run-done" Enter
  expect_line "ready *"
  pid=${last_line#ready }
  wait_until "the alternate screen and hidden cursor" flags_are "1 0"
  wait_until "$run: the probe's title" title_is "probe title"
}

finish_probe() {
  local run=$1 want_status=$2
  timeout "$(wait_limit)" tmux -L "$sock" wait-for "$run-done" || fail "$run: the shell did not get control back"
  [[ $(cat "$work/$run.status") == "$want_status" ]] || fail "$run: exit status $(cat "$work/$run.status"), wanted $want_status"
  diff <(stty_without_size "$work/$run.before") <(stty_without_size "$work/$run.after") || fail "$run: terminal modes not restored"
  wait_until "$run: main screen and visible cursor" flags_are "0 1"
  wait_until "$run: the user's title back" title_is "user title $run"
  wait_until "$run: the taskbar progress cleared" last_progress_is "$work/$run.out" "0;0"
  grep -qa $'\e]9;4;1;50\a' "$work/$run.out" || fail "$run: the probe's taskbar progress never went out"
  tm pipe-pane -t t
  echo "ok: $run"
}

tm new-session -d -s t -x 100 -y 30 "bash --norc --noprofile"

# Input path and raw mode.
start_probe keys
raw=$(stty -a < "$(tm display -p -t t '#{pane_tty}')" | tr ';\n' '  ')
for flag in -icanon -echo -isig -icrnl -ixon -opost; do
  [[ " $raw " == *" $flag "* ]] || fail "raw mode lacks $flag"
done
tm send-keys -t t Up;     expect_line "key Up"
tm send-keys -t t Escape; expect_line "key Esc"
tm send-keys -t t C-c;    expect_line "key Char 99 ctrl"
tm send-keys -t t M-x;    expect_line "key Char 120 alt"
tm send-keys -t t F5;     expect_line "key F5"
tm send-keys -t t BTab;   expect_line "key BackTab shift"
tm send-keys -t t Enter;  expect_line "key Enter"
tm send-keys -t t -l 'é'; expect_line "key Char 233"
tm set-buffer -b clip "pasted text"
tm paste-buffer -p -b clip -t t; expect_line "paste pasted text"
tm resize-window -t t -x 90 -y 25; expect_line "resize 90x25"
tm send-keys -t t q; expect_line "key Char 113"
finish_probe keys 0

# Terminating signals from outside: restored, then the default action (status 128 + signal).
for sig in TERM HUP INT; do
  start_probe "$sig"
  kill "-$sig" "$pid"
  finish_probe "$sig" $((128 + $(kill -l "$sig")))
done

# Crashes inside the probe: std::terminate (an exception escaping a std::thread) and abort()
# end with SIGABRT, the fault with SIGSEGV; the console is back either way.
for crash in T:ABRT S:SEGV A:ABRT; do
  key=${crash%%:*} sig=${crash#*:}
  start_probe "crash-$key"
  tm send-keys -t t "$key"
  finish_probe "crash-$key" $((128 + $(kill -l "$sig")))
done
