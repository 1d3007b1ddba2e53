#!/usr/bin/env bash
# The single-file transfer against socat in the same run: a file on /dev/shm
# (1 GiB unless told otherwise) sent over loopback in blocks of 64 KiB, 1 MiB
# and 5 MiB, plain and through TLS (provider stand-in, throw-away test keys),
# beside socat plain and socat OPENSSL with the same keys (TLS 1.3, both on
# OpenSSL's default suite TLS_AES_256_GCM_SHA384). Each end is a process of
# its own; MB/s is the file size over the time from the sender's start to the
# receiver's end, CPU the user+system seconds of both ends, RSS the larger
# peak of the two. Every received file is compared with the sent one. At
# 64 KiB, where the stop-and-wait answers dominate, each transfer is also
# set beside a ceiling program (bench_transfer ceil-*) that speaks the same
# wire, in clear or through TLS on plain OpenSSL, with nothing else.
# Fails when a process of ours grows by more than 3 blocks (plus 2 MiB for
# the allocator) over the same transfer of an empty file. Each transfer of
# ours also tells the TCP segments sent per MiB (every segment and ACK of
# the run's network namespace: as root the run goes into one of its own).
#   bash bench/transfer.sh [MiB]
#   BASELINE_REV=<git revision> bash bench/transfer.sh [MiB]
#       also runs that revision's transfer (bench/baseline.sh) beside ours,
#       in the same run: a row "before", its ratio our time / its time.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && [ -z "${ARKEM_BENCH_NS:-}" ] && command -v unshare >/dev/null; then
  exec env ARKEM_BENCH_NS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
mib=${1:-1024}
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target bench_transfer tresk1 >/dev/null 2>&1
tool=$PWD/build-bench/bench/bench_transfer
. bench/baseline.sh
baseline_build bench_transfer tresk1
base_tool=${baseline_dir:+$baseline_dir/bench/bench_transfer}
for need in socat /usr/bin/time openssl; do
  command -v "$need" >/dev/null || { echo "transfer: $need not found" >&2; exit 1; }
done

