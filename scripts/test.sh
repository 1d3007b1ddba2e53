#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs a short run of each fuzz target and every
# test. Any failing test or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-ci -DARKEM_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-ci -j"$jobs"
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The tests of threads once more, under ThreadSanitizer, in a build of their own.
cmake -S . -B build-tsan -DARKEM_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan --target tsan_tests -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L tsan -j"$jobs" --output-on-failure --timeout 300
# The fuzz targets first, so that the test summary closes the output.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
ctest --test-dir build-ci -j"$jobs" --output-on-failure --timeout 900
