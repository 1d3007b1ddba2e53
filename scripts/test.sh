#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs a short run of each fuzz target and every
# test. Any failing test or sanitizer report fails the run.
#
# Every stage runs even when an earlier one failed (a failed ThreadSanitizer
# stage does not hide the main suite); the run fails at the end. The main
# suite runs last, so that its summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Two cores when the run is pinned to two (taskset), all of them otherwise.
jobs=$(nproc)
cmake -S . -B build-ci -DARKEM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci -j"$jobs"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
set +e
failed=()

# The tests of threads once more, under ThreadSanitizer, in a build of their own.
tsan_stage() {
  cmake -S . -B build-tsan -DARKEM_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build build-tsan --target tsan_tests -j"$jobs" &&
    TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L tsan -j"$jobs" --output-on-failure --timeout 300
}
tsan_stage || failed+=("ThreadSanitizer")

bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || failed+=("fuzz")

if [ ${#failed[@]} -gt 0 ]; then
  echo "test: stages failed so far: ${failed[*]}; the main suite runs all the same"
fi
ctest --test-dir build-ci -j"$jobs" --output-on-failure --timeout 900
suite=$?
[ $suite -eq 0 ] && [ ${#failed[@]} -eq 0 ] || exit 1