work=$(mktemp -d /dev/shm/arkem-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
pki=$work/pki
bash tests/common/make_test_pki.sh "$pki"
mkdir -p "$work/src" "$work/dst"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/src/data.bin"
: >"$work/src/empty.bin"
bytes=$(stat -c %s "$work/src/data.bin")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
# time's fields: elapsed user system maxrss(KiB)
measure() { /usr/bin/time -f "%e %U %S %M" -o "$1" "${@:2}"; }

# Waits until the receiver (pid) has written its ready file; a receiver that
# ended first fails the run instead of leaving it waiting for ever.
wait_ready() {
  while [ ! -e "$2" ]; do
    kill -0 "$1" 2>/dev/null || { echo "transfer: the receiver ended before it was ready" >&2; exit 1; }
    sleep 0.01
  done
}

# TCP segments this namespace sent so far.
out_segs() { awk '/^Tcp:/ {if (h) {print $12; exit} h=1}' /proc/net/snmp; }

# run_ours <file> <block KiB> <tls 0|1> [program]:
#   "seconds cpu rss_kib rx_rss tx_rss segments_per_mib"
run_ours() {
  local file=$1 block=$2 tls=$3 prog=${4:-$tool} port ready=$work/ready
  port=$(free_port)
  rm -f "$ready" "$work/dst/$(basename "$file")"
  measure "$work/rx.t" "$prog" recv "$port" "$work/dst" "$tls" "$pki" "$ready" &
  local rx=$!
  wait_ready "$rx" "$ready"
  local t0 t1 n0 n1
  n0=$(out_segs)
  t0=$(now)
  measure "$work/tx.t" "$prog" send "$port" "$file" "$block" "$tls" "$pki"
  wait "$rx"
  t1=$(now)
  n1=$(out_segs)
  cmp -s "$file" "$work/dst/$(basename "$file")" || { echo "transfer: received file differs" >&2; exit 1; }
  read -r _ ru rs rm_ <"$work/rx.t"
  read -r _ tu ts tm <"$work/tx.t"
  local size
  size=$(stat -c %s "$file")
  python3 -c "print(f'{$t1-$t0:.3f} {$ru+$rs+$tu+$ts:.2f} {max($rm_,$tm)} {$rm_} {$tm} {($n1-$n0)/max($size/1048576,1):.0f}')"
}

# run_ceiling <block KiB> <tls 0|1>: "seconds cpu" of the ceiling program
run_ceiling() {
  local block=$1 tls=$2 port ready=$work/ready
  port=$(free_port)
  rm -f "$ready" "$work/dst/data.bin"
  measure "$work/rx.t" "$tool" ceil-recv "$port" "$work/dst" "$ready" "$tls" "$pki" &
  local rx=$!
  wait_ready "$rx" "$ready"
  local t0 t1
  t0=$(now)
  measure "$work/tx.t" "$tool" ceil-send "$port" "$work/src/data.bin" "$block" "$tls" "$pki"
  wait "$rx"
  t1=$(now)
  cmp -s "$work/src/data.bin" "$work/dst/data.bin" || { echo "transfer: ceiling file differs" >&2; exit 1; }
  read -r _ ru rs _ <"$work/rx.t"
  read -r _ tu ts _ <"$work/tx.t"
  python3 -c "print(f'{$t1-$t0:.3f} {$ru+$rs+$tu+$ts:.2f}')"
}

# run_socat <block bytes> <tls 0|1>: "seconds cpu rss_kib"
run_socat() {
  local block=$1 tls=$2 port listen connect
  port=$(free_port)
  rm -f "$work/dst/socat.bin"
  if [ "$tls" = 1 ]; then
    listen="OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,cert=$pki/server/cert.pem,key=$pki/server/key.pem,cafile=$pki/ca.pem,verify=1"
    connect="OPENSSL:127.0.0.1:$port,cert=$pki/client/cert.pem,key=$pki/client/key.pem,cafile=$pki/ca.pem,commonname=localhost"
  else
    listen="TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr"
    connect="TCP:127.0.0.1:$port"
  fi
  measure "$work/rx.t" socat -u -b "$block" "$listen" "OPEN:$work/dst/socat.bin,creat,trunc" &
  local rx=$!
  # Listening once /proc shows the port in state LISTEN (0A).
  local hex
  hex=$(printf '%04X' "$port")
  while ! grep -q ":$hex 00000000:0000 0A" /proc/net/tcp; do
    kill -0 "$rx" 2>/dev/null || { echo "transfer: socat did not listen" >&2; exit 1; }
    sleep 0.01
  done
  local t0 t1
  t0=$(now)
  measure "$work/tx.t" socat -u -b "$block" "OPEN:$work/src/data.bin" "$connect"
  wait "$rx"
  t1=$(now)
  cmp -s "$work/src/data.bin" "$work/dst/socat.bin" || { echo "transfer: socat file differs" >&2; exit 1; }
  read -r _ ru rs rm_ <"$work/rx.t"
  read -r _ tu ts tm <"$work/tx.t"
  python3 -c "print(f'{$t1-$t0:.3f} {$ru+$rs+$tu+$ts:.2f} {max($rm_,$tm)}')"
}

mbs() { python3 -c "print(f'{$bytes/1e6/$1:8.1f}')"; }
printf 'single-file transfer, %s MiB on /dev/shm over loopback\n' "$mib"
printf '%-22s %8s %8s %8s %10s %7s %9s\n' "run" "block" "MB/s" "cpu s" "rss KiB" "ratio" "segs/MiB"
status=0
for tls in 0 1; do
  kind=$([ "$tls" = 1 ] && echo "TLS" || echo "plain")
  for block in 64 1024 5120; do
    read -r _ _ _ base_rx base_tx _ < <(run_ours "$work/src/empty.bin" "$block" "$tls")
    read -r our_s our_cpu our_rss our_rx our_tx our_segs < <(run_ours "$work/src/data.bin" "$block" "$tls")
    read -r peer_s peer_cpu peer_rss < <(run_socat $((block * 1024)) "$tls")
    ratio=$(python3 -c "print(f'{$peer_s/$our_s:.2f}')")
    printf '%-22s %7sK %s %8s %10s %7s %9s\n' "arkem $kind" "$block" "$(mbs "$our_s")" "$our_cpu" "$our_rss" "$ratio" \
      "$our_segs"
    if [ -n "$base_tool" ]; then
      read -r bef_s bef_cpu bef_rss _ _ bef_segs < <(run_ours "$work/src/data.bin" "$block" "$tls" "$base_tool")
      printf '%-22s %7sK %s %8s %10s %7s %9s\n' "before $kind" "$block" "$(mbs "$bef_s")" "$bef_cpu" "$bef_rss" \
        "$(python3 -c "print(f'{$bef_s/$our_s:.2f}')")" "$bef_segs"
    fi
    printf '%-22s %7sK %s %8s %10s\n' "socat $kind" "$block" "$(mbs "$peer_s")" "$peer_cpu" "$peer_rss"
    if [ "$block" = 64 ]; then
      read -r ceil_s ceil_cpu < <(run_ceiling "$block" "$tls")
      ceil_ratio=$(python3 -c "print(f'{$ceil_s/$our_s:.2f}')")
      printf '%-22s %7sK %s %8s %10s %7s\n' "ceiling $kind" "$block" "$(mbs "$ceil_s")" "$ceil_cpu" "-" "$ceil_ratio"
    fi
    allowed=$((3 * block + 2048))
    for side in receiver:$((our_rx - base_rx)) sender:$((our_tx - base_tx)); do
      growth=${side#*:}
      if [ "$growth" -gt "$allowed" ]; then
        echo "  FAIL: the ${side%%:*}'s peak RSS grew by $growth KiB, more than 3 blocks + 2 MiB ($allowed KiB)"
        status=1
      fi
    done
  done
done
echo "ratio: socat time / arkem time; on the ceiling row: ceiling time / arkem time; on the before row:"
echo "  its time / arkem time"
echo "goals (not asserted): plain >= 0.80 x socat and TLS >= 0.80 x socat OPENSSL at 1024K and 5120K;"
echo "  plain and TLS at 64K >= 0.90 x their ceiling (the same stop-and-wait wire with nothing else)"
exit $status
