#!/usr/bin/env bash
# Installs what is needed, builds the programs (optimised, no sanitizers)
# and installs them under the installation root, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build-plain.sh build
cmake --install build
# The road of a file between two services on this machine. Where the
# installation carries the provider stand-in (no maker's provider here), the
# installed arkemd runs it; otherwise the build tree's arkemd-standin does.
define() { sed -n "s/^#define $1 \"\(.*\)\"\$/\1/p" build/generated/arkem_paths.h; }
if [ "$(define ARKEM_LOADED_PROVIDER_LIB)" != "$(define ARKEM_PROVIDER_LIB)" ]; then
  ARKEMD="$(define ARKEM_BIN_DIR)/arkemd" bash scripts/example.sh build
else
  bash scripts/example.sh build
fi
