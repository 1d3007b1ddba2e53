#!/usr/bin/env bash
# Builds the library optimised (no sanitizers) and runs the TLS framed
# benchmark: 1 GiB in 5 MiB framed messages next to openssl s_server/s_client
# with the same version and cipher.
#   bash bench/tls_framed.sh [MiB] [block MiB] [12|13]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench_tls_framed tresk1 >/dev/null
build-bench/bench/bench_tls_framed "${1:-1024}" "${2:-5}" "${3:-13}"
