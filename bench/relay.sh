#!/usr/bin/env bash
# Throughput and connection rate of our TLS relay pair (client relay, then
# server relay, with the provider stand-in) next to a stunnel4 pair with the
# same certificates, TLS 1.3 and cipher, and next to a direct connection, in
# one run on loopback. iperf3 measures -P1, -P8, -R and --bidir; the
# connection rate is a fresh connection with both handshakes and a 1 KiB
# echo each, eight at once and one at a time; an interactive exchange is
# one connection's round trips of 64 bytes (one write, or two writes of 32)
# read back before the next, p50 and p99 over 1000. Prints Mbit/s, ratios,
# TCP segments sent per MiB carried, CPU seconds and peak RSS.
# Goals (printed, not asserted): -P1, -P8, -R and --bidir each at least
# 1.0x stunnel4 and --bidir never failing; connections per second at least
# 1.5x, eight at once and one at a time; the p99 of both exchanges at most
# stunnel4's; peak RSS at most stunnel4's.
# A client that writes its request, then shuts its write side and reads the
# answer to its end (a tool that sends its input and ends it) is a row of its
# own: how many of 50 answers came back whole, goal all of them.
# As root the run goes into a network namespace of its own (loopback only),
# so the segment counts are of this run alone; then the exchanges (64 B,
# 256 KiB and 1 MiB requests, 1 MiB answers), the half-close row and iperf3
# run again across a veth link at MTU 1500 between two namespaces of the
# run, with goals of their own (bench/relay_veth.sh). VETH=0 leaves that out.
#   bash bench/relay.sh [seconds per iperf3 run, default 5]
#   BASELINE_REV=<git revision> bash bench/relay.sh ...
#       also builds that revision (bench/baseline.sh) and runs its relay
#       pair in the same run: a column "before" and the ratio ours / before.
#   bash bench/relay.sh soak [seconds, default 60]
#       iperf3 --bidir -P4 through our pair for that long: no dropped
#       connection and no error record.
# KEEP=1 keeps the work folder (logs, iperf3 JSON) for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && [ -z "${ARKEM_BENCH_NS:-}" ] && command -v unshare >/dev/null; then
  exec env ARKEM_BENCH_NS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
mode=bench
if [ "${1:-}" = soak ]; then mode=soak; shift; secs=${1:-60}; else secs=${1:-5}; fi
veth=${VETH:-1}
if [ "$veth" = 1 ]; then
  for tool in ip iptables; do command -v "$tool" >/dev/null || veth="0 ($tool is missing)"; done
  [ "$(id -u)" = 0 ] || veth="0 (it needs root)"
fi
for tool in iperf3 stunnel4 openssl; do
  command -v "$tool" >/dev/null || { echo "relay.sh: $tool is missing" >&2; exit 1; }
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target bench_relay tresk1 >/dev/null
bin=build-bench/bench/bench_relay
# The revision to compare with (bench/baseline.sh), before the exit trap.
. bench/baseline.sh
baseline_build bench_relay tresk1
base_bin=${baseline_dir:+$baseline_dir/bench/bench_relay}
. bench/relay_veth.sh

