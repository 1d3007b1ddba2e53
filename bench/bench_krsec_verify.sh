#!/usr/bin/env bash
# Verifies a large file's detached signature with the crypto binding (chunks
# of 5 MiB, as the file gateway reads them) and shows that peak memory stays
# near one chunk, not near the file's size. In the same run the openssl tool
# checks the same signature and rhash computes the same GOST digest, for
# comparison of time and memory.
#   bash bench/bench_krsec_verify.sh [build folder] [size in MiB]   (default build-dev, 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-dev}
mib=${2:-1024}
prog=$build/bench/bench_krsec
lib=$(readlink -f "$build/provider/libtresk1.so")
[ -x "$prog" ] && [ -f "$lib" ] || { echo "build $build first (bench_krsec, tresk1)"; exit 1; }
work=$(mktemp -d /tmp/arkem-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
bash tests/common/make_test_pki.sh "$work/pki" >/dev/null
data=$work/data.bin
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$data"
# Sanitizer builds reserve shadow memory; keep their leak check out of the timing.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

measure() {  # variable label command... ; prints seconds and peak RSS in KiB
  local var=$1 label=$2; shift 2
  /usr/bin/time -v "$@" >"$work/out.txt" 2>"$work/time.txt" || { cat "$work/time.txt"; exit 1; }
  local rss secs
  rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /,"",$2); print $2}' "$work/time.txt")
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$work/time.txt")
  printf '%-34s %8.2f s %10d KiB peak\n' "$label" "$secs" "$rss"
  printf -v "${var}_rss" '%s' "$rss"
  printf -v "${var}_secs" '%s' "$secs"
}

measure sign "arkem sign" "$prog" sign "$lib" "$work/pki/client" "$data" "$data.p7d"
measure ours "arkem verify" "$prog" verify "$lib" "$work/pki/client" "$data" "$data.p7d"
ours=$(cat "$work/out.txt")
measure cms "openssl cms verify" openssl cms -verify -binary -inform DER -in "$data.p7d" -content "$data" \
  -CAfile "$work/pki/ca.pem" -out /dev/null
measure rhash "rhash gost12-256" rhash --gost12-256 --simple "$data"
theirs=$(cut -d' ' -f1 "$work/out.txt")
[ "$ours" = "$theirs" ] || { echo "digest differs: $ours vs $theirs"; exit 1; }
echo "digest agrees with rhash: $ours"
file_kib=$((mib * 1024))
echo "file: $file_kib KiB; chunk: 5120 KiB"
awk -v a="$ours_rss" -v f="$file_kib" -v o="$cms_rss" -v as="$ours_secs" \
  -v os="$cms_secs" -v rs="$rhash_secs" 'BEGIN {
  printf "peak memory of verify / file size: %.4f\n", a / f;
  printf "peak memory of verify / one chunk: %.2f\n", a / 5120;
  printf "peak memory arkem / openssl cms:   %.2f\n", a / o;
  printf "time arkem verify+GOST / openssl cms verify: %.2f\n", as / (os > 0 ? os : 0.01);
  printf "time arkem verify+GOST / rhash GOST alone:   %.2f\n", as / (rs > 0 ? rs : 0.01);
}'
