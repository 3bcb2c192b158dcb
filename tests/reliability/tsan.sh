#!/usr/bin/env bash
# ThreadSanitizer over the running daemon: builds the whole tree with
# MOX_SANITIZE=thread into BUILD-tsan (the daemon then writes its reports to
# /nandflash/log/tsan.PID), boots virtual devices from it through system tests
# that drive the concurrent paths (echo delivery to many ports, switching,
# presets, card UART polling, the description file writer, the data pipe), and
# fails when any device left a report.
#   tests/reliability/tsan.sh [PYTEST ARGS...]     (default: the tests below)
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${MOX_BUILD_DIR:-$top/build}-tsan
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOX_SANITIZE=thread -DMOX_TESTS=OFF \
    >/dev/null || exit 1
fi
cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1 || { grep -E 'error' "$build/build.log" | head -30; exit 1; }
runs=$(mktemp -d /tmp/reliab-tsan.XXXXXX)
if [ $# -eq 0 ]; then
  set -- "$top/tests/system/test_notify.py" "$top/tests/system/test_routing.py" \
         "$top/tests/system/test_reliability.py" -k "not powercut"
fi
# ThreadSanitizer keeps shadow memory: the load test's memory margin does not apply.
MOX_RELIAB_RSS_MARGIN_KIB=1000000 MOX_BUILD_DIR=$build MOX_VDEV_NO_BUILD=1 /usr/bin/python3 -m pytest -q --basetemp="$runs" "$@"
rc=$?
reports=$(find "$runs" -path '*nandflash/log/tsan.*' -type f 2>/dev/null)
count=$(cat $reports /dev/null | grep -c '^WARNING: ThreadSanitizer')
echo "tsan: $count reports from $(echo $reports | wc -w) files (devices in $runs)"
for f in $reports; do grep -A30 '^WARNING: ThreadSanitizer' "$f" | head -60; done
[ $rc -eq 0 ] && [ "$count" -eq 0 ]
