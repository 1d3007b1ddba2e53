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
# Then a queue of small files (30 of them, or REFUSE_FILES, never more
# than the small files asked for) while the server refuses every pair for a
# while (30 s, or REFUSE_SECONDS; its incoming folder is gone) and then
# takes them again: the time until the last receipt is back, against the
# same queue taken at once. A refused file is offered at the next 8 passes
# and then waits, the pauses doubling from the pass interval (1 s here) up
# to 5 minutes: the defaults refuse each file more than 8 times, and past
# the refusals the queue waits out at most the pause then in force and a
# pass.
# Then many small files (1000 of 4 KiB unless told otherwise) queued at once,
# each with its receipt back: files a second through the gateway, with the
# CPU seconds of each service, beside the tools doing the same steps for each
# file (one process per step and file, as a script would; the tools send no
# receipt back), with the time of each step; and what dominates the
# services' time on the small files: a separate profiled run of the current
# build (perf, sampled stacks, by the innermost function of the service and
# what its time went on; strace -c where perf is missing), apart from the
# figures.
# With BASELINE_REV=<git revision> (see bench/baseline.sh) the services of
# that revision run too, as the rows "before", with the ratios of the
# current build to it. As root each gateway run has a network namespace of
# its own, and the TCP segments its services sent per MiB of the big file
# are printed (TcpOutSegs of /proc/net/snmp).
# Goals (printed, not asserted): against the baseline, no more time for the
# big file or the small ones and no more segments per MiB.
#   bash bench/file_gateway.sh [MiB] [files] [KiB per file]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}
nfiles=${2:-1000}
file_kib=${3:-4}
for tool in socat openssl rhash /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/packages.txt)" >&2; exit 1; }
done
source bench/baseline.sh
baseline_build arkemd-standin tresk1
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j3 --target arkemd-standin tresk1 bench_file_gateway bench_copy >/dev/null
base=/tmp
need_kib=$(( mib * 1024 * 6 + nfiles * file_kib * 8 + 65536 ))
if [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}')" -gt "$need_kib" ] 2>/dev/null; then base=/dev/shm; fi
work=$(mktemp -d "$base/arkemd-fg-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bash tests/common/make_test_pki.sh "$work/pki" >/dev/null
pki=$work/pki
head -c $(( mib * 1024 * 1024 )) /dev/urandom >"$work/data.bin"
mkdir "$work/many"
for ((i = 1; i <= nfiles; i++)); do
  head -c $(( file_kib * 1024 )) /dev/urandom >"$work/many/f$(printf %05d "$i").bin"
done

# One copy: ours, then cp, each onto a fresh target on the same file system.
read -r copy_ours copy_rss <<<"$(build-bench/bench/bench_copy "$work/data.bin" "$work/copy.ours")"
cmp -s "$work/data.bin" "$work/copy.ours" || { echo "bench: CopyLongFile's copy differs" >&2; exit 1; }
c0=$(date +%s.%N)
cp "$work/data.bin" "$work/copy.cp"
c1=$(date +%s.%N)
copy_cp=$(awk -v a="$c0" -v b="$c1" 'BEGIN {printf "%.3f", b - a}')
rm -f "$work/copy.ours" "$work/copy.cp"

# gateway PROGRAM DATA [archives] -> "seconds rss_cli rss_srv cpu_cli cpu_srv segments"
# As root in a network namespace of its own, where the segments are the
# services' alone; otherwise the segments are "-".
gateway() {
  local prog=$1 data=$2 run out
  shift 2
  run=$(mktemp -d "$work/run.XXXXXX")
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    out=$(unshare -n sh -c 'ip link set lo up && exec "$@"' sh build-bench/bench/bench_file_gateway \
      "$run" "$pki" "$prog" "$data" "$@")
  else
    out=$(build-bench/bench/bench_file_gateway "$run" "$pki" "$prog" "$data" "$@" | awk '{$6 = "-"; print}')
  fi
  rm -rf "$run"
  echo "$out"
}
segs_per_mib() { awk -v s="$1" -v m="$2" 'BEGIN {if (s == "-") print "-"; else printf "%.0f", s / m}'; }
after="$PWD/build-bench/service/arkemd-standin"
before=""
[ -z "$baseline_dir" ] || before="$baseline_dir/service/arkemd-standin"

read -r ours rss_cli rss_srv _ _ segs <<<"$(gateway "$after" "$work/data.bin")"
read -r ours_arch rss_cli_arch rss_srv_arch _ _ segs_arch <<<"$(gateway "$after" "$work/data.bin" archives)"
if [ -n "$before" ]; then
  read -r b_ours b_rss_cli b_rss_srv _ _ b_segs <<<"$(gateway "$before" "$work/data.bin")"
  read -r b_ours_arch b_rss_cli_arch b_rss_srv_arch _ _ b_segs_arch <<<"$(gateway "$before" "$work/data.bin" archives)"
fi

# The tools: each step timed, the sender's steps and the receiver's apart.
# Every transfer uses one port, the listener taking it again each time.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
mkdir -p "$work/tools"
t="$work/tools"
rss() { awk '{print $NF}' "$1"; }
send() {  # send FILE TARGET [NAME: peak RSS of each side into $t/{snd,rcv}.NAME]
  local rcv=() snd=()
  [ -z "${3:-}" ] || { rcv=(/usr/bin/time -f "%M" -o "$t/rcv.$3"); snd=(/usr/bin/time -f "%M" -o "$t/snd.$3"); }
  "${rcv[@]}" socat -u \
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
  "${snd[@]}" socat -u "OPEN:$1" \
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
rm -f "$t/got.bin" "$t/got.p7d"

# ---- a queue the server refuses for a while ------------------------------------
refuse_s=${REFUSE_SECONDS:-30}
mkdir "$work/refused"
refused_files=("$work"/many/*)
nrefused=${REFUSE_FILES:-30}
nrefused=$(( ${#refused_files[@]} < nrefused ? ${#refused_files[@]} : nrefused ))
ln -t "$work/refused" "${refused_files[@]:0:nrefused}"
read -r taken _ <<<"$(gateway "$after" "$work/refused")"
read -r refused _ _ _ _ _ waited <<<"$(gateway "$after" "$work/refused" "refuse=$refuse_s")"

# ---- many small files ----------------------------------------------------------
read -r many many_cpu_cli many_cpu_srv <<<"$(gateway "$after" "$work/many" | awk '{print $1, $4, $5}')"
[ -z "$before" ] ||
  read -r b_many b_many_cpu_cli b_many_cpu_srv <<<"$(gateway "$before" "$work/many" | awk '{print $1, $4, $5}')"

# The tools, file by file: each step's time summed (microseconds).
now_us() { echo "${EPOCHREALTIME/./}"; }
mkdir "$t/many"
us_sign=0 us_send=0 us_verify=0 us_hash=0
m0=$(now_us)
for f in "$work"/many/*; do
  n=${f##*/}
  a=$(now_us)
  openssl cms -sign -binary -in "$f" -signer "$pki/client/cert.pem" -inkey "$pki/client/key.pem" -outform DER \
    -out "$t/many/$n.p7d"
  b=$(now_us)
  send "$t/many/$n.p7d" "$t/many/got.$n.p7d"
  send "$f" "$t/many/got.$n"
  c=$(now_us)
  openssl cms -verify -binary -inform DER -in "$t/many/got.$n.p7d" -content "$t/many/got.$n" -CAfile "$pki/ca.pem" \
    -purpose any -out /dev/null 2>/dev/null
  d=$(now_us)
  rhash --gost12-256 --simple "$t/many/got.$n" >/dev/null
  e=$(now_us)
  cmp -s "$f" "$t/many/got.$n" || { echo "bench: socat's copy of $n differs" >&2; exit 1; }
  us_sign=$(( us_sign + b - a )) us_send=$(( us_send + c - b )) us_verify=$(( us_verify + d - c ))
  us_hash=$(( us_hash + e - d ))
done
m1=$(now_us)
tools_many=$(awk -v us=$(( m1 - m0 )) 'BEGIN {printf "%.2f", us / 1e6}')

# The profile of the small files, a run apart from the figures above.
# At most 300 of the files: the stacks take room.
profile_many() {
  local files=("$work"/many/*)
  local count=$(( ${#files[@]} < 300 ? ${#files[@]} : 300 ))
  mkdir "$work/profiled"
  ln -t "$work/profiled" "${files[@]:0:count}"
  if command -v perf >/dev/null; then
    BENCH_FG_ATTACH="exec perf record -q -F 499 --call-graph dwarf,8192 -o '$work/perf.data' -p \$CLI_PID,\$SRV_PID" \
      gateway "$after" "$work/profiled" >/dev/null
    echo "profile of $count of the small files: perf of both services, the share of the samples by the innermost"
    echo "function of the service on the stack (in brackets what that function's time went on):"
    perf script -i "$work/perf.data" -F ip,sym,dso 2>/dev/null | awk -v top=12 -f bench/perf_by_function.awk
  elif command -v strace >/dev/null; then
    BENCH_FG_ATTACH="exec strace -c -f -o '$work/strace.txt' -p \$CLI_PID -p \$SRV_PID" \
      gateway "$after" "$work/profiled" >/dev/null
    echo "profile of $count of the small files: strace -c -f of both services (perf is missing):"
    head -n 20 "$work/strace.txt"
  else
    echo "neither perf nor strace is installed: no profile"
  fi
}

echo "copy of $mib MiB on $base"
printf '%-34s %10s %16s\n' "" "seconds" "RSS growth KiB"
printf '%-34s %10s %16s\n' "CopyLongFile" "$copy_ours" "$copy_rss"
printf '%-34s %10s %16s\n' "cp" "$copy_cp" "-"
awk -v a="$copy_ours" -v b="$copy_cp" 'BEGIN {if (b > 0) printf "time ratio CopyLongFile/cp: %.2fx\n", a / b}'
echo
echo "file gateway, $mib MiB client -> server with its receipt back, loopback, files on $base"
printf '%-38s %10s %16s %16s %12s\n' "" "seconds" "sender RSS KiB" "receiver RSS KiB" "segs/MiB"
fg_row() { printf '%-38s %10s %16s %16s %12s\n' "$1" "$2" "$3" "$4" "$(segs_per_mib "$5" "$mib")"; }
fg_row "arkemd file client / file server" "$ours" "$rss_cli" "$rss_srv" "$segs"
fg_row "the same with archives at both ends" "$ours_arch" "$rss_cli_arch" "$rss_srv_arch" "$segs_arch"
if [ -n "$before" ]; then
  fg_row "arkemd $baseline_rev (before)" "$b_ours" "$b_rss_cli" "$b_rss_srv" "$b_segs"
  fg_row "arkemd $baseline_rev with archives" "$b_ours_arch" "$b_rss_cli_arch" "$b_rss_srv_arch" "$b_segs_arch"
fi
printf '%-38s %10s %16s %16s %12s\n' "cms sign, socat, cms verify, rhash" "$tools" "$tools_snd" "$tools_rcv" "-"
awk -v a="$ours" -v b="$tools" 'BEGIN {printf "time ratio arkemd/tools: %.2fx\n", a / b}'
awk -v a="$ours_arch" -v b="$tools" 'BEGIN {printf "time ratio arkemd with archives/tools: %.2fx\n", a / b}'
if [ -n "$before" ]; then
  awk -v rev="$baseline_rev" -v a="$ours" -v b="$b_ours" -v c="$ours_arch" -v d="$b_ours_arch" \
    'BEGIN {printf "after/before (%s) time: %.2fx, with archives %.2fx (goal <= 1.0x)\n", rev, a / b, c / d}'
  awk -v rev="$baseline_rev" -v a="$segs" -v b="$b_segs" -v c="$segs_arch" -v d="$b_segs_arch" 'BEGIN {
    if (a != "-" && b > 0 && d > 0)
      printf "after/before (%s) segments per MiB: %.2fx, with archives %.2fx (goal <= 1.0x)\n", rev, a / b, c / d }'
fi
echo
echo "file gateway, $nrefused files of $file_kib KiB queued at once, each with its receipt back, loopback, files on $base"
printf '%-52s %10s\n' "" "seconds to the last receipt"
printf '%-52s %10s\n' "the server takes every pair" "$taken"
printf '%-52s %10s\n' "the server refuses every pair for $refuse_s s, then takes them" "$refused"
awk -v a="$refused" -v b="$taken" -v r="$refuse_s" \
  'BEGIN {printf "past the refusals: %.2f s more than the queue taken at once (what was left of the pauses)\n", a - r - b}'
echo "files that waited between offers (refused 8 times): $waited of $nrefused"
echo
echo "file gateway, $nfiles files of $file_kib KiB queued at once, each with its receipt back, loopback, files on $base"
printf '%-38s %10s %10s %14s %14s\n' "" "seconds" "files/s" "client CPU s" "server CPU s"
many_row() { printf '%-38s %10s %10s %14s %14s\n' "$1" "$2" "$(awk -v n="$nfiles" -v s="$2" 'BEGIN {printf "%.1f", n / s}')" "$3" "$4"; }
many_row "arkemd file client / file server" "$many" "$many_cpu_cli" "$many_cpu_srv"
[ -z "$before" ] || many_row "arkemd $baseline_rev (before)" "$b_many" "$b_many_cpu_cli" "$b_many_cpu_srv"
many_row "cms sign, socat x2, cms verify, rhash" "$tools_many" "-" "-"
awk -v a="$us_sign" -v b="$us_send" -v c="$us_verify" -v d="$us_hash" \
  'BEGIN {printf "tools by step, seconds: cms sign %.2f, socat of signature and file %.2f, cms verify %.2f, rhash %.2f\n",
          a / 1e6, b / 1e6, c / 1e6, d / 1e6}'
awk -v a="$many" -v b="$tools_many" 'BEGIN {printf "files/s ratio arkemd/tools: %.2fx\n", b / a}'
awk -v s="$many" -v c="$many_cpu_cli" -v d="$many_cpu_srv" \
  'BEGIN {printf "CPU of both services per second of the run: %.2f\n", (c + d) / s}'
[ -z "$before" ] || awk -v rev="$baseline_rev" -v a="$many" -v b="$b_many" \
  'BEGIN {printf "after/before (%s) files/s: %.2fx (goal >= 1.0x)\n", rev, b / a}'
echo
profile_many
