#!/usr/bin/env bash
# The cleanup half of a test that starts daemons (nginx, tmux, wine): kills every process that
# still carries the test's tag in its environment. ctest's timeout kills the test and its child
# processes, but not what daemonised itself (nginx, the tmux server) before the test's EXIT trap
# could stop it: those would keep a fixed port, and its lock, for the next run.
# Usage: reap_leftovers.sh TAG    (the test has VELMORA_TEST_TAG=TAG; cmake/TestDaemons.cmake)
set -euo pipefail
tag=${1:?tag}
mine=$$
# The tmux server and wine keep the environment they started with. nginx rewrites its own (its
# process title), so scripts/mirror.sh writes the tag into the mirror's state folder, which
# nginx's command line names (-p STATE).
tagged() {
  local dir pid args state
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" != "$mine" ] || continue
    if { tr '\0' '\n' < "$dir/environ"; } 2>/dev/null | grep -qxF "VELMORA_TEST_TAG=$tag"; then
      echo "$pid"; continue
    fi
    args=$({ tr '\0' ' ' < "$dir/cmdline"; } 2>/dev/null) || continue
    [[ $args == *nginx*" -p "* ]] || continue
    state=${args#* -p }; state=${state%% *}
    [ "$(cat "$state/velmora-test-tag" 2>/dev/null)" = "$tag" ] && echo "$pid"
  done
  return 0
}
# The state folders of the mirrors the test left behind (scripts/mirror.sh stop would remove them).
left_states() {
  local marker
  for marker in "${TMPDIR:-/tmp}"/velmora-mirror.*/velmora-test-tag; do
    [ -f "$marker" ] && [ "$(cat "$marker")" = "$tag" ] && echo "${marker%/velmora-test-tag}"
  done
  return 0
}
# A daemon may start a child while it is being killed: a few rounds, each a full sweep.
for round in 1 2 3 4 5; do
  pids=$(tagged)
  [ -n "$pids" ] || break
  for pid in $pids; do
    echo "reaping a process the test left running: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    # A daemon leads its own process group (nginx's master and the workers that hold the port,
    # the tmux server): kill the group at once, so a master cannot start a new worker meanwhile.
    if [ "$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ')" = "$pid" ]; then
      kill -9 -- "-$pid" 2>/dev/null || true
    else
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  sleep 0.2
done
[ -z "$(tagged)" ] || { echo "FAIL: processes of $tag survive kill -9: $(tagged)" >&2; exit 1; }
for state in $(left_states); do
  if [ -f "$state/velmora-mirror" ]; then rm -rf -- "$state"; fi
done
exit 0
