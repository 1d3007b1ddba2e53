#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 10) on its committed seed corpus.
#   bash scripts/fuzz.sh          # short run, as CI does
#   bash scripts/fuzz.sh 600      # ten minutes each
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found, fuzz targets not built" >&2
  exit 1
fi
cmake -S . -B fuzz-build -DARKEM_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build fuzz-build --target fuzz_targets -j"$(nproc)"
shopt -s nullglob
targets=(fuzz-build/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets yet"
  exit 0
fi
# One target per core at a time: each fuzzes for its seconds of wall time,
# so running them side by side shortens the run, not a target's share.
run_one() {
  local t=$1 seconds=$2 name corpus work
  name=$(basename "$t")
  corpus="fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  if ! "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>"$work.log"; then
    tail -n 60 "$work.log"
    echo "fuzz: $name FAILED"
    return 1
  fi
  rm -rf "$work" "$work.log"
}
export -f run_one
runnable=()
for t in "${targets[@]}"; do
  [ -x "$t" ] && runnable+=("$t")
done
if ! printf '%s\0' "${runnable[@]}" | xargs -0 -n1 -P"$(nproc)" bash -c 'run_one "$1" '"$seconds" _; then
  echo "fuzz: a target failed"
  exit 1
fi
echo "fuzz: all targets ran clean"
