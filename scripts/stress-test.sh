#!/usr/bin/env bash
# The tests of processes, threads and timing on a busy two-core machine:
# builds as scripts/test.sh does, then runs the labels service, gateway,
# controller and tsan (the latter in the sanitizer build and in the
# ThreadSanitizer build) pinned to two cores while a CPU hog keeps those same
# cores busy, each test up to three times until one run fails.
#   bash scripts/stress-test.sh
#   STRESS_CORES=2,3 bash scripts/stress-test.sh    # two other cores
#   STRESS_REPEAT=10 bash scripts/stress-test.sh    # more rounds
#   JOBS=3 bash scripts/stress-test.sh              # fewer build jobs on a shared machine
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${STRESS_CORES:-0,1}
repeat=${STRESS_REPEAT:-3}
bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-ci -DARKEM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci -j"$jobs"
cmake -S . -B build-tsan -DARKEM_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan --target tsan_tests -j"$jobs"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One hog per pinned core, kept busy until the script ends.
pinned=$(taskset -c "$cores" nproc)
hog=()
stop_hog() {
  for p in "${hog[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${hog[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_hog EXIT
if command -v stress-ng >/dev/null; then
  taskset -c "$cores" stress-ng --cpu "$pinned" --quiet &
  hog+=($!)
else
  for _ in $(seq "$pinned"); do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    hog+=($!)
  done
fi
echo "stress: tests pinned to cores $cores, ${#hog[@]} hog(s) on them, until-fail:$repeat"

set +e
failed=()
start=$(date +%s)
TSAN_OPTIONS=halt_on_error=1 taskset -c "$cores" ctest --test-dir build-tsan -L tsan -j"$pinned" \
  --repeat until-fail:"$repeat" --output-on-failure --timeout 900 || failed+=("ThreadSanitizer")
echo "stress: ThreadSanitizer stage took $(( $(date +%s) - start )) s"
start=$(date +%s)
taskset -c "$cores" ctest --test-dir build-ci -L 'service|gateway|controller|tsan' -j"$pinned" \
  --repeat until-fail:"$repeat" --output-on-failure --timeout 900
suite=$?
echo "stress: sanitizer stage took $(( $(date +%s) - start )) s"
[ $suite -eq 0 ] || failed+=("sanitizer")
if [ ${#failed[@]} -gt 0 ]; then
  echo "stress: FAILED: ${failed[*]}"
  exit 1
fi
echo "stress: clean"
