#!/usr/bin/env bash
# The framed exchange against its ceiling and against openssl, in one run on
# the same data and cipher (TLS 1.3, TLS_AES_256_GCM_SHA384), at 5 MiB and at
# 64 KiB blocks:
#   ours      bench_tls_framed: our library and the provider stand-in
#   ceiling   bench_tls_ceiling: the same framing on plain OpenSSL with
#             memory BIOs (or on the bare socket for plain framing)
#   openssl   openssl s_client piping the bytes into s_server (TLS only)
# Each side is a process of its own under /usr/bin/time: throughput, ratio to
# the ceiling, CPU seconds and peak RSS of each side; in brackets what the
# peak lies above the size the program had once its connection was up (most
# of that size is the pages of libcrypto and the other libraries).
# Stop and wait on loopback is at the mercy of the scheduler: one run of the
# same program differs from the next by up to a fifth. So each case runs REPS
# times (default 3), the programs taking turns, and the row of each program is
# its median run; the ratio of every round is printed beside it.
#   bash bench/tls_framed.sh [MiB] [REPS]      (defaults 1024 and 3)
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
reps=${2:-3}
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
  measure "$work/srv.time" "$prog" server "$2" "$total" "$3" "$work/pki" >"$work/port" 2>"$work/srv.err" &
  local srv=$!
  for _ in $(seq 1200); do
    [ -s "$work/port" ] && break
    kill -0 "$srv" 2>/dev/null || break
    sleep 0.025
  done
  [ -s "$work/port" ] || { echo "bench: $1 server did not start" >&2; cat "$work/srv.err" >&2; exit 1; }
  secs=$(measure "$work/cli.time" "$prog" client "$2" "$total" "$3" "$work/pki" "$(head -n1 "$work/port")" \
    2>"$work/cli.err")
  wait "$srv"
  srv_use="$(cat "$work/srv.time") $(start_rss "$work/srv.err")"
  cli_use="$(cat "$work/cli.time") $(start_rss "$work/cli.err")"
}

# The resident size a program reported once its connection was up.
start_rss() { awk '/^rss at start/ { v = $4 } END { print v + 0 }' "$1"; }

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
  local up=0
  for _ in $(seq 1200); do
    grep -q ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp && { up=1; break; }
    kill -0 "$srv" 2>/dev/null || break
    sleep 0.025
  done
  [ "$up" = 1 ] || { echo "bench: openssl s_server did not listen on $port" >&2; exit 1; }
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

# Keeps one run of a program: "secs cpu_server cpu_client rss_server rss_client".
keep() {  # name
  local line
  line=$(awk -v s="$secs" -v sv="$srv_use" -v cl="$cli_use" 'BEGIN {
    split(sv, a, " "); split(cl, b, " ");
    printf "%s %.2f %.2f %d %d %d %d", s, a[1] + a[2], b[1] + b[2], a[3], b[3], a[4], b[4] }')
  echo "$line" >>"$work/runs.$1"
}

# The median run of a program (by time) as a row, with its ratio to the
# ceiling's median; for ours also the ratio of each round.
row() {  # name
  sort -n -k1,1 "$work/runs.$1" | awk -v name="$1" -v mb="$total" -v c="$ceiling" -v n="$reps" '
    NR == int((n + 1) / 2) {
      printf "  %-8s %8.1f MB/s  %5.2fx ceiling  cpu server %5.2f s client %5.2f s  peak rss server %6d KiB %s client %6d KiB %s\n",
        name, mb / 1e6 / $1, c / $1, $2, $3, $4, grown($4, $6), $5, grown($5, $7) }
    function grown(peak, start) { return start > 0 ? sprintf("(+%5d)", peak - start) : "        " }'
}

median_secs() { sort -n -k1,1 "$work/runs.$1" | awk -v n="$reps" 'NR == int((n + 1) / 2) { print $1 }'; }

echo "$mib MiB over loopback; TLS 1.3, TLS_AES_256_GCM_SHA384; median of $reps runs"
for block in $((5 << 20)) $((64 << 10)); do
  for mode in tls plain; do
    echo "$mode framing, $((block >> 10)) KiB blocks"
    rm -f "$work"/runs.*
    rounds=""
    for _ in $(seq "$reps"); do
      run_pair bench_tls_ceiling "$mode" "$block"
      keep ceiling
      round_ceiling=$secs
      run_pair bench_tls_framed "$mode" "$block"
      keep ours
      rounds="$rounds $(awk -v c="$round_ceiling" -v s="$secs" 'BEGIN { printf "%.2f", c / s }')"
      if [ "$mode" = tls ]; then
        run_openssl
        keep openssl
      fi
    done
    ceiling=$(median_secs ceiling)
    row ceiling
    row ours
    [ "$mode" = tls ] && row openssl
    echo "  ours/ceiling by round:$rounds"
  done
done
