# The start the wine end-to-end scripts share, sourced with their arguments
# (PROGRAM.exe WINE_RUN PORT): sets program, wine_run, port and repo, reports the script as
# skipped (77) without nginx or tmux, loads the tmux helpers and holds the program's port.
program=${1:?program}; wine_run=${2:?wine runner}; port=${3:?port}
repo=$(cd "$(dirname "$0")/../.." && pwd)
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "SKIPPED: nginx is not installed (scripts/setup.sh installs nginx-light)"; exit 77
fi
command -v tmux >/dev/null 2>&1 || { echo "SKIPPED: tmux is not installed"; exit 77; }
# The program is built for one port: hold it against other test runs on this machine.
. "$repo/tests/tools/fixed_port.sh"
# shellcheck source=../support/tmux_e2e.sh source-path=SCRIPTDIR
source "$repo/tests/support/tmux_e2e.sh"
hold_fixed_port "$port" 120
