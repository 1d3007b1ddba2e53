#!/usr/bin/env bash
# The IP gateway against OpenVPN between the same four network namespaces
# (hostA - gwC = gwS - hostB, veth pairs, documentation ranges), in one run:
# iperf3 throughput hostA -> hostB and back (-R) through our gateway (an
# arkemd per gateway side, router mode, TLS through the provider stand-in)
# and through openvpn (TCP, TLS, the same certificates, tunnel
# 198.18.1.0/30), each followed by ping RTT. Prints Mbit/s of each, the
# ratios, the average RTT and each gateway daemon's peak RSS.
# Goal (printed, not asserted): >= 3x OpenVPN's throughput in both
# directions, average RTT <= 1.0x OpenVPN's.
#
#   sudo bash bench/gw_vs_openvpn.sh [seconds]     (default 10)
#   GW_PROFILE=1 ...   also records strace -c of both gateways under iperf3
#                      (printed at the end; slows that extra run, not the figures)
#
# Needs root; everything runs inside namespaces this script makes and
# deletes again; the host's own namespace is never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
[ "$(id -u)" = 0 ] || { echo "bench: needs root (network namespaces)" >&2; exit 1; }
for tool in iperf3 openvpn ping iptables ip openssl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/packages.txt)" >&2; exit 1; }
done
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target arkemd-standin tresk1 bench_gw_profile >/dev/null
prog="$PWD/build-bench/service/arkemd-standin"
profile="$PWD/build-bench/bench/bench_gw_profile"

