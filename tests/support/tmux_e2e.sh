# shellcheck shell=bash disable=SC2154  # the variables below are set by the sourcing script
# The tmux helpers of the end-to-end shell tests: read the screen, wait for a text, send keys,
# drive the wizard from the product list to the start of a download, and check what arrived.
# Sourced by a test script, which sets these before it calls them (they are read at each call,
# so a script may move to a fresh tmux server between runs):
#   sock     the tmux server's socket name (tmux -L)
#   session  the tmux session the program runs in
#   tmp      the test's folder: run.err holds the program's stderr, status appears when it ends
#   runner   how failures name what runs in tmux ("run.sh", "the program")
#   app      the folder the installers are downloaded to
#   mirror   the folder the mirror serves them from
# and may set budget_end (seconds since the epoch) that no wait goes past.

# The end of a wait of SECONDS from now, never past budget_end when one is set.
until_at_most() {
  local end=$(( $(date +%s) + $1 ))
  if [ -n "${budget_end:-}" ] && [ "$end" -gt "$budget_end" ]; then end=$budget_end; fi
  echo "$end"
}

screen() { tmux -L "$sock" capture-pane -p -t "$session" 2>/dev/null || true; }
keys() { tmux -L "$sock" send-keys -t "$session" "$@"; }

fail() {
  echo "FAIL: $*" >&2
  echo "--- screen:" >&2; screen >&2
  echo "--- stderr of $runner:" >&2; cat "$tmp/run.err" >&2 2>/dev/null || true
  exit 1
}

# Waits for a text on the screen, polling the pane until a deadline.
wait_for() {
  local text=$1 seconds=$2 deadline
  deadline=$(until_at_most "$seconds")
  while [ "$(date +%s)" -le "$deadline" ]; do
    screen | grep -qF -- "$text" && return 0
    [ -f "$tmp/status" ] && fail "$runner ended (status $(cat "$tmp/status")) while waiting for '$text'"
    sleep 0.1
  done
  fail "no '$text' on the screen within ${seconds}s"
}

# From the product list: picks the product DOWNS rows below the first one, takes the first source
# and method, and starts the download from Review Selection.
pick_and_start() {
  local downs=$1
  for _ in $(seq 1 "$downs"); do keys Down; done
  keys Enter; wait_for "Pick Source" 10
  wait_for "Microsoft Azure Blob" 5
  keys Enter; wait_for "Pick Download Method" 10
  keys Enter; wait_for "Review Selection" 10
  keys Enter
}

# Bytes in the part files of installer NAME.
part_bytes() { find "$app" -name "$1.part*" -printf '%s\n' | awk '{s += $1} END {print s + 0}'; }

# Waits until bytes of installer NAME have reached its part files (more than AT_LEAST, default 0),
# while the program still runs.
wait_for_parts() {
  local name=$1 at_least=${3:-0} deadline
  deadline=$(until_at_most "$2")
  until [ "$(part_bytes "$name")" -gt "$at_least" ]; do
    [ "$(date +%s)" -le "$deadline" ] || fail "no bytes of $name reached its part files"
    [ ! -f "$tmp/status" ] || fail "$runner ended during the transfer"
    sleep 0.1
  done
}

# The first byte count the progress screen shows, waited for up to SECONDS.
first_progress() {
  local deadline first
  deadline=$(until_at_most "$1")
  until first=$(screen | grep -oE "Downloaded: [1-9][0-9]* /" | grep -oE "[0-9]+"); do
    [ "$(date +%s)" -le "$deadline" ] || fail "the resumed download showed no progress"
    sleep 0.05
  done
  echo "$first"
}

# The first speed the transfer screen shows above zero, in bytes a second (the screen's KB and MB
# are 1024 and 1048576 bytes).
first_speed() {
  local deadline speed
  deadline=$(until_at_most "$1")
  until speed=$(screen | grep -oE "Speed: [0-9.]+ [KM]B/s" | awk '
      { n = $2 * ($3 == "MB/s" ? 1048576 : 1024); if (n > 0) { printf "%d\n", n; found = 1 } }
      END { exit !found }'); do
    [ "$(date +%s)" -le "$deadline" ] || fail "the transfer showed no speed"
    sleep 0.05
  done
  echo "$speed"
}

# Installer NAME arrived equal to the mirror's, and nothing of its download is left beside it.
finished_cleanly() {
  local name=$1
  cmp "$app/$name" "$mirror/$name" || fail "downloaded $name differs from the mirror's"
  local leftovers
  leftovers=$(find "$app" -name "$name.part*" -o -name "$name.download_info")
  [ -z "$leftovers" ] || fail "left behind after success: $leftovers"
}
