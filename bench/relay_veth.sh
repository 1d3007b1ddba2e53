# shellcheck shell=bash
# Sourced by bench/relay.sh once its loopback runs are done: the same relay
# pairs across a real link, a veth pair at MTU 1500 between two network
# namespaces of this run, where TCP sends segments of 1448 bytes, acknowledges
# them as a link does and paces what it sends by the congestion control of
# the machine. Prints, beside stunnel4 (and the baseline), one connection's
# exchanges of 64 B, 256 KiB and 1 MiB requests and of 1 MiB answers (p50,
# p99 and max over 300, and how many took over 20 ms), a request followed by
# the end of the client's input (how many answers came back), iperf3 -P1 and
# -R with the segments sent per MiB carried, and ten iperf3 --bidir runs with
# how many of them crawled (below a tenth of the best run through the same
# pair). Goals: the p99 of 256 KiB requests, 1 MiB requests and 1 MiB answers
# at most 1.2 times stunnel4's; no exchange over 20 ms in a row where
# stunnel4 has none; --bidir crawling no more often than through stunnel4;
# against the baseline, bulk no slower and no more segments per MiB.
#
# Namespace L holds the clients, our client relay and the stunnel4 client; R
# the targets (an exchange server, iperf3), our server relay and the stunnel4
# server. The pair program (this tree's and the baseline's) listens and dials
# on 127.0.0.1 only, so the link is crossed by address translation: in L a
# connection to 127.0.0.1:<port> of a server side leaves through the link to
# R, where it reaches 127.0.0.1:<port>. stunnel4's pair and the direct runs
# take the same way. The pair in L also runs a server relay, the one in R a
# client relay; nothing reaches either.
# Uses from relay.sh: bin, base_bin, pki, work, pids, has_base, goal, ratio.

veth_l=arkrelay_l_$$ veth_r=arkrelay_r_$$
veth_port=20000
veth_nets=()
# The port a client in L dials, by "<kind> <path>" (kind: xchg or iperf;
# path: direct, ours, before, st).
declare -A veth_in
veth_drop() {
  local ns
  for ns in "${veth_nets[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}
vnext() { veth_port=$((veth_port + 1)); }
vl() { ip netns exec "$veth_l" "$@"; }
vr() { ip netns exec "$veth_r" "$@"; }
# The same for a program started in the background: $! is then the program
# itself (ip execs it), which the exit trap ends.
vlx() { exec ip netns exec "$veth_l" "$@"; }
vrx() { exec ip netns exec "$veth_r" "$@"; }

veth_setup() {
  local ns
  for ns in "$veth_l" "$veth_r"; do
    ip netns add "$ns"
    veth_nets+=("$ns")
    ip -n "$ns" link set lo up
  done
  ip -n "$veth_l" link add vl type veth peer name vr netns "$veth_r"
  ip -n "$veth_l" addr add 198.18.7.1/30 dev vl
  ip -n "$veth_r" addr add 198.18.7.2/30 dev vr
  ip -n "$veth_l" link set vl mtu 1500 up
  ip -n "$veth_r" link set vr mtu 1500 up
  # Addresses of 127/8 may leave through the link and come in from it
  # (translated on the way); the replies return the same way.
  vl sysctl -qw net.ipv4.conf.vl.route_localnet=1
  vr sysctl -qw net.ipv4.conf.vr.route_localnet=1
  vl iptables -t nat -A POSTROUTING -o vl -j MASQUERADE
}
# A connection in L to 127.0.0.1:PORT reaches 127.0.0.1:PORT in R.
veth_cross() {
  vl iptables -t nat -A OUTPUT -d 127.0.0.1 -p tcp --dport "$1" -j DNAT --to-destination "198.18.7.2:$1"
  vr iptables -t nat -A PREROUTING -i vr -d 198.18.7.2 -p tcp --dport "$1" -j DNAT --to-destination "127.0.0.1:$1"
}
veth_listening() {  # ns port: waits until something listens there
  local _
  for _ in $(seq 100); do
    ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q . && return 0
    sleep 0.05
  done
  echo "relay.sh: nothing listens on port $2 in $1" >&2
  return 1
}

# Our pair across the link (this tree's, or the baseline's for the path
# "before"), to a target in R: the server relay in R, the client relay in L.
veth_pair() {  # kind path target program
  local kind=$1 path=$2 target=$3 prog=$4 cport sport idle1 idle2
  vnext; cport=$veth_port; vnext; sport=$veth_port; vnext; idle1=$veth_port; vnext; idle2=$veth_port
  mkdir -p "$work/veth-$path-$kind-l" "$work/veth-$path-$kind-r"
  veth_cross "$sport"
  vrx "$prog" pair "$pki" "$work/veth-$path-$kind-r" "$idle1" "$sport" "$target" & pids+=($!)
  vlx "$prog" pair "$pki" "$work/veth-$path-$kind-l" "$cport" "$sport" "$idle2" & pids+=($!)
  veth_listening "$veth_r" "$sport"
  veth_listening "$veth_l" "$cport"
  veth_in["$kind $path"]=$cport
}
# stunnel4's pair across the link, as start_stunnel's on loopback.
veth_stunnel() {  # kind target
  local kind=$1 target=$2 cport sport dir=$work/veth-st-$1
  vnext; cport=$veth_port; vnext; sport=$veth_port
  mkdir -p "$dir"
  veth_cross "$sport"
  stunnel_conf server "$sport" "$target" >"$dir/server.conf"
  stunnel_conf client "$cport" "$sport" >"$dir/client.conf"
  vrx stunnel4 "$dir/server.conf" >"$dir/server.log" 2>&1 & pids+=($!)
  vlx stunnel4 "$dir/client.conf" >"$dir/client.log" 2>&1 & pids+=($!)
  veth_listening "$veth_l" "$cport"
  veth_in["$kind st"]=$cport
}

# One row of exchanges through each path: "p50 p99 max slow answers" of
# each path into vx[path].
declare -A vx
veth_xchg_row() {  # label count request answer [half]
  local label=$1 path port line p50 p99 max slow n
  shift
  for path in direct ours before st; do
    port=$(veth_path_port xchg "$path") || continue
    line=$(vl "$bin" xchg "$port" "$@" || true)
    [ -n "$line" ] || line="- - - 0 0"
    vx[$path]=$line
    read -r p50 p99 max slow n <<<"$line"
    printf '%-22s %-9s %9s %9s %9s %6s %7s\n' "$label" "$(veth_path_name "$path")" "$p50" "$p99" "$max" "$slow" "$n/$1"
    label=""
  done
}
veth_path_port() {  # kind path -> the port a client in L dials (fails when the path is not run)
  [ -n "${veth_in["$1 $2"]:-}" ] || return 1
  echo "${veth_in["$1 $2"]}"
}
veth_path_name() { case $1 in st) echo stunnel4 ;; *) echo "$1" ;; esac; }
field() { awk -v k="$2" '{print $k}' <<<"$1"; }

