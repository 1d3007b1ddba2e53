#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs a short run of each fuzz target, builds
# what the installation ships and runs the example with it, and every test. Any failing test or sanitizer report fails the run.
#
# Every stage runs even when an earlier one failed (a failed ThreadSanitizer
# stage does not hide the main suite); the run fails at the end. The main
# suite runs last, so that its summary closes the output. Each stage says how
# long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Two cores when the run is pinned to two (taskset), all of them otherwise.
jobs=$(nproc)
# Most tests wait on peers, daemons and deadlines rather than on a core: the
# suite runs half as many again at once as there are cores (more makes the
# tests that bound a wait to a second or two miss on a busy machine).
test_jobs=$(( jobs + (jobs + 1) / 2 ))
# Where a build has no times of its own yet (a clean clone), the tests start
# the longest first, from the times of a run on two busy cores
# (tests/test_costs.txt, in ctest's own format), so that no long test is
# left to run alone at the end.
seed_costs() {
  local times=$1/Testing/Temporary/CTestCostData.txt
  mkdir -p "$(dirname "$times")"
  [ -s "$times" ] || cp tests/test_costs.txt "$times"
}
stage_start=$(date +%s)
stage_done() {
  local now
  now=$(date +%s)
  echo "test: $1 took $(( now - stage_start )) s"
  stage_start=$now
}
cmake -S . -B build-ci -DARKEM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci -j"$jobs"
stage_done "sanitizer build"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
set +e
failed=()

# The tests of threads once more, under ThreadSanitizer, in a build of their
# own that makes only their programs.
cmake -S . -B build-tsan -DARKEM_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build-tsan --target tsan_tests -j"$jobs"
tsan_built=$?
stage_done "ThreadSanitizer build"
if [ $tsan_built -eq 0 ]; then
  seed_costs build-tsan
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L tsan -j"$test_jobs" --output-on-failure --timeout 300 ||
    failed+=("ThreadSanitizer")
else
  failed+=("ThreadSanitizer build")
fi
stage_done "ThreadSanitizer tests"

# Every test file compiles alone, as a plain build with tests compiles it:
# the builds above compile the tests in unity batches, where a file missing
# an include compiles on what a file before it included. A syntax check of
# each file that stops once the file is parsed (scripts/compile-alone.sh),
# run beside the fuzz stage, whose targets fuzz for a fixed time whatever
# else runs, so that it adds little to the run.
alone_log=$(mktemp)
bash scripts/compile-alone.sh build-alone "$jobs" >"$alone_log" 2>&1 &
alone_pid=$!

bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || failed+=("fuzz")
stage_done "fuzz build and run"

# What the installation ships, as scripts/build.sh builds it (each source on
# its own, optimised, no sanitizers), and the example's road of a file
# through its arkemd.
bash scripts/build-plain.sh build-plain "$jobs" && bash scripts/example.sh build-plain >/dev/null ||
  failed+=("plain build and example")
stage_done "plain build and example"

if wait "$alone_pid"; then
  tail -n 1 "$alone_log"
else
  cat "$alone_log"
  failed+=("test files compiled alone")
fi
rm -f "$alone_log"
stage_done "the rest of the check that test files compile alone"

if [ ${#failed[@]} -gt 0 ]; then
  echo "test: stages failed so far: ${failed[*]}; the main suite runs all the same"
fi
seed_costs build-ci
ctest --test-dir build-ci -j"$test_jobs" --output-on-failure --timeout 900
suite=$?
stage_done "suite"
[ $suite -eq 0 ] && [ ${#failed[@]} -eq 0 ] || exit 1
