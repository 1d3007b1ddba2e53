#!/usr/bin/env bash
# Installs what is needed, builds the programs (optimised, no sanitizers)
# and installs them under the installation root, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
cmake --install build
# The road of a file between two services on this machine (build tree only).
bash scripts/example.sh build
