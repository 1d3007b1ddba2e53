#!/usr/bin/env bash
# The file gateway's kill -9 test at full length: a 200 MiB data file, each
# direction, client and server killed in turn while the receiver holds a part
# of it, ten runs each (CI runs one shorter run).
#   bash scripts/fg_kill_soak.sh [runs] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
mib=${2:-200}
cmake -S . -B build-soak -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-soak -j4 --target service_tests arkemd-standin tresk1 >/dev/null
ARKEM_FG_KILL_RUNS=$runs ARKEM_FG_KILL_MIB=$mib \
  build-soak/tests/service/service_tests --gtest_filter='*Killed*'