veth_exchanges() {
  echo
  echo "Exchanges across a veth link at MTU 1500, one connection each, 300 per row after 10 not counted (ms)"
  printf '%-22s %-9s %9s %9s %9s %6s %7s\n' row path p50 p99 max ">20ms" answers
  local spec label req ans
  for spec in "64 B request:64:64" "256 KiB request:262144:64" "1 MiB request:1048576:64" "1 MiB answer:64:1048576"; do
    IFS=: read -r label req ans <<<"$spec"
    veth_xchg_row "$label" 300 "$req" "$ans"
    local o99 s99 oslow sslow
    o99=$(field "${vx[ours]}" 2); s99=$(field "${vx[st]}" 2)
    oslow=$(field "${vx[ours]}" 4); sslow=$(field "${vx[st]}" 4)
    if [ "$req" != 64 ] || [ "$ans" != 64 ]; then
      goal "veth: p99 of $label <= 1.2x stunnel4's ($o99 ms vs $s99 ms)" \
        "$(awk -v a="$o99" -v b="$s99" 'BEGIN {print (a != "-" && b != "-" && a <= 1.2 * b) ? 1 : 0}')"
    fi
    if [ "$sslow" = 0 ]; then
      goal "veth: no $label over 20 ms, as through stunnel4 (ours: $oslow)" "$([ "$oslow" = 0 ] && echo 1 || echo 0)"
    fi
  done
  echo
  echo "A request, then the end of the client's input (its write side shut), the 1 MiB answer read to its end;"
  echo "a connection each, 50 (ms; answers: how many came back whole)"
  printf '%-22s %-9s %9s %9s %9s %6s %7s\n' row path p50 p99 max ">20ms" answers
  veth_xchg_row "request, half-close" 50 64 1048576 half
  goal "veth: every answer after a half-close comes back through ours ($(field "${vx[ours]}" 5)/50)" \
    "$([ "$(field "${vx[ours]}" 5)" = 50 ] && echo 1 || echo 0)"
}