work=$(mktemp -d /tmp/arkemd-gwbench.XXXXXX)
A=arkbench_hA_$$ C=arkbench_gC_$$ S=arkbench_gS_$$ B=arkbench_hB_$$
cleanup() {
  for ns in $A $C $S $B; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
wait_for() { local n=$1; shift; for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

host_ns=$(readlink /proc/$$/ns/net)
for ns in $A $C $S $B; do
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

bash tests/common/make_test_pki.sh "$work/pki" >/dev/null
pki="$work/pki"
openssl x509 -in "$pki/client/cert.pem" -outform DER -out "$work/client.der"

# One iperf3 server for one test, a child of this shell: the next one starts
# only after this one is gone, so its port check never sees the last one's
# listener (whose port would refuse the next client once it leaves).
port_free() { ! nsx $B ss -Htln 'sport = :5201' | grep -q .; }
iperf() {  # [-R] -> Mbit/s of the receiver
  wait_for 300 port_free || { echo "bench: port 5201 in hostB still held" >&2; exit 1; }
  nsx $B timeout $((secs + 120)) iperf3 -s -1 >"$work/iperf_s.log" 2>&1 &
  local srv=$!
  wait_for 300 nsx $B sh -c 'ss -Htln "sport = :5201" | grep -q .' || {
    echo "bench: iperf3 server did not listen" >&2; cat "$work/iperf_s.log" >&2; exit 1; }
  local out rc=0
  out=$(nsx $A iperf3 -c 198.51.100.10 -t "$secs" -f m "$@") || rc=$?
  # A client that never reached the server leaves it waiting: end it.
  [ "$rc" = 0 ] || kill "$srv" 2>/dev/null || true
  wait "$srv" || true
  [ "$rc" = 0 ] || { echo "bench: iperf3 $* failed" >&2; echo "$out" >&2; exit 1; }
  awk '/receiver/ {print $(NF-2)}' <<<"$out"
}
peak_rss() {  # pid file -> peak RSS in KiB of that daemon
  awk '/^VmHWM:/ {print $2}' "/proc/$(cat "$1")/status" 2>/dev/null || echo "?"
}
rtt() {  # -> average ms
  nsx $A ping -c 20 -i 0.2 -q 198.51.100.10 | awk -F/ '/^rtt|^round-trip/ {print $5}'
}

# ---- ours ----------------------------------------------------------------------
idc="gwbenchc$$" ids="gwbenchs$$"
"$profile" "$work/c" "$idc" client "$pki/client" 198.18.0.2 9699 vc tgc 192.0.2.0/24 192.0.2.254/24
"$profile" "$work/s" "$ids" server "$pki/server" 198.18.0.2 9699 vs tgs 198.51.100.0/24 198.51.100.254/24 \
  "$work/client.der"
start() { nsx "$1" env HOME="$2" ARKEM_SUBST_TABLE="$2/arkemd.tbl" "$prog" "$3"; }
start $S "$work/s" "$ids"
start $C "$work/c" "$idc"
wait_for 300 nsx $A ping -c 1 -W 1 198.51.100.10 || {
  echo "bench: our gateway did not come up" >&2; tail -n 30 "$work"/[cs]/log/arkemd.log >&2; exit 1; }
ours_mbit=$(iperf)
ours_rev=$(iperf -R)
ours_rtt=$(rtt)
rss_s=$(peak_rss "$work/s/.korvenia/arkemd/signal/$ids/arkemd.pid")
rss_c=$(peak_rss "$work/c/.korvenia/arkemd/signal/$idc/arkemd.pid")
if [ "${GW_PROFILE:-0}" = 1 ]; then
  for side in s c; do
    id=$ids; [ $side = c ] && id=$idc
    strace -c -f -o "$work/strace_$side.txt" -p "$(cat "$work/$side/.korvenia/arkemd/signal/$id/arkemd.pid")" &
  done
  # Both gateways traced before the run starts.
  for side in s c; do
    id=$ids; [ $side = c ] && id=$idc
    wait_for 100 grep -Eq '^TracerPid:[[:space:]]*[1-9]' \
      "/proc/$(cat "$work/$side/.korvenia/arkemd/signal/$id/arkemd.pid")/status"
  done
  iperf >/dev/null
  kill -INT $(jobs -p) 2>/dev/null || true
  wait || true
  if command -v perf >/dev/null; then
    for side in s c; do
      id=$ids; [ $side = c ] && id=$idc
      perf record -q -g -o "$work/perf_$side.data" -p "$(cat "$work/$side/.korvenia/arkemd/signal/$id/arkemd.pid")" \
        >/dev/null 2>&1 &
    done
    sleep 0.5
    iperf >/dev/null
    kill -INT $(jobs -p) 2>/dev/null || true
    wait || true
  fi
fi
printf STOP >"$work/s/.korvenia/arkemd/signal/$ids/arkemd.in"
printf STOP >"$work/c/.korvenia/arkemd/signal/$idc/arkemd.in"
wait_for 300 test ! -e "$work/s/.korvenia/arkemd/signal/$ids/arkemd.pid"
wait_for 300 test ! -e "$work/c/.korvenia/arkemd/signal/$idc/arkemd.pid"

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
ovpn_mbit=$(iperf)
ovpn_rev=$(iperf -R)
ovpn_rtt=$(rtt)

echo "IP gateway vs OpenVPN, iperf3 -t $secs hostA <-> hostB, ping -c 20"
printf '%-10s %12s %12s %12s\n' "" "A->B Mbit/s" "B->A Mbit/s" "RTT avg ms"
printf '%-10s %12s %12s %12s\n' arkemd "$ours_mbit" "$ours_rev" "$ours_rtt" openvpn "$ovpn_mbit" "$ovpn_rev" "$ovpn_rtt"
echo "peak RSS arkemd: client gateway ${rss_c} KiB, server gateway ${rss_s} KiB"
awk -v a="$ours_mbit" -v b="$ovpn_mbit" -v c="$ours_rev" -v d="$ovpn_rev" -v r="$ours_rtt" -v q="$ovpn_rtt" 'BEGIN {
  printf "throughput ratio arkemd/openvpn A->B: %.2fx, B->A: %.2fx (goal >= 3.0x)\n", a / b, c / d
  printf "RTT ratio arkemd/openvpn: %.2fx (goal <= 1.0x)\n", r / q }'
if [ "${GW_PROFILE:-0}" = 1 ]; then
  for side in c s; do echo "---- strace -c, gateway $side (under iperf3 A->B)"; head -n 15 "$work/strace_$side.txt"; done
  for side in c s; do
    [ -f "$work/perf_$side.data" ] || continue
    echo "---- perf, gateway $side (under iperf3 A->B), self time"
    perf report -i "$work/perf_$side.data" --no-children -g none --percent-limit 1.5 --sort dso,symbol --stdio 2>/dev/null | grep -v '^#' | grep '%' | head -n 25
  done
fi
