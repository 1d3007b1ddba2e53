#!/usr/bin/env bash
# The framed exchange against its ceiling and against openssl, in one run on
# the same data and cipher (TLS 1.3, TLS_AES_256_GCM_SHA384), at 5 MiB and at
# 64 KiB blocks:
#   ours      bench_tls_framed: our library and the provider stand-in
#   ceiling   bench_tls_ceiling: the same framing on plain OpenSSL with
#             memory BIOs (or on the bare socket for plain framing)
#   openssl   openssl s_client piping the bytes into s_server (TLS only)
# Each side is a process of its own under /usr/bin/time: throughput, ratio to
# the ceiling, CPU seconds and peak RSS of each side.
#   bash bench/tls_framed.sh [MiB]      (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
total=$((mib << 20))
build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target bench_tls_framed bench_tls_ceiling tresk1 >"$build/build.log" 2>&1 || { tail -n 30 "$build/build.log"; exit 1; }
work=$(mktemp -d /tmp/arkemd-bench.XXXXXX)
sleeper=
cleanup() {
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
bash tests/common/make_test_pki.sh "$work/pki"
measure() { /usr/bin/time -f '%U %S %M' -o "$1" "${@:2}"; }

# Runs one program's server and client; sets secs and the two "cpu rss" lines.
run_pair() {  # program mode block
  local prog=$build/bench/$1
  rm -f "$work/port"
  measure "$work/srv.time" "$prog" server "$2" "$total" "$3" "$work/pki" >"$work/port" &
  local srv=$!
  for _ in $(seq 400); do [ -s "$work/port" ] && break; sleep 0.025; done
  secs=$(measure "$work/cli.time" "$prog" client "$2" "$total" "$3" "$work/pki" "$(head -n1 "$work/port")")
  wait "$srv"
  srv_use=$(cat "$work/srv.time")
  cli_use=$(cat "$work/cli.time")
}

# openssl s_client -> s_server with the same cipher; the server's input stays
# open (at its end s_server would end the connection).
run_openssl() {
  local port
  port=$((20000 + RANDOM % 20000))
  while grep -q ":$(printf '%04X' "$port") " /proc/net/tcp; do port=$((20000 + RANDOM % 20000)); done
  mkfifo "$work/in.$port"
  sleep 3600 >"$work/in.$port" &
  sleeper=$!
  measure "$work/srv.time" openssl s_server -tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384 \
    -accept "127.0.0.1:$port" -cert "$work/pki/server/cert.pem" -key "$work/pki/server/key.pem" \
    -naccept 1 -quiet <"$work/in.$port" >/dev/null 2>&1 &
  local srv=$!
  for _ in $(seq 400); do
    grep -q ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp && break
    sleep 0.025
  done
  local t0 t1
  t0=$(date +%s.%N)
  head -c "$total" /dev/zero | measure "$work/cli.time" openssl s_client -tls1_3 \
    -ciphersuites TLS_AES_256_GCM_SHA384 -connect "127.0.0.1:$port" -CAfile "$work/pki/ca.pem" \
    -quiet -no_ign_eof >/dev/null 2>&1
  wait "$srv" || true
  t1=$(date +%s.%N)
  kill "$sleeper" 2>/dev/null || true
  wait "$sleeper" 2>/dev/null || true
  sleeper=
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
  srv_use=$(cat "$work/srv.time")
  cli_use=$(cat "$work/cli.time")
}

row() {  # name ceiling_secs
  awk -v name="$1" -v s="$secs" -v c="$2" -v mb="$total" -v sv="$srv_use" -v cl="$cli_use" 'BEGIN {
    split(sv, a, " "); split(cl, b, " ");
    printf "  %-8s %8.1f MB/s  %5.2fx ceiling  cpu server %5.2f s client %5.2f s  peak rss server %7d KiB client %7d KiB\n",
      name, mb / 1e6 / s, c / s, a[1] + a[2], b[1] + b[2], a[3], b[3] }'
}

echo "$mib MiB over loopback; TLS 1.3, TLS_AES_256_GCM_SHA384"
for block in $((5 << 20)) $((64 << 10)); do
  for mode in tls plain; do
    echo "$mode framing, $((block >> 10)) KiB blocks"
    run_pair bench_tls_ceiling "$mode" "$block"
    ceiling=$secs
    row ceiling "$ceiling"
    run_pair bench_tls_framed "$mode" "$block"
    row ours "$ceiling"
    if [ "$mode" = tls ]; then
      run_openssl
      row openssl "$ceiling"
    fi
  done
done