# TCP segments both namespaces sent so far (every hop and every ACK).
veth_segs() {
  local a b
  a=$(vl awk '/^Tcp:/ {if (h) {print $12; exit} h=1}' /proc/net/snmp)
  b=$(vr awk '/^Tcp:/ {if (h) {print $12; exit} h=1}' /proc/net/snmp)
  echo $((a + b))
}
veth_mbits() {  # seconds port iperf3-options -> Mbit/s received (0: the run failed)
  local t=$1 port=$2 out
  shift 2
  for _ in $(seq 100); do
    out=$(vl iperf3 -c 127.0.0.1 -p "$port" -t "$t" -J "$@" 2>/dev/null || true)
    grep -q 'server is busy' <<<"$out" || break
    sleep 0.1
  done
  printf '%s\n' "$out" >>"$work/veth-iperf.json"
  printf '%s\n' "$out" | tr -d ' \n\t' | grep -o '"sum_received\(_bidir_reverse\)\?":{[^}]*}' |
    grep -o '"bits_per_second":[0-9.e+]*' | cut -d: -f2 | awk '{s+=$1} END {printf "%.0f", s/1e6}' || true
}

veth_bulk() {
  echo
  echo "iperf3 across the veth link, ${secs}s per run (Mbit/s; TCP segments both namespaces sent per MiB carried)"
  printf '%-14s %-9s %10s %10s\n' run path Mbit/s segs/MiB
  local opts path port n0 m n1 per
  declare -A vb
  for opts in "-P1" "-P1 -R"; do
    local label=$opts
    for path in direct ours before st; do
      port=$(veth_path_port iperf "$path") || continue
      n0=$(veth_segs)
      # shellcheck disable=SC2086
      m=$(veth_mbits "$secs" "$port" $opts)
      n1=$(veth_segs)
      per=$(per_mib $((n1 - n0)) "$m")
      vb[$path]="${m:-0} $per"
      printf '%-14s %-9s %10s %10s\n' "$label" "$(veth_path_name "$path")" "${m:-0}" "$per"
      label=""
    done
    if has_base; then
      local r
      r=$(ratio "$(field "${vb[ours]}" 1)" "$(field "${vb[before]}" 1)")
      goal "veth $opts: ours no slower than before ($r)" "$(at_least "$r" 1.0)"
      goal "veth $opts: no more segments per MiB than before ($(field "${vb[ours]}" 2) vs $(field "${vb[before]}" 2))" \
        "$(at_most "$(field "${vb[ours]}" 2)" "$(field "${vb[before]}" 2)")"
    fi
  done
}

# Ten iperf3 --bidir runs of 3 s through each pair, in turns; a run below a
# tenth of the best run through the same pair (or one that failed) crawled.
veth_crawl() {
  echo
  echo "iperf3 --bidir across the veth link, 10 runs of 3 s each (Mbit/s, both directions summed)"
  local paths=(ours st) path crawls
  local -A runs
  has_base && paths=(ours before st)
  for _ in $(seq 10); do
    for path in "${paths[@]}"; do
      runs[$path]="${runs[$path]:-} $(veth_mbits 3 "$(veth_path_port iperf "$path")" --bidir)"
    done
  done
  local -A crawled
  for path in "${paths[@]}"; do
    crawls=$(awk '{b = 0; for (i = 1; i <= NF; i++) if ($i > b) b = $i
                   n = 0; for (i = 1; i <= NF; i++) if ($i == 0 || $i < b / 10) n++; print n}' <<<"${runs[$path]}")
    crawled[$path]=$crawls
    printf '%-9s crawled %2s of 10:%s\n' "$(veth_path_name "$path")" "$crawls" "${runs[$path]}"
  done
  goal "veth --bidir crawls no more often through ours than through stunnel4 (${crawled[ours]} vs ${crawled[st]} of 10)" \
    "$([ "${crawled[ours]}" -le "${crawled[st]}" ] && echo 1 || echo 0)"
}

veth_run() {
  veth_setup
  vnext; veth_in["xchg direct"]=$veth_port
  vnext; veth_in["iperf direct"]=$veth_port
  vrx "$bin" serve "${veth_in["xchg direct"]}" & pids+=($!)
  vrx iperf3 -s -p "${veth_in["iperf direct"]}" >/dev/null 2>&1 & pids+=($!)
  local kind path
  for kind in xchg iperf; do
    veth_cross "${veth_in["$kind direct"]}"
    veth_listening "$veth_r" "${veth_in["$kind direct"]}"
    veth_pair "$kind" ours "${veth_in["$kind direct"]}" "$bin"
    has_base && veth_pair "$kind" before "${veth_in["$kind direct"]}" "$base_bin"
    veth_stunnel "$kind" "${veth_in["$kind direct"]}"
  done
  veth_exchanges
  veth_bulk
  veth_crawl
  # Our pairs (and the baseline's) take the word and stop.
  for path in ours before; do
    for kind in xchg iperf; do
      [ -d "$work/veth-$path-$kind-l" ] && touch "$work/veth-$path-$kind-l/quit" "$work/veth-$path-$kind-r/quit"
    done
  done
  return 0
}
