#!/usr/bin/env bash
# One file (1 GiB unless told otherwise) from a file client to a file server,
# two arkemd services on loopback: signed, sent, verified, delivered, and its
# receipt back at the client. Beside it, in the same run on the same file, the
# same work done by tools: openssl cms -sign, a socat OPENSSL transfer of the
# file and of its signature, openssl cms -verify and rhash --gost12-256 on the
# received file. Prints both times, their ratio and the peak RSS of each side
# (for the tools the largest of their steps). The gateway runs twice: without
# archive copies, and with them on at both ends (the client keeps what it
# sent, the server what it received), as it is usually set up. First, one
# copy of the file by CopyLongFile (archive copies, deliveries and COPYFILE
# copy this way) against cp, with the copy's growth of RSS.
#   bash bench/file_gateway.sh [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
for tool in socat openssl rhash /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/packages.txt)" >&2; exit 1; }
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j3 --target arkemd-standin tresk1 bench_file_gateway bench_copy >/dev/null
base=/tmp
need_kib=$(( mib * 1024 * 6 + 65536 ))
if [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}')" -gt "$need_kib" ] 2>/dev/null; then base=/dev/shm; fi
work=$(mktemp -d "$base/arkemd-fg-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash tests/common/make_test_pki.sh "$work/pki" >/dev/null
pki=$work/pki
head -c $(( mib * 1024 * 1024 )) /dev/urandom >"$work/data.bin"

# One copy: ours, then cp, each onto a fresh target on the same file system.
read -r copy_ours copy_rss <<<"$(build-bench/bench/bench_copy "$work/data.bin" "$work/copy.ours")"
cmp -s "$work/data.bin" "$work/copy.ours" || { echo "bench: CopyLongFile's copy differs" >&2; exit 1; }
c0=$(date +%s.%N)
cp "$work/data.bin" "$work/copy.cp"
c1=$(date +%s.%N)
copy_cp=$(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.3f", b - a}')
rm -f "$work/copy.ours" "$work/copy.cp"

mkdir -p "$work/plain" "$work/arch"
read -r ours rss_cli rss_srv <<<"$(build-bench/bench/bench_file_gateway "$work/plain" "$pki" \
  "$PWD/build-bench/service/arkemd-standin" "$work/data.bin")"
rm -rf "$work/plain"
read -r ours_arch rss_cli_arch rss_srv_arch <<<"$(build-bench/bench/bench_file_gateway "$work/arch" "$pki" \
  "$PWD/build-bench/service/arkemd-standin" "$work/data.bin" archives)"
rm -rf "$work/arch"

# The tools: each step timed, the sender's steps and the receiver's apart.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$work/tools"
t="$work/tools"
rss() { awk '{print $NF}' "$1"; }
send() {  # send FILE TARGET
  local port; port=$(free_port)
  /usr/bin/time -f "%M" -o "$t/rcv.$3" socat -u \
    "OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,cert=$pki/server/cert.pem,key=$pki/server/key.pem,cafile=$pki/ca.pem,verify=1" \
    "OPEN:$2,creat,trunc" &
  local rp=$!
  local up=0
  for _ in $(seq 3000); do
    grep -qiE ":$(printf '%04X' "$port") [0-9A-F:]+ 0A" /proc/net/tcp && { up=1; break; }
    kill -0 "$rp" 2>/dev/null || break
    sleep 0.01
  done
  [ "$up" = 1 ] || { echo "bench: socat did not listen on $port" >&2; exit 1; }
  /usr/bin/time -f "%M" -o "$t/snd.$3" socat -u "OPEN:$1" \
    "OPENSSL:127.0.0.1:$port,cert=$pki/client/cert.pem,key=$pki/client/key.pem,cafile=$pki/ca.pem,verify=1,commonname=localhost"
  wait "$rp"
}
t0=$(date +%s.%N)
/usr/bin/time -f "%M" -o "$t/sign" openssl cms -sign -binary -in "$work/data.bin" -signer "$pki/client/cert.pem" \
  -inkey "$pki/client/key.pem" -outform DER -out "$t/data.bin.p7d"
send "$t/data.bin.p7d" "$t/got.p7d" sig
send "$work/data.bin" "$t/got.bin" data
/usr/bin/time -f "%M" -o "$t/verify" openssl cms -verify -binary -inform DER -in "$t/got.p7d" -content "$t/got.bin" \
  -CAfile "$pki/ca.pem" -purpose any -out /dev/null 2>/dev/null
/usr/bin/time -f "%M" -o "$t/hash" rhash --gost12-256 --simple "$t/got.bin" >/dev/null
t1=$(date +%s.%N)
cmp -s "$work/data.bin" "$t/got.bin" || { echo "bench: socat's copy differs" >&2; exit 1; }
tools=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
tools_snd=$(printf '%s\n' "$(rss "$t/sign")" "$(rss "$t/snd.sig")" "$(rss "$t/snd.data")" | sort -n | tail -1)
tools_rcv=$(printf '%s\n' "$(rss "$t/rcv.sig")" "$(rss "$t/rcv.data")" "$(rss "$t/verify")" "$(rss "$t/hash")" | sort -n | tail -1)

echo "copy of $mib MiB on $base"
printf '%-34s %10s %16s\n' "" "seconds" "RSS growth KiB"
printf '%-34s %10s %16s\n' "CopyLongFile" "$copy_ours" "$copy_rss"
printf '%-34s %10s %16s\n' "cp" "$copy_cp" "-"
awk -v a="$copy_ours" -v b="$copy_cp" 'BEGIN {if (b > 0) printf "time ratio CopyLongFile/cp: %.2fx\n", a / b}'
echo
echo "file gateway, $mib MiB client -> server with its receipt back, loopback, files on $base"
printf '%-34s %10s %16s %16s\n' "" "seconds" "sender RSS KiB" "receiver RSS KiB"
printf '%-34s %10s %16s %16s\n' "arkemd file client / file server" "$ours" "$rss_cli" "$rss_srv"
printf '%-34s %10s %16s %16s\n' "the same with archives at both ends" "$ours_arch" "$rss_cli_arch" "$rss_srv_arch"
printf '%-34s %10s %16s %16s\n' "cms sign, socat, cms verify, rhash" "$tools" "$tools_snd" "$tools_rcv"
awk -v a="$ours" -v b="$tools" 'BEGIN {printf "time ratio arkemd/tools: %.2fx\n", a / b}'
awk -v a="$ours_arch" -v b="$tools" 'BEGIN {printf "time ratio arkemd with archives/tools: %.2fx\n", a / b}'
