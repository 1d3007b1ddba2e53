#!/usr/bin/env bash
# Rebuilds ../der_oid_table.inc from the installed OpenSSL (libssl-dev) and
# own_oids.txt. Run it after changing own_oids.txt; commit both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O1 -Wall -o "$tmp/gen" "$here/gen_der_oid_table.cpp" -lcrypto
"$tmp/gen" "$here/own_oids.txt" "$here/../der_oid_table.inc"
echo "written $here/../der_oid_table.inc"
