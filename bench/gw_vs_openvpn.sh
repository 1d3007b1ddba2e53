#!/usr/bin/env bash
# The IP gateway against OpenVPN between the same four network namespaces
# (hostA - gwC = gwS - hostB, veth pairs, documentation ranges), in one run:
# iperf3 throughput hostA -> hostB and back (-R) through our gateway (an
# arkemd per gateway side, router mode, TLS through the provider stand-in)
# and through openvpn (TCP, TLS, the same certificates, tunnel
# 198.18.1.0/30), each followed by ping RTT, idle and under load (ping
# hostA -> hostB every 50 ms while iperf3 -R has hostB send to hostA).
# Prints Mbit/s of each, the TCP segments both gateway namespaces sent per
# MiB carried (TcpOutSegs of /proc/net/snmp) in each direction, the RTT
# (idle average; under load average, p99, maximum and loss), the ratios and
# each gateway daemon's peak RSS; then the Mbit/s of each, hostA -> hostB,
# through a hop of MTU 1400 on the far gateway's link to hostB (hostB's own
# link takes 1500 bytes: only path-MTU discovery finds the hop; 0 when the
# transfer stalls); then the Mbit/s of an honest iperf3 hostA -> hostB
# beside a flood of 50,000 UDP datagrams a second that may not be
# fragmented (DF), from a host behind the near gateway (hostF) to one
# behind the far gateway (hostG, on a link of MTU 1400 from it): datagrams
# of 1400 bytes that fit, then of 1500 that do not (the far gateway drops
# them and answers, within its bucket), in the same run, with each
# gateway's CPU per packet the tunnel carried (CPU time of both daemons
# over the packets both TUN devices handed them) and the ratio of the two
# (goal: the oversized flood keeps >= 0.8 of the stream's fitting-flood
# figure, at no more CPU per packet); then the Mbit/s of an honest iperf3
# hostA -> hostB alone and beside 1,500 datagrams a second of 8 KiB that may
# be fragmented, hostF -> hostG (hostF cuts each for its own link of 1500
# bytes, the far gateway cuts those fragments again for the hop of 1400),
# the share the stream keeps, and the far gateway's CPU per KiB the tunnel
# brought it under that flood alone, cut for the hop, against the same
# flood while hostG's link takes 1500 bytes and the fragments fit (goal:
# share >= 0.8, CPU per KiB <= 1.2x the fitting one's). The far gateway's
# CPU counts the host's work on what it sends too (the kernel charges the
# receiving end of a veth pair to the sender).
# With BASELINE_REV=<git revision> (see bench/baseline.sh) the gateway of
# that revision runs too, as the column "before", with the ratios of the
# current build to it.
# Goals (printed, not asserted): >= 3x OpenVPN's throughput in both
# directions, average idle RTT <= 1.0x OpenVPN's; against the baseline, no
# less throughput and no more segments per MiB in either direction.
#
#   sudo bash bench/gw_vs_openvpn.sh [seconds]     (default 10, at least 5)
#   GW_PROFILE=1 ...   also records strace -c of both gateways under iperf3
#                      (printed at the end; slows that extra run, not the figures)
#
# Needs root; everything runs inside namespaces this script makes and
# deletes again; the host's own namespace is never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
# The ping under load runs from the first second to two before the end.
[ "$secs" -ge 5 ] 2>/dev/null || { echo "bench: seconds must be at least 5" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: needs root (network namespaces)" >&2; exit 1; }
for tool in iperf3 openvpn ping iptables ip openssl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/packages.txt)" >&2; exit 1; }
done
source bench/baseline.sh
baseline_build arkemd-standin tresk1
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j"${BENCH_JOBS:-$(nproc)}" --target arkemd-standin tresk1 bench_gw_profile bench_df_flood >/dev/null
prog="$PWD/build-bench/service/arkemd-standin"
profile="$PWD/build-bench/bench/bench_gw_profile"
flood="$PWD/build-bench/bench/bench_df_flood"