work=$(mktemp -d /tmp/arkem-relay-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  veth_drop
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

bash tests/common/make_test_pki.sh "$work/pki" >/dev/null
pki=$work/pki

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
              shuf -i 20000-60000 -n 1; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# Targets: iperf3, a 1 KiB echo server and an exchange server.
iperf_port=$(free_port); echo_port=$(free_port); xchg_port=$(free_port)
iperf3 -s -p "$iperf_port" >/dev/null 2>&1 & pids+=($!)
"$bin" echo "$echo_port" & pids+=($!)
"$bin" serve "$xchg_port" & pids+=($!)

# Our pair in one process, one pair per target.
start_pair() {  # name target [program] -> sets <name>_in and <name>_pid
  local name=$1 target=$2 prog=${3:-$bin} cport sport
  cport=$(free_port); sport=$(free_port)
  mkdir -p "$work/$name"
  "$prog" pair "$pki" "$work/$name" "$cport" "$sport" "$target" & pids+=($!)
  printf -v "${name}_in" %s "$cport"
  printf -v "${name}_pid" %s "$!"
  wait_port "$cport"
}
start_pair ours_iperf "$iperf_port"

if [ "$mode" = soak ]; then
  echo "Soak: iperf3 --bidir -P4 through our relay pair for ${secs}s"
  rc=0
  iperf3 -c 127.0.0.1 -p "$ours_iperf_in" -t "$secs" -P4 --bidir -J >"$work/soak.json" 2>&1 || rc=$?
  total=$(tr -d ' \n\t' <"$work/soak.json" | grep -o '"sum_received\(_bidir_reverse\)\?":{[^}]*}' |
    grep -o '"bits_per_second":[0-9.e+]*' | cut -d: -f2 | awk '{s+=$1} END {printf "%.0f", s/1e6}' || true)
  iperr=$(tr -d '\n' <"$work/soak.json" | grep -o '"error":[^,}]*' || true)
  errors=$(grep -c '____ERROR____' "$work"/ours_iperf/main.log 2>/dev/null || true)
  echo "iperf3 exit code: $rc${iperr:+ ($iperr)}"
  echo "throughput, both directions: ${total:-0} Mbit/s"
  echo "error records of our relays: ${errors:-0}"
  touch "$work/ours_iperf/quit"
  wait "$ours_iperf_pid" || true
  if [ "$rc" = 0 ] && [ -z "$iperr" ] && [ "${errors:-0}" = 0 ]; then echo "soak: passed"; else echo "soak: FAILED"; exit 1; fi
  exit 0
fi
start_pair ours_echo "$echo_port"
start_pair ours_xchg "$xchg_port"
if [ -n "$base_bin" ]; then
  start_pair before_iperf "$iperf_port" "$base_bin"
  start_pair before_echo "$echo_port" "$base_bin"
  start_pair before_xchg "$xchg_port" "$base_bin"
fi

# The stunnel4 pair: client side presents the client certificate, the
# server side requires and checks it, as our server relay with need_cert.
stunnel_conf() {  # server|client accept-port connect-port -> the configuration
  printf 'foreground = yes\npid =\n[relay]\n'
  if [ "$1" = server ]; then
    printf 'accept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\n' "$2" "$3"
    printf 'cert = %s\nkey = %s\n' "$pki/server/cert.pem" "$pki/server/key.pem"
    printf 'CAfile = %s\nverifyChain = yes\nrequireCert = yes\n' "$pki/ca.pem"
  else
    printf 'client = yes\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\n' "$2" "$3"
    printf 'cert = %s\nkey = %s\n' "$pki/client/cert.pem" "$pki/client/key.pem"
    printf 'CAfile = %s\nverifyChain = yes\ncheckHost = localhost\n' "$pki/ca.pem"
  fi
  printf 'sslVersionMin = TLSv1.3\nciphersuites = TLS_AES_256_GCM_SHA384\n'
}
start_stunnel() {  # name target -> sets <name>_in, <name>_pids
  local name=$1 target=$2 cport sport
  cport=$(free_port); sport=$(free_port)
  mkdir -p "$work/$name"
  stunnel_conf server "$sport" "$target" >"$work/$name/server.conf"
  stunnel_conf client "$cport" "$sport" >"$work/$name/client.conf"
  stunnel4 "$work/$name/server.conf" >"$work/$name/server.log" 2>&1 & pids+=($!)
  local sp=$!
  stunnel4 "$work/$name/client.conf" >"$work/$name/client.log" 2>&1 & pids+=($!)
  printf -v "${name}_in" %s "$cport"
  printf -v "${name}_pids" %s "$sp $!"
  wait_port "$cport"
}
start_stunnel st_iperf "$iperf_port"
start_stunnel st_echo "$echo_port"
start_stunnel st_xchg "$xchg_port"

mbits() {  # port, iperf3 options -> Mbit/s received (both directions summed for --bidir)
  local port=$1; shift
  # The one iperf3 server takes the next test only once it has closed the
  # last one: a client that comes before is told it is busy; it asks again
  # (for at most 10 s) instead of counting as a broken run.
  local out
  for _ in $(seq 100); do
    out=$(iperf3 -c 127.0.0.1 -p "$port" -t "$secs" -J "$@" 2>/dev/null || true)
    grep -q 'server is busy' <<<"$out" || break
    sleep 0.1
  done
  printf '%s\n' "$out" | tee -a "$work/iperf.json" |
    tr -d ' \n\t' | grep -o '"sum_received\(_bidir_reverse\)\?":{[^}]*}' |
    grep -o '"bits_per_second":[0-9.e+]*' | cut -d: -f2 |
    awk '{s+=$1} END {printf "%.0f", s/1e6}' || true
  # (no number at all, e.g. iperf3 reported only an error: the awk above
  # prints 0, which the table shows as "failed"; grep's no-match must not end
  # the script under pipefail)
}
cpu_rss() {  # pids -> "cpu_s rss_mib"
  local cpu=0 rss=0 p t
  local hz; hz=$(getconf CLK_TCK)
  for p in "$@"; do
    t=$(awk '{print $14+$15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    cpu=$((cpu + t))
    rss=$((rss + $(awk '/VmHWM/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  awk -v c="$cpu" -v h="$hz" -v r="$rss" 'BEGIN {printf "%.1f %.1f\n", c/h, r/1024}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a > 0 && b > 0) printf "%.2f", a/b; else print "-"}'; }

# TCP segments this namespace sent so far (every hop and every ACK).
out_segs() { awk '/^Tcp:/ {if (h) {print $12; exit} h=1}' /proc/net/snmp; }
# Segments per MiB carried by one measured run: Mbit/s over the run's seconds.
per_mib() { awk -v n="$1" -v m="$2" -v t="$secs" 'BEGIN {if (m > 0) printf "%.0f", n / (m * t * 1e6 / 8 / 1048576); else print "-"}'; }
has_base() { [ -n "$base_bin" ]; }
row() {  # label direct ours before stunnel4 -> one line, with the ratios
  if has_base; then
    printf '%-14s %10s %10s %10s %10s %8s %8s\n' "$1" "$2" "$3" "$4" "$5" "$(ratio "$3" "$5")" "$(ratio "$3" "$4")"
  else
    printf '%-14s %10s %10s %10s %8s\n' "$1" "$2" "$3" "$5" "$(ratio "$3" "$5")"
  fi
}
head_row() {
  if has_base; then
    printf '%-14s %10s %10s %10s %10s %8s %8s\n' "$1" direct ours before stunnel4 ours/st ours/bef
  else
    printf '%-14s %10s %10s %10s %8s\n' "$1" direct ours stunnel4 ratio
  fi
}

echo "TLS relay pair on loopback, ${secs}s per run (Mbit/s; ratio = ours / stunnel4)"
head_row run
goals=()
goal() {  # text, met (1/0)
  if [ "$2" = 1 ]; then goals+=("met      $1"); else goals+=("NOT MET  $1"); fi
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN {print (a != "-" && a >= b) ? 1 : 0}'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN {print (a != "-" && b != "-" && a <= b) ? 1 : 0}'; }
segs=()
for opts in "-P1" "-P8" "-P1 -R" "-P1 --bidir"; do
  # shellcheck disable=SC2086
  d=$(mbits "$iperf_port" $opts)
  n0=$(out_segs)
  # shellcheck disable=SC2086
  o=$(mbits "$ours_iperf_in" $opts)
  n1=$(out_segs)
  b=- nb=-
  if has_base; then
    # shellcheck disable=SC2086
    b=$(mbits "$before_iperf_in" $opts)
    nb=$(( $(out_segs) - n1 ))
  fi
  # shellcheck disable=SC2086
  s=$(mbits "$st_iperf_in" $opts)
  r=$(ratio "$o" "$s")
  segs+=("$(printf '%-14s %10s %10s' "$opts" "$(per_mib $((n1 - n0)) "$o")" "$(per_mib "$nb" "$b")")")
  # 0 Mbit/s: the run broke off (iperf3 reported an error).
  [ "$o" = 0 ] && o=failed
  [ "$s" = 0 ] && s=failed
  [ "$b" = 0 ] && b=failed
  row "$opts" "$d" "$o" "$b" "$s"
  goal "$opts >= 1.0x stunnel4 ($r)" "$(at_least "$r" 1.0)"
  [ "$opts" = "-P1 --bidir" ] && goal "--bidir never fails (ours: $o)" "$([ "$o" != failed ] && echo 1 || echo 0)"
done
echo
echo "TCP segments sent per MiB carried (all hops and ACKs of the namespace during the run)"
printf '%-14s %10s %10s\n' run ours before
for l in "${segs[@]}"; do echo "$l"; done

conn_rate() {  # parallel -> a row of connections per second; sets co cs
  local par=$1 cd co_f cb="-" cb_f="-" cs_f
  read -r cd _ < <("$bin" conn "$echo_port" "$secs" "$par")
  read -r co co_f < <("$bin" conn "$ours_echo_in" "$secs" "$par")
  if has_base; then read -r cb cb_f < <("$bin" conn "$before_echo_in" "$secs" "$par"); fi
  read -r cs cs_f < <("$bin" conn "$st_echo_in" "$secs" "$par")
  row conn/s "$cd" "$co" "$cb" "$cs"
  echo "failed connections: ours $co_f, before $cb_f, stunnel4 $cs_f"
}
echo
echo "Connections per second (handshakes + 1 KiB echo, 8 in parallel, ${secs}s)"
head_row ""
conn_rate 8
goal "connections per second, 8 at once, >= 1.5x stunnel4 ($(ratio "$co" "$cs"))" "$(at_least "$(ratio "$co" "$cs")" 1.5)"
echo
echo "Connections per second, one at a time (handshakes + 1 KiB echo, ${secs}s)"
head_row ""
conn_rate 1
goal "connections per second, one at a time, >= 1.5x stunnel4 ($(ratio "$co" "$cs"))" "$(at_least "$(ratio "$co" "$cs")" 1.5)"

echo
echo "Round trip of an interactive exchange, one connection, 1000 exchanges of 64 bytes (ms, p50 / p99)"
for writes in 1 2; do
  read -r d50 d99 < <("$bin" rtt "$echo_port" 1000 "$writes")
  read -r o50 o99 < <("$bin" rtt "$ours_echo_in" 1000 "$writes")
  b50=- b99=-
  if has_base; then read -r b50 b99 < <("$bin" rtt "$before_echo_in" 1000 "$writes"); fi
  read -r s50 s99 < <("$bin" rtt "$st_echo_in" 1000 "$writes")
  label="$writes write(s)"
  head_row "$label"
  row "  p50" "$d50" "$o50" "$b50" "$s50"
  row "  p99" "$d99" "$o99" "$b99" "$s99"
  goal "p99 of $label <= stunnel4's ($o99 ms vs $s99 ms)" "$(at_most "$o99" "$s99")"
done

echo
echo "A request of 64 bytes, then the end of the client's input (its write side shut), and the 1 MiB"
echo "answer read to its end; a connection each, 50 (answers that came back whole; p99 in ms)"
half_close() {  # port -> "answers p99"
  local p50 p99 max slow n
  read -r p50 p99 max slow n < <("$bin" xchg "$1" 50 64 1048576 half || true)
  echo "${n:-0} ${p99:--}"
}
read -r dn d99 < <(half_close "$xchg_port")
read -r on o99 < <(half_close "$ours_xchg_in")
bn=- b99=-
if has_base; then read -r bn b99 < <(half_close "$before_xchg_in"); fi
read -r sn s99 < <(half_close "$st_xchg_in")
head_row half-close
row "  answers" "$dn" "$on" "$bn" "$sn"
row "  p99" "$d99" "$o99" "$b99" "$s99"
goal "every answer after a half-close comes back through ours ($on/50)" "$([ "$on" = 50 ] && echo 1 || echo 0)"

echo
echo "CPU seconds and peak RSS (MiB) over the whole run, per relay pair"
# shellcheck disable=SC2086
read -r oc orss < <(cpu_rss "$ours_iperf_pid" "$ours_echo_pid")
# shellcheck disable=SC2086
read -r sc srss < <(cpu_rss $st_iperf_pids $st_echo_pids)
printf 'ours:     cpu %6s s  rss %6s MiB\n' "$oc" "$orss"
printf 'stunnel4: cpu %6s s  rss %6s MiB\n' "$sc" "$srss"

goal "peak RSS <= stunnel4's ($orss MiB vs $srss MiB)" "$(awk -v a="$orss" -v b="$srss" 'BEGIN {print (a <= b) ? 1 : 0}')"

errors=$(cat "$work"/ours_*/main.log 2>/dev/null | grep -c '____ERROR____' || true)
echo "error records of our relays: $errors"

if [ "$veth" = 1 ]; then
  veth_run
  errors=$(cat "$work"/veth-ours-*/main.log 2>/dev/null | grep -c '____ERROR____' || true)
  echo "error records of our relays across the veth link: $errors"
else
  echo
  echo "The runs across a veth link are left out: VETH=$veth"
fi
echo
echo "Goals (not asserted):"
for g in "${goals[@]}"; do echo "  $g"; done
touch "$work/ours_iperf/quit" "$work/ours_echo/quit" "$work/ours_xchg/quit"
wait "$ours_iperf_pid" "$ours_echo_pid" "$ours_xchg_pid" || true
if has_base; then
  touch "$work/before_iperf/quit" "$work/before_echo/quit" "$work/before_xchg/quit"
  wait "$before_iperf_pid" "$before_echo_pid" "$before_xchg_pid" || true
fi
