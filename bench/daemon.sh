#!/usr/bin/env bash
# One file from an arkemd sender to an arkemd receiver on loopback (two real
# services, 5 MiB blocks), plain and over TLS, beside socat plain and socat
# OPENSSL with the same certificates in the same run: MB/s, CPU seconds of
# both sides and the peak RSS of each, and the ratios to socat.
#
#   bash bench/daemon.sh [MiB] [block KiB]      (default 1024 MiB, 5120 KiB)
#
# The sender's service waits for a trigger file; its action list stamps the
# start, sends the file and removes the trigger; the receiver's action stamps
# the end. The services stay up, so their CPU time and peak RSS are read from
# /proc after the transfer. Files live on /dev/shm when it has room.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
block_kib=${2:-5120}
for tool in socat openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/packages.txt)" >&2; exit 1; }
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target arkemd-standin tresk1 >/dev/null
prog="$PWD/build-bench/service/arkemd-standin"

base=/tmp
need_kib=$(( mib * 1024 * 2 + 65536 ))
if [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}')" -gt "$need_kib" ] 2>/dev/null; then base=/dev/shm; fi
work=$(mktemp -d "$base/arkemd-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

bash tests/common/make_test_pki.sh "$work/pki" >/dev/null
pki="$work/pki"
mkdir -p "$work/data" "$work/in"
head -c $(( mib * 1024 * 1024 )) /dev/urandom >"$work/data/big.bin"
bytes=$(stat -c %s "$work/data/big.bin")
tick=$(getconf CLK_TCK)

source scripts/arkemd_profile.sh
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# ours TLS(0|1) -> "MB/s cpu_s rss_snd rss_rcv"
ours() {
  local tls=$1 port; port=$(arkemd_free_port)
  local id_r="benchrcv$$" id_s="benchsnd$$" run="$work/run$tls"
  rm -rf "$run" "$work/in"/*; mkdir -p "$run"
  arkemd_profile "$run/rcv" "$id_r" "$pki/server" 0 "" "1 $port $work/in $tls" \
    "$(arkemd_action CONSOLE end "date +%s.%N &gt; $run/end")"
  arkemd_profile "$run/snd" "$id_s" "$pki/client" 0 "1 $run go" "" \
    "$(arkemd_action CONSOLE start "date +%s.%N &gt; $run/start")" \
    "$(arkemd_action SENDFILE send "" "$(arkemd_send_attrs 127.0.0.1 "$port" "$work/data" big.bin "$block_kib" "$tls")")" \
    "$(arkemd_action CONSOLE done "rm -f $run/go")"
  local sig_r="$run/rcv/.korvenia/arkemd/signal/$id_r" sig_s="$run/snd/.korvenia/arkemd/signal/$id_s"
  HOME="$run/rcv" "$prog" "$id_r"
  arkemd_wait 20 test -s "$sig_r/arkemd.pid"; local pr; pr=$(cat "$sig_r/arkemd.pid"); pids+=("$pr")
  arkemd_wait 20 arkemd_listening "$port"
  HOME="$run/snd" "$prog" "$id_s"
  arkemd_wait 20 test -s "$sig_s/arkemd.pid"; local ps; ps=$(cat "$sig_s/arkemd.pid"); pids+=("$ps")
  local c0=$(( $(cpu_ticks "$pr") + $(cpu_ticks "$ps") ))
  touch "$run/go"
  arkemd_wait 600 test -s "$run/end" || { echo "bench: transfer did not end" >&2; tail -n 30 "$run"/*/log/arkemd.log >&2; exit 1; }
  local c1=$(( $(cpu_ticks "$pr") + $(cpu_ticks "$ps") ))
  cmp -s "$work/data/big.bin" "$work/in/big.bin" || { echo "bench: received file differs" >&2; exit 1; }
  local secs; secs=$(awk -v a="$(cat "$run/start")" -v b="$(cat "$run/end")" 'BEGIN {print b - a}')
  local out; out=$(awk -v n="$bytes" -v s="$secs" -v c=$(( c1 - c0 )) -v t="$tick" \
    'BEGIN {printf "%.1f %.2f", n / s / 1e6, c / t}')
  echo "$out $(peak_kib "$ps") $(peak_kib "$pr")"
  printf STOP >"$sig_r/arkemd.in"; printf STOP >"$sig_s/arkemd.in"
  arkemd_wait 30 test ! -e "$sig_r/arkemd.pid"; arkemd_wait 30 test ! -e "$sig_s/arkemd.pid"
}

# socat TLS(0|1) -> "MB/s cpu_s rss_snd rss_rcv"
socat_run() {
  local tls=$1 port; port=$(arkemd_free_port)
  local listen="TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" connect="TCP:127.0.0.1:$port"
  if [ "$tls" = 1 ]; then
    listen="OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,cert=$pki/server/cert.pem,key=$pki/server/key.pem,cafile=$pki/ca.pem,verify=1"
    connect="OPENSSL:127.0.0.1:$port,cert=$pki/client/cert.pem,key=$pki/client/key.pem,cafile=$pki/ca.pem,verify=1,commonname=localhost"
  fi
  rm -f "$work/in/socat.bin"
  /usr/bin/time -f "%U %S %M" -o "$work/time_rcv" socat -u "$listen" "OPEN:$work/in/socat.bin,creat,trunc" &
  local rp=$!
  arkemd_wait 20 arkemd_listening "$port"
  local t0; t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S %M" -o "$work/time_snd" socat -u "OPEN:$work/data/big.bin" "$connect"
  wait "$rp"
  local t1; t1=$(date +%s.%N)
  cmp -s "$work/data/big.bin" "$work/in/socat.bin" || { echo "bench: socat's copy differs" >&2; exit 1; }
  read -r su ss sm <"$work/time_snd"; read -r ru rs rm_ <"$work/time_rcv"
  awk -v n="$bytes" -v a="$t0" -v b="$t1" -v c="$su $ss $ru $rs" -v sm="$sm" -v rm="$rm_" \
    'BEGIN {split(c, x, " "); printf "%.1f %.2f %d %d\n", n / (b - a) / 1e6, x[1] + x[2] + x[3] + x[4], sm, rm}'
}

echo "arkemd snd -> rcv, $mib MiB in $block_kib KiB blocks, loopback, files on $base"
printf '%-22s %10s %8s %14s %14s\n' "" "MB/s" "CPU s" "snd RSS KiB" "rcv RSS KiB"
read -r o_mb o_cpu o_sr o_rr <<<"$(ours 0)"
read -r s_mb s_cpu s_sr s_rr <<<"$(socat_run 0)"
read -r ot_mb ot_cpu ot_sr ot_rr <<<"$(ours 1)"
read -r st_mb st_cpu st_sr st_rr <<<"$(socat_run 1)"
printf '%-22s %10s %8s %14s %14s\n' "arkemd plain" "$o_mb" "$o_cpu" "$o_sr" "$o_rr"
printf '%-22s %10s %8s %14s %14s\n' "socat plain" "$s_mb" "$s_cpu" "$s_sr" "$s_rr"
printf '%-22s %10s %8s %14s %14s\n' "arkemd TLS" "$ot_mb" "$ot_cpu" "$ot_sr" "$ot_rr"
printf '%-22s %10s %8s %14s %14s\n' "socat OPENSSL" "$st_mb" "$st_cpu" "$st_sr" "$st_rr"
awk -v a="$o_mb" -v b="$s_mb" -v c="$ot_mb" -v d="$st_mb" \
  'BEGIN {printf "throughput ratio arkemd/socat: plain %.2fx, TLS %.2fx\n", a / b, c / d}'