work=$(mktemp -d /tmp/arkemd-gwbench.XXXXXX)
A=arkbench_hA_$$ C=arkbench_gC_$$ S=arkbench_gS_$$ B=arkbench_hB_$$ F=arkbench_hF_$$ G=arkbench_hG_$$
cleanup() {
  for ns in $A $C $S $B $F $G; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
wait_for() { local n=$1; shift; for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

host_ns=$(readlink /proc/$$/ns/net)
for ns in $A $C $S $B $F $G; do
  ip netns add "$ns"
  [ "$(nsx "$ns" readlink /proc/self/ns/net)" != "$host_ns" ] || { echo "bench: not in a namespace of ours" >&2; exit 1; }
  ip -n "$ns" link set lo up
done
ip -n $A link add va type veth peer name vc netns $C
ip -n $C link add vcs type veth peer name vsc netns $S
ip -n $S link add vs type veth peer name vb netns $B
addr() { ip -n "$1" addr add "$3" dev "$2"; ip -n "$1" link set "$2" up; }
addr $A va 192.0.2.10/24; addr $C vc 192.0.2.1/24; addr $C vcs 198.18.0.1/30
addr $S vsc 198.18.0.2/30; addr $S vs 198.51.100.1/24; addr $B vb 198.51.100.10/24
ip -n $A route add default via 192.0.2.1
ip -n $B route add default via 198.51.100.1
# The flood's two hosts: hostF (192.0.2.200) behind the near gateway, hostG
# (198.51.100.200) behind the far one, each on a link of its own; the far
# gateway's link to hostG takes 1400 bytes. hostG drops the datagrams
# without a word (no "port unreachable" back).
ip -n $C link add vcf type veth peer name vfl netns $F
ip -n $S link add vsg type veth peer name vgl netns $G
ip -n $C link set vcf up; ip -n $C route add 192.0.2.200/32 dev vcf
ip -n $F addr add 192.0.2.200/32 dev vfl; ip -n $F link set vfl up
ip -n $F route add 192.0.2.1 dev vfl; ip -n $F route add default via 192.0.2.1
ip -n $S link set vsg mtu 1400 up; ip -n $S route add 198.51.100.200/32 dev vsg
ip -n $G addr add 198.51.100.200/32 dev vgl; ip -n $G link set vgl mtu 1400 up
ip -n $G route add 198.51.100.1 dev vgl; ip -n $G route add default via 198.51.100.1
nsx $G iptables -w -A INPUT -p udp --dport 5400 -j DROP

bash tests/common/make_test_pki.sh "$work/pki" >/dev/null
pki="$work/pki"
openssl x509 -in "$pki/client/cert.pem" -outform DER -out "$work/client.der"

# One iperf3 server for one test, a child of this shell: the next one starts
# only after this one is gone, so its port check never sees the last one's
# listener (whose port would refuse the next client once it leaves).
port_free() { ! nsx $B ss -Htln 'sport = :5201' | grep -q .; }
iperf() {  # [-R] -> "Mbit/s MiB" of the receiver
  wait_for 300 port_free || { echo "bench: port 5201 in hostB still held" >&2; exit 1; }
  nsx $B timeout $((secs + 120)) iperf3 -s -1 >"$work/iperf_s.log" 2>&1 &
  local srv=$!
  wait_for 300 nsx $B sh -c 'ss -Htln "sport = :5201" | grep -q .' || {
    echo "bench: iperf3 server did not listen" >&2; cat "$work/iperf_s.log" >&2; exit 1; }
  local out rc=0
  # A transfer that stalls (a path-MTU black hole) is ended well after its time.
  out=$(nsx $A timeout $((secs + 30)) iperf3 -c 198.51.100.10 -t "$secs" -f m "$@") || rc=$?
  # A client that never reached the server leaves it waiting: end it.
  [ "$rc" = 0 ] || kill "$srv" 2>/dev/null || true
  wait "$srv" || true
  if [ "$rc" != 0 ] && [ -n "${may_stall:-}" ]; then echo "0 0"; return; fi
  [ "$rc" = 0 ] || { echo "bench: iperf3 $* failed" >&2; echo "$out" >&2; exit 1; }
  awk '/receiver/ {
    n = $(NF-4); u = $(NF-3)
    mib = u == "GBytes" ? n * 1024 : u == "MBytes" ? n : u == "KBytes" ? n / 1024 : n / 1048576
    print $(NF-2), mib }' <<<"$out"
}
# TCP segments sent in one namespace so far (its own /proc/net/snmp).
out_segs() { nsx "$1" awk '/^Tcp:/ && ++n == 1 {for (i = 1; i <= NF; i++) if ($i == "OutSegs") k = i}
                          /^Tcp:/ && n == 2 {print $k}' /proc/net/snmp; }
gw_segs() { echo $(( $(out_segs $C) + $(out_segs $S) )); }
bulk() {  # PREFIX [-R] -> sets PREFIX_mbit and PREFIX_segs (segments both gateways sent per MiB carried)
  local prefix=$1; shift
  local s0 s1 mbit mib
  s0=$(gw_segs)
  read -r mbit mib <<<"$(iperf "$@")"
  s1=$(gw_segs)
  printf -v "${prefix}_mbit" %s "$mbit"
  printf -v "${prefix}_segs" %s "$(awk -v d=$((s1 - s0)) -v m="$mib" 'BEGIN {printf "%.0f", d / m}')"
}
peak_rss() {  # pid file -> peak RSS in KiB of that daemon
  awk '/^VmHWM:/ {print $2}' "/proc/$(cat "$1")/status" 2>/dev/null || echo "?"
}
rtt() {  # -> average ms
  nsx $A ping -c 20 -i 0.2 -q 198.51.100.10 | awk -F/ '/^rtt|^round-trip/ {print $5}'
}
# Ping hostA -> hostB every 50 ms while hostB sends to hostA through the
# tunnel (iperf3 -R): the echo replies queue behind the bulk data.
# -> "avg p99 max loss%" in ms
rtt_loaded() {
  ( iperf -R >/dev/null ) &
  local load=$!
  sleep 1  # the transfer is under way and at speed
  nsx $A ping -c $(( (secs - 2) * 20 )) -i 0.05 -W 2 198.51.100.10 >"$work/ping_load.txt" || true
  wait "$load" || { echo "bench: the bulk transfer under the ping failed" >&2; exit 1; }
  awk '/time=/ {sub(/.*time=/, ""); t[++n] = $1 + 0; s += $1}
       /packet loss/ {for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i}
       END {
         if (n == 0) {print "- - -", loss; exit}
         for (i = 2; i <= n; i++) {v = t[i]; for (j = i - 1; j >= 1 && t[j] > v; j--) t[j + 1] = t[j]; t[j + 1] = v}
         k = int(0.99 * n); if (k < 0.99 * n) k++
         sub(/%$/, "", loss)
         printf "%.3f %.3f %.3f %.1f%%\n", s / n, t[k], t[n], loss }' "$work/ping_load.txt"
}
# TCP bulk hostA -> hostB while the far gateway's link to hostB takes 1400
# bytes, hostA knowing nothing of the path at first -> PREFIX_hop_mbit (0
# when it stalls).
hop_bulk() {
  local prefix=$1 mbit mib
  ip -n $S link set vs mtu 1400
  nsx $A ip route flush cache
  read -r mbit mib <<<"$(may_stall=1 iperf)"
  ip -n $S link set vs mtu 1500
  nsx $A ip route flush cache
  printf -v "${prefix}_hop_mbit" %s "$mbit"
}
# CPU ticks (user and system) of the daemons of the pid files given.
cpu_ticks() {
  local f t=0 v
  for f in "$@"; do v=$(awk '{print $14 + $15}' "/proc/$(cat "$f")/stat"); t=$((t + v)); done
  echo "$t"
}
# Packets the two TUN devices handed the gateways so far (netlink: /sys
# shows the devices of the mount namespace, not of the network namespace).
tx_packets() { ip -n "$1" -s link show dev "$2" | awk '/TX:/ {getline; print $2; exit}'; }
# Each side's device bears the peer's name.
tun_packets() { echo $(( $(tx_packets $C tgs) + $(tx_packets $S tgc) )); }
# iperf3 hostA -> hostB beside 50,000 DF datagrams a second of each size
# from hostF to hostG -> PREFIX_flood_{fit,big}_{mbit,cpu} (CPU microseconds
# per packet the tunnel carried, both gateways) and PREFIX_flood_{fit,big}_sent.
flood_bulk() {  # PREFIX client-pid-file server-pid-file
  local prefix=$1 pc=$2 ps=$3 kind size fpid c0 c1 p0 p1 mbit mib hz
  hz=$(getconf CLK_TCK)
  # The near gateway forwards hostF's link into the tunnel as it does hostA's
  # (its FORWARD rules name hostA's link alone; its device bears the far
  # side's name).
  nsx $C iptables -w -I FORWARD -i vcf -o tgs -j ACCEPT
  for kind in fit big; do
    size=1400; [ $kind = big ] && size=1500
    nsx $F "$flood" 198.51.100.200 5400 "$size" 50000 $((secs + 4)) >"$work/flood_$kind.txt" &
    fpid=$!
    sleep 1  # the flood is under way
    c0=$(cpu_ticks "$pc" "$ps"); p0=$(tun_packets)
    read -r mbit mib <<<"$(may_stall=1 iperf)"
    c1=$(cpu_ticks "$pc" "$ps"); p1=$(tun_packets)
    wait "$fpid" || true
    printf -v "${prefix}_flood_${kind}_mbit" %s "$mbit"
    printf -v "${prefix}_flood_${kind}_cpu" %s "$(awk -v c=$((c1 - c0)) -v p=$((p1 - p0)) -v hz="$hz" \
      'BEGIN {printf "%.2f", (p > 0 ? c / hz * 1e6 / p : 0)}')"
    printf -v "${prefix}_flood_${kind}_sent" %s "$(awk '{print $1}' "$work/flood_$kind.txt")"
  done
}
# Bytes the near gateway's TUN device handed it so far: what the far
# gateway gets out of the tunnel.
tx_bytes() { ip -n "$1" -s link show dev "$2" | awk '/TX:/ {getline; print $1; exit}'; }
# CPU ticks and bytes -> microseconds per KiB.
per_kib() {
  awk -v c="$1" -v b="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", (b > 0 ? c / hz * 1e6 / (b / 1024) : 0)}'
}
# iperf3 hostA -> hostB alone, then beside 1,500 datagrams a second of 8 KiB
# (8,220 bytes with their headers) that may be fragmented, from hostF to
# hostG, twice each in turn -> PREFIX_frag_{alone,beside}_mbit (averages)
# and PREFIX_frag_share; then the far gateway's CPU (user and system) per
# KiB the near one sent it under that flood alone, while the link to hostG
# takes 1500 bytes (the fragments hostF cut fit: the far gateway sends them
# as they come) and while it takes 1400 (it cuts them again), three times
# each in turn -> PREFIX_frag_{fit,cut}_cpu (microseconds, over all three)
# and PREFIX_frag_cpu_ratio. The same datagrams every time, so that the
# tunnel carries the same packets and only the cut differs; the turns
# spread what the machine does meanwhile over both.
frag_bulk() {  # PREFIX server-pid-file
  local prefix=$1 ps=$2 kind mtu fpid c0 c1 b0 b1 mbit mib
  local alone=0 beside=0 fit_ticks=0 fit_bytes=0 cut_ticks=0 cut_bytes=0
  nsx $C iptables -w -C FORWARD -i vcf -o tgs -j ACCEPT 2>/dev/null ||
    nsx $C iptables -w -I FORWARD -i vcf -o tgs -j ACCEPT
  # hostF forgets the path MTU toward hostG that the answers to the DF flood
  # taught it: it would cut its datagrams for the hop itself, and the far
  # gateway would have nothing to cut.
  nsx $F ip route flush cache
  for _ in 1 2; do
    read -r mbit mib <<<"$(may_stall=1 iperf)"
    alone=$(awk -v a="$alone" -v b="$mbit" 'BEGIN {print a + b / 2}')
    nsx $F "$flood" 198.51.100.200 5400 8220 1500 $((secs + 4)) cut >"$work/frag_beside.txt" &
    fpid=$!
    sleep 1  # the flood is under way
    read -r mbit mib <<<"$(may_stall=1 iperf)"
    wait "$fpid" || true
    beside=$(awk -v a="$beside" -v b="$mbit" 'BEGIN {print a + b / 2}')
  done
  printf -v "${prefix}_frag_alone_mbit" %.0f "$alone"
  printf -v "${prefix}_frag_beside_mbit" %.0f "$beside"
  printf -v "${prefix}_frag_share" %s "$(awk -v a="$beside" -v b="$alone" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  for kind in fit cut fit cut fit cut; do
    mtu=1400; [ $kind = cut ] || mtu=1500
    ip -n $S link set vsg mtu $mtu; ip -n $G link set vgl mtu $mtu
    nsx $F "$flood" 198.51.100.200 5400 8220 1500 $((secs + 2)) cut >"$work/frag_$kind.txt" &
    fpid=$!
    sleep 1  # the flood is under way, and the far gateway knows the link's MTU
    c0=$(cpu_ticks "$ps"); b0=$(tx_bytes $C tgs)
    sleep "$secs"
    c1=$(cpu_ticks "$ps"); b1=$(tx_bytes $C tgs)
    wait "$fpid" || true
    if [ $kind = fit ]; then
      fit_ticks=$((fit_ticks + c1 - c0)); fit_bytes=$((fit_bytes + b1 - b0))
    else
      cut_ticks=$((cut_ticks + c1 - c0)); cut_bytes=$((cut_bytes + b1 - b0))
    fi
  done
  printf -v "${prefix}_frag_fit_cpu" %s "$(per_kib $fit_ticks $fit_bytes)"
  printf -v "${prefix}_frag_cut_cpu" %s "$(per_kib $cut_ticks $cut_bytes)"
  local fit="${prefix}_frag_fit_cpu" cut="${prefix}_frag_cut_cpu"
  printf -v "${prefix}_frag_cpu_ratio" %s "$(awk -v a="${!cut}" -v b="${!fit}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
}
# Every figure of one tunnel: PREFIX_ab_*, PREFIX_ba_* (bulk), PREFIX_rtt
# (idle) and PREFIX_load_{avg,p99,max,loss}.
measure() {
  local prefix=$1 avg p99 max loss
  bulk "${prefix}_ab"
  bulk "${prefix}_ba" -R
  printf -v "${prefix}_rtt" %s "$(rtt)"
  read -r avg p99 max loss <<<"$(rtt_loaded)"
  printf -v "${prefix}_load_avg" %s "$avg"
  printf -v "${prefix}_load_p99" %s "$p99"
  printf -v "${prefix}_load_max" %s "$max"
  printf -v "${prefix}_load_loss" %s "$loss"
}

# ---- ours ----------------------------------------------------------------------
# run_ours PREFIX PROGRAM: both gateway sides of that build, measured, then
# stopped; PREFIX_rss_c and PREFIX_rss_s are their peak RSS.
run_ours() {
  local prefix=$1 bin=$2 idc="gwbenchc${1}$$" ids="gwbenchs${1}$$" hc="$work/c_$1" hs="$work/s_$1"
  "$profile" "$hc" "$idc" client "$pki/client" 198.18.0.2 9699 vc tgc 192.0.2.0/24 192.0.2.254/24
  "$profile" "$hs" "$ids" server "$pki/server" 198.18.0.2 9699 vs tgs 198.51.100.0/24 198.51.100.254/24 \
    "$work/client.der"
  start() { nsx "$1" env HOME="$2" ARKEM_SUBST_TABLE="$2/arkemd.tbl" "$bin" "$3"; }
  start $S "$hs" "$ids"
  start $C "$hc" "$idc"
  wait_for 300 nsx $A ping -c 1 -W 1 198.51.100.10 || {
    echo "bench: our gateway ($prefix) did not come up" >&2; tail -n 30 "$hc/log/arkemd.log" "$hs/log/arkemd.log" >&2; exit 1; }
  local pid_s="$hs/.korvenia/arkemd/signal/$ids/arkemd.pid" pid_c="$hc/.korvenia/arkemd/signal/$idc/arkemd.pid"
  measure "$prefix"
  hop_bulk "$prefix"
  flood_bulk "$prefix" "$pid_c" "$pid_s"
  frag_bulk "$prefix" "$pid_s"
  printf -v "${prefix}_rss_s" %s "$(peak_rss "$pid_s")"
  printf -v "${prefix}_rss_c" %s "$(peak_rss "$pid_c")"
  [ "$prefix" != ours ] || [ "${GW_PROFILE:-0}" != 1 ] || gw_profile "$pid_c" "$pid_s"
  printf STOP >"$hs/.korvenia/arkemd/signal/$ids/arkemd.in"
  printf STOP >"$hc/.korvenia/arkemd/signal/$idc/arkemd.in"
  wait_for 300 test ! -e "$pid_s"
  wait_for 300 test ! -e "$pid_c"
  # The next tunnel makes its devices anew: this one's are gone first.
  wait_for 300 sh -c "! ip -n $C link show tgs && ! ip -n $S link show tgc" || {
    echo "bench: the TUN devices of our gateway stayed" >&2; exit 1; }
}
# strace -c (and perf, where it runs) of both gateways under iperf3 A->B.
gw_profile() {  # client pid file, server pid file
  local pid side
  for side in c s; do
    pid=$(cat "$1"); [ $side = s ] && pid=$(cat "$2")
    strace -c -f -o "$work/strace_$side.txt" -p "$pid" &
  done
  # Both gateways traced before the run starts.
  for pid in "$(cat "$1")" "$(cat "$2")"; do
    wait_for 100 grep -Eq '^TracerPid:[[:space:]]*[1-9]' "/proc/$pid/status"
  done
  iperf >/dev/null
  kill -INT $(jobs -p) 2>/dev/null || true
  wait || true
  if command -v perf >/dev/null; then
    for side in c s; do
      pid=$(cat "$1"); [ $side = s ] && pid=$(cat "$2")
      perf record -q -g -o "$work/perf_$side.data" -p "$pid" >/dev/null 2>&1 &
    done
    sleep 0.5
    iperf >/dev/null
    kill -INT $(jobs -p) 2>/dev/null || true
    wait || true
  fi
}
run_ours ours "$prog"
[ -z "$baseline_dir" ] || run_ours before "$baseline_dir/service/arkemd-standin"

# ---- OpenVPN -------------------------------------------------------------------
for ns in $C $S; do
  nsx "$ns" sysctl -qw net.ipv4.ip_forward=1
  nsx "$ns" iptables -w -P FORWARD ACCEPT
done
ovpn="--dev tunov --dev-type tun --tls-version-min 1.2 --dh none --verb 1 --daemon --persist-tun"
nsx $S openvpn $ovpn --proto tcp-server --local 198.18.0.2 --port 1194 --tls-server \
  --ca "$pki/server/ca.pem" --cert "$pki/server/cert.pem" --key "$pki/server/key.pem" \
  --ifconfig 198.18.1.2 198.18.1.1 --route 192.0.2.0 255.255.255.0 --log "$work/ovpn_s.log"
nsx $C openvpn $ovpn --proto tcp-client --remote 198.18.0.2 1194 --tls-client \
  --ca "$pki/client/ca.pem" --cert "$pki/client/cert.pem" --key "$pki/client/key.pem" \
  --ifconfig 198.18.1.1 198.18.1.2 --route 198.51.100.0 255.255.255.0 --log "$work/ovpn_c.log"
wait_for 300 nsx $A ping -c 1 -W 1 198.51.100.10 || {
  echo "bench: openvpn did not come up" >&2; tail -n 20 "$work"/ovpn_*.log >&2; exit 1; }
measure ovpn
hop_bulk ovpn

rows=(ours arkemd)
[ -z "$baseline_dir" ] || rows+=(before "arkemd $baseline_rev")
rows+=(ovpn openvpn)
row() {  # PREFIX LABEL FIELD...
  local prefix=$1 label=$2 v out=()
  shift 2
  for f in "$@"; do v="${prefix}_$f"; out+=("${!v:-}"); done
  printf "%-16s $(printf ' %%13s%.0s' "$@")\n" "$label" "${out[@]}"
}
echo "IP gateway vs OpenVPN, iperf3 -t $secs hostA <-> hostB"
printf '%-16s %13s %13s %13s %13s\n' "" "A->B Mbit/s" "B->A Mbit/s" "A->B seg/MiB" "B->A seg/MiB"
for ((i = 0; i < ${#rows[@]}; i += 2)); do row "${rows[i]}" "${rows[i + 1]}" ab_mbit ba_mbit ab_segs ba_segs; done
echo "ping RTT hostA -> hostB in ms: idle (-c 20), and every 50 ms while hostB sends to hostA (iperf3 -R)"
printf '%-16s %13s %13s %13s %13s %13s\n' "" "idle avg" "loaded avg" "loaded p99" "loaded max" "loaded loss"
for ((i = 0; i < ${#rows[@]}; i += 2)); do row "${rows[i]}" "${rows[i + 1]}" rtt load_avg load_p99 load_max load_loss; done
echo "TCP bulk hostA -> hostB through a hop of MTU 1400 on the far gateway's link, iperf3 -t $secs"
printf '%-16s %13s\n' "" "A->B Mbit/s"
for ((i = 0; i < ${#rows[@]}; i += 2)); do row "${rows[i]}" "${rows[i + 1]}" hop_mbit; done
echo "TCP bulk hostA -> hostB beside 50,000 DF datagrams/s hostF -> hostG (far link MTU 1400), iperf3 -t $secs"
printf '%-16s %13s %13s %13s %13s %13s\n' "" "fit Mbit/s" "oversz Mbit/s" "fit us/pkt" "oversz us/pkt" "oversz/fit"
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  [ "${rows[i]}" != ovpn ] || continue
  p=${rows[i]}; v1="${p}_flood_fit_mbit"; v2="${p}_flood_big_mbit"
  printf -v "${p}_flood_ratio" %s "$(awk -v a="${!v2}" -v b="${!v1}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
  row "$p" "${rows[i + 1]}" flood_fit_mbit flood_big_mbit flood_fit_cpu flood_big_cpu flood_ratio
done
echo "  (datagrams the flood sent: fitting ${ours_flood_fit_sent}, oversized ${ours_flood_big_sent};" \
  "goal: oversized/fit >= 0.80 and oversized us/pkt <= fit us/pkt)"
echo "TCP bulk hostA -> hostB alone and beside 1,500 datagrams/s of 8 KiB that may be fragmented hostF -> hostG" \
  "(far link MTU 1400), iperf3 -t $secs; the far gateway's CPU per KiB under that flood, the far link at 1500 (fit) and 1400 (cut)"
printf '%-16s %13s %13s %13s %13s %13s %13s\n' "" "alone Mbit/s" "beside Mbit/s" "share" "fit us/KiB" "cut us/KiB" \
  "cut/fit"
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  [ "${rows[i]}" != ovpn ] || continue
  row "${rows[i]}" "${rows[i + 1]}" frag_alone_mbit frag_beside_mbit frag_share frag_fit_cpu frag_cut_cpu frag_cpu_ratio
done
echo "  (goal: share >= 0.80 and cut/fit <= 1.20)"
echo "peak RSS arkemd: client gateway ${ours_rss_c} KiB, server gateway ${ours_rss_s} KiB"
[ -z "$baseline_dir" ] || echo "peak RSS arkemd $baseline_rev: client gateway ${before_rss_c} KiB, server gateway ${before_rss_s} KiB"
awk -v a="$ours_ab_mbit" -v b="$ovpn_ab_mbit" -v c="$ours_ba_mbit" -v d="$ovpn_ba_mbit" -v r="$ours_rtt" -v q="$ovpn_rtt" \
  -v la="$ours_load_avg" -v lb="$ovpn_load_avg" -v pa="$ours_load_p99" -v pb="$ovpn_load_p99" \
  -v ha="$ours_hop_mbit" -v hb="$ovpn_hop_mbit" 'BEGIN {
  printf "throughput ratio arkemd/openvpn A->B: %.2fx, B->A: %.2fx (goal >= 3.0x)\n", a / b, c / d
  if (hb > 0) printf "throughput ratio arkemd/openvpn through the 1400 hop: %.2fx\n", ha / hb
  printf "RTT ratio arkemd/openvpn: %.2fx (goal <= 1.0x)\n", r / q
  if (lb > 0 && pb > 0) printf "RTT under load ratio arkemd/openvpn: average %.2fx, p99 %.2fx\n", la / lb, pa / pb }'
if [ -n "$baseline_dir" ]; then
  awk -v rev="$baseline_rev" -v a="$ours_ab_mbit" -v b="$before_ab_mbit" -v c="$ours_ba_mbit" -v d="$before_ba_mbit" \
    -v sa="$ours_ab_segs" -v sb="$before_ab_segs" -v sc="$ours_ba_segs" -v sd="$before_ba_segs" \
    -v r="$ours_rtt" -v q="$before_rtt" -v la="$ours_load_avg" -v lb="$before_load_avg" \
    -v pa="$ours_load_p99" -v pb="$before_load_p99" 'BEGIN {
    printf "after/before (%s) throughput A->B: %.2fx, B->A: %.2fx (goal >= 1.0x)\n", rev, a / b, c / d
    printf "after/before (%s) segments per MiB A->B: %.2fx, B->A: %.2fx (goal <= 1.0x)\n", rev, sa / sb, sc / sd
    printf "after/before (%s) RTT idle: %.2fx", rev, r / q
    if (lb > 0 && pb > 0) printf ", under load average %.2fx, p99 %.2fx", la / lb, pa / pb
    printf "\n" }'
fi
if [ "${GW_PROFILE:-0}" = 1 ]; then
  for side in c s; do echo "---- strace -c, gateway $side (under iperf3 A->B)"; head -n 15 "$work/strace_$side.txt"; done
  for side in c s; do
    [ -f "$work/perf_$side.data" ] || continue
    echo "---- perf, gateway $side (under iperf3 A->B), self time"
    perf report -i "$work/perf_$side.data" --no-children -g none --percent-limit 1.5 --sort dso,symbol --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -n 25
  done
fi
