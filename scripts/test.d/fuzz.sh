#!/usr/bin/env bash
# Bounded fuzz runs: every libFuzzer target (the parsers of outside input),
# built with clang and AddressSanitizer, runs for MOX_FUZZ_SECONDS (30) in the
# sandbox. A crash or a sanitizer report fails the run.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}-fuzz
secs=${MOX_FUZZ_SECONDS:-30}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOX_FUZZ=ON -DMOX_SANITIZE=address -DMOX_TESTS=OFF >/dev/null || exit 1
fi
targets=$(cmake --build "$build" --target help | awk '/^\.\.\. fuzz_/ {print $2}')
# No target means the fuzz build is broken, not that there is nothing to do.
[ -n "$targets" ] || { echo "fuzz: no targets found in $build" >&2; exit 1; }
if ! cmake --build "$build" -j"$(nproc)" --target $targets >"$build/build.log" 2>&1; then
  grep -E 'error' "$build/build.log" | head -30 >&2
  exit 1
fi
failed=0
for t in $targets; do
  exe=$(find "$build" -type f -name "$t" -perm -u+x | head -1)
  corpus="$build/corpus-$t"
  mkdir -p "$corpus"
  seeds=$(find "$top" -path "$top/build*" -prune -o -type d -name corpus -path "*fuzz*" -print | \
          while read -r d; do [ -f "$(dirname "$d")/$t.cpp" ] && echo "$d"; done)
  if "$top/vdev/sandbox" -- "$exe" -max_total_time="$secs" -max_len=4096 -timeout=10 -artifact_prefix="$build/$t-" \
       "$corpus" $seeds </dev/null >"$build/$t.log" 2>&1; then
    echo "fuzz: $t: $(grep -Eo 'Done [0-9]+ runs' "$build/$t.log" | tail -1) in ${secs}s, no crash"
  else
    echo "fuzz: $t FAILED"; tail -30 "$build/$t.log"; failed=1
  fi
done
exit $failed
