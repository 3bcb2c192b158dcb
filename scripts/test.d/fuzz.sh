#!/usr/bin/env bash
# Bounded fuzz runs: every libFuzzer target (the parsers of outside input),
# built with clang and AddressSanitizer, runs in the sandbox; the targets share
# MOX_FUZZ_BUDGET seconds (330), or run MOX_FUZZ_SECONDS each when that is set
# (scripts/fuzz-long does). A crash or a sanitizer report fails the run.
# One line per target: executions, corpus size, libFuzzer's coverage (cov:
# edges, ft: features) and crashes.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}-fuzz

# The sanitizer tree (scripts/build-san) holds the targets; scripts/test has
# built it already, scripts/fuzz-long may not have.
[ -f "$build/CMakeCache.txt" ] || "$top/scripts/build-san" "${1:-$top/build}" || exit 1
targets=$(cmake --build "$build" --target help | awk '/^\.\.\. fuzz_/ {print $2}')
# No target means the fuzz build is broken, not that there is nothing to do.
[ -n "$targets" ] || { echo "fuzz: no targets found in $build" >&2; exit 1; }
count=$(echo $targets | wc -w)
secs=${MOX_FUZZ_SECONDS:-$(( ${MOX_FUZZ_BUDGET:-330} / count ))}
[ "$secs" -ge 5 ] || secs=5
if ! cmake --build "$build" -j"$(nproc)" --target $targets >"$build/build.log" 2>&1; then
  grep -E 'error' "$build/build.log" | head -30 >&2
  exit 1
fi
printf 'fuzz: %d targets, %d s each, %d at a time\n' "$count" "$secs" "$(nproc)"
# run_target T: one bounded run; its summary line goes to BUILD/T.result, its
# log tail too when it failed (exit status 1).
run_target() {
  local t=$1 exe corpus seeds rc last runs cov ft corp crashes
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -1)
  corpus="$build/corpus-$t"
  mkdir -p "$corpus"
  seeds=$(find "$top" -path "$top/build*" -prune -o -type d -name corpus -path "*fuzz*" -print | \
          while read -r d; do [ -f "$(dirname "$d")/$t.cpp" ] && echo "$d"; done)
  rm -f "$build/$t-crash-"* "$build/$t-leak-"* "$build/$t-timeout-"*
  "$top/vdev/sandbox" -- "$exe" -max_total_time="$secs" -max_len=4096 -timeout=10 -artifact_prefix="$build/$t-" \
       "$corpus" $seeds </dev/null >"$build/$t.log" 2>&1
  rc=$?
  # The last status line: "#N DONE cov: C ft: F corp: K/Sb ..." (or the last pulse).
  last=$(grep -E '^#[0-9]+' "$build/$t.log" | tail -1)
  runs=$(grep -Eo 'Done [0-9]+ runs' "$build/$t.log" | tail -1 | grep -Eo '[0-9]+')
  [ -n "$runs" ] || runs=$(echo "$last" | grep -Eo '^#[0-9]+' | tr -d '#')
  cov=$(echo "$last" | grep -Eo 'cov: [0-9]+' | grep -Eo '[0-9]+')
  ft=$(echo "$last" | grep -Eo 'ft: [0-9]+' | grep -Eo '[0-9]+')
  corp=$(echo "$last" | grep -Eo 'corp: [0-9]+' | grep -Eo '[0-9]+')
  crashes=$(ls "$build/$t-"{crash,leak,timeout}-* 2>/dev/null | wc -l)
  printf 'fuzz: %-24s runs %-10s corpus %-6s cov %-6s ft %-6s crashes %s\n' \
    "$t" "${runs:-0}" "${corp:-0}" "${cov:-0}" "${ft:-0}" "$crashes" >"$build/$t.result"
  if [ $rc -ne 0 ] || [ "$crashes" -ne 0 ]; then
    { echo "fuzz: $t FAILED"; tail -30 "$build/$t.log"; } >>"$build/$t.result"
    return 1
  fi
}
# One target per core: each still gets its whole time, the stage takes a
# core-count's share of the wall clock.
failed=0
slots=$(nproc)
running=0
for t in $targets; do
  if [ "$running" -ge "$slots" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for t in $targets; do cat "$build/$t.result"; done
exit $failed
