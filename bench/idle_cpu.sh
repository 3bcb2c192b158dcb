#!/usr/bin/env bash
# Idle CPU of the core daemon, measured inside the test sandbox with its
# serial control ports on pseudo-terminals and nobody talking to it.
# Prints a figure (not pass/fail): the daemon's CPU time per second of wall
# time, as a ratio to a busy loop measured in the same run.
#
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS]     (BUILD_DIR defaults to ./build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${2:-10}
daemon=$build/core/mox_core_veve
[ -x "$daemon" ] || { echo "idle_cpu: $daemon is not built" >&2; exit 2; }
exec "$top/vdev/sandbox" --bind "$build" "$build" -- \
  /usr/bin/python3 "$top/bench/idle_cpu.py" "$daemon" "$secs"
