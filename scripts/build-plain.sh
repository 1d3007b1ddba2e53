#!/usr/bin/env bash
# Configures and builds what the installation ships: optimised, no
# sanitizers, no tests, each source compiled on its own (no unity batches).
# scripts/build.sh installs this build; scripts/test.sh builds it too, so a
# source that compiles only inside a batch of the test builds fails the test
# command, not a newcomer's first command.
#   bash scripts/build-plain.sh [BUILD_DIR] [JOBS]   (default: build, all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
jobs=${2:-$(nproc)}
# A cache keeps every switch it was once given: a build folder that a
# sanitizer, ThreadSanitizer or fuzz build configured before would build (and
# scripts/build.sh install) that build, were those not set off here too.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF -DARKEM_UNITY=OFF \
  -DARKEM_SANITIZE=OFF -DARKEM_TSAN=OFF -DARKEM_FUZZ=OFF >/dev/null
cmake --build "$dir" -j"$jobs"
