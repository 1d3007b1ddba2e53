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

listening() { grep -qiE "^ *[0-9]+: [0-9A-F]+:$(printf '%04X' "$1") [0-9A-F:]+ 0A" /proc/net/tcp; }
free_port() {
  local p
  while :; do p=$((20000 + RANDOM % 30000)); listening "$p" || { echo "$p"; return; }; done
}
wait_for() {  # seconds command...
  local limit=$(( $1 * 20 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.05; done
  return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# profile ID HOME PSP TLS INIT_FILE INIT_RECV ACTIONS... (each action: "TYPE|console|send")
write_profile() {
  local id=$1 home=$2 psp=$3 init_file=$4 init_recv=$5; shift 5
  local cfg="$home/.korvenia/arkemd" records="" n=0
  mkdir -p "$cfg/config" "$cfg/signal/$id" "$home/log"
  for a in "$@"; do
    IFS='|' read -r type console send <<<"$a"
    records+="<record active=\"1\" type=\"$type\" name=\"a$n\"><console prog=\"$console\" no_code=\"0\" use_hash=\"0\" hash=\"\"/><send $send/><copy catalog=\"\" file=\"\" catalog_to=\"\" mode=\"\" sub_dir=\"0\" save_last_n_files=\"0\" n_saved_files=\"0\"/><runprog prog=\"\" param=\"\"/><exist catalog=\"\" file=\"\" content=\"\" timeout=\"0\"/></record>"
    n=$((n + 1))
  done
  cat >"$cfg/config/arkemd_config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<config version="1" release="1" mark="ARKMDCFG"><profiles quantity="1"><profile default="1" name="$id" id="$id" active="1"/></profiles><settings><editor path="/usr/bin/kate"/></settings></config>
EOF
  cat >"$cfg/config/$id.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<profile version="1" release="1" mark="ARKMDPRF" id="$id">
  <settings timeout_inactivity="1" sleep_sec="0" sleep_millisec="0" send_timeout="8" recv_timeout="2" limit_auth="16" use_tls_1.2="1" limit_inactive="0" tls_turn_off="0" reset_timeout="0"/>
  <log catalog="$home/log" size="5120" debug_log="0" ext_debug_log="0" syslog="0" turn_off_report_log="0" protect_repeat="0"/>
  <error need_save="0" catalog="" file=""/>
  <crypto init="1" name="" psp="$psp" lsp="" ldap="" without_key="0" preloading_key="0"/>
  <file_param use_archive_in="1" catalog_archive_in="" use_archive_out="1" catalog_archive_out="" use_error_in="1" catalog_error_in="" mode_same_file="" use_sub_dir="1" sub_dir="" use_ticket="0" ticket_type=""/>
  <init_timer radio="0" time_hour="0" time_minute="0" period_hour="0" period_minute="0"/>
  $init_file
  $init_recv
  <init_modify radio="0" catalog="" file=""/>
  <actions quantity="$n">$records</actions>
  <init_client radio="0" recv_ip="" recv_port="9697" send_ip="" send_domen="" send_port="9698" tls_server=""/>
  <init_server radio="0" recv_ip="" recv_port="9698" need_cert="0" use_list="0" everyone="0" send_ip="" send_domen="" send_port="9697"/>
  <admit quantity="0"/>
  <init_gw_client radio="0" internal_device="" device="" is_router="1" is_local="0" local_adr="" virtual_adr="" ip_all="1" ip_select="0" ip_icmp="1" ip_igmp="0" ip_tcp="1" ip_udp="1" ip_esp="0" ip_ah="0" ip_pmi="0" ip_sctp="0" send_ip="" send_domen="" send_port="9699" tls_server=""/>
  <gw_client_adrs quantity="0"/>
  <gw_client_virtual quantity="0"/>
  <init_gw_server radio="0" recv_ip="" recv_port="9699" internal_device="" device="" is_router="1" is_local="0" local_adr="" virtual_adr="" ip_all="1" ip_select="0" ip_icmp="1" ip_igmp="0" ip_tcp="1" ip_udp="1" ip_esp="0" ip_ah="0" ip_pmi="0" ip_sctp="0"/>
  <gw_admit quantity="0"/>
  <gw_server_adrs quantity="0"/>
  <gw_server_virtual quantity="0"/>
  <init_fc radio="0" ip="" domen="" port="9700" tls_server="" login="" hash=""/>
  <fc_queue quantity="0"/>
  <init_fs radio="0" ip="" port="9700"/>
  <fs_allow quantity="0"/>
</profile>
EOF
}

no_send='ip="" domen="" port="9696" catalog="" file="" buf_len="5120" inactivity="0" tls="0" tls_server=""'
results=()

# ours TLS(0|1) -> "MB/s cpu_s rss_snd rss_rcv"
ours() {
  local tls=$1 port; port=$(free_port)
  local id_r="benchrcv$$" id_s="benchsnd$$" run="$work/run$tls"
  rm -rf "$run" "$work/in"/*; mkdir -p "$run"
  write_profile "$id_r" "$run/rcv" "$pki/server" '<init_file radio="0" catalog="" mask_file=""/>' \
    "<init_recv radio=\"1\" ip=\"127.0.0.1\" port=\"$port\" catalog=\"$work/in\" tls=\"$tls\" need_cert=\"$tls\"/>" \
    "CONSOLE|date +%s.%N &gt; $run/end|$no_send"
  write_profile "$id_s" "$run/snd" "$pki/client" "<init_file radio=\"1\" catalog=\"$run\" mask_file=\"go\"/>" \
    '<init_recv radio="0" ip="" port="9696" catalog="" tls="0" need_cert="0"/>' \
    "CONSOLE|date +%s.%N &gt; $run/start|$no_send" \
    "SENDFILE||ip=\"127.0.0.1\" domen=\"\" port=\"$port\" catalog=\"$work/data\" file=\"big.bin\" buf_len=\"$block_kib\" inactivity=\"0\" tls=\"$tls\" tls_server=\"localhost\"" \
    "CONSOLE|rm -f $run/go|$no_send"
  local sig_r="$run/rcv/.korvenia/arkemd/signal/$id_r" sig_s="$run/snd/.korvenia/arkemd/signal/$id_s"
  HOME="$run/rcv" "$prog" "$id_r"
  wait_for 20 test -s "$sig_r/arkemd.pid"; local pr; pr=$(cat "$sig_r/arkemd.pid"); pids+=("$pr")
  wait_for 20 listening "$port"
  HOME="$run/snd" "$prog" "$id_s"
  wait_for 20 test -s "$sig_s/arkemd.pid"; local ps; ps=$(cat "$sig_s/arkemd.pid"); pids+=("$ps")
  local c0=$(( $(cpu_ticks "$pr") + $(cpu_ticks "$ps") ))
  touch "$run/go"
  wait_for 600 test -s "$run/end" || { echo "bench: transfer did not end" >&2; tail -n 30 "$run"/*/log/arkemd.log >&2; exit 1; }
  local c1=$(( $(cpu_ticks "$pr") + $(cpu_ticks "$ps") ))
  cmp -s "$work/data/big.bin" "$work/in/big.bin" || { echo "bench: received file differs" >&2; exit 1; }
  local secs; secs=$(awk -v a="$(cat "$run/start")" -v b="$(cat "$run/end")" 'BEGIN {print b - a}')
  local out; out=$(awk -v n="$bytes" -v s="$secs" -v c=$(( c1 - c0 )) -v t="$tick" \
    'BEGIN {printf "%.1f %.2f", n / s / 1e6, c / t}')
  echo "$out $(peak_kib "$ps") $(peak_kib "$pr")"
  printf STOP >"$sig_r/arkemd.in"; printf STOP >"$sig_s/arkemd.in"
  wait_for 30 test ! -e "$sig_r/arkemd.pid"; wait_for 30 test ! -e "$sig_s/arkemd.pid"
}

# socat TLS(0|1) -> "MB/s cpu_s rss_snd rss_rcv"
socat_run() {
  local tls=$1 port; port=$(free_port)
  local listen="TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" connect="TCP:127.0.0.1:$port"
  if [ "$tls" = 1 ]; then
    listen="OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,cert=$pki/server/cert.pem,key=$pki/server/key.pem,cafile=$pki/ca.pem,verify=1"
    connect="OPENSSL:127.0.0.1:$port,cert=$pki/client/cert.pem,key=$pki/client/key.pem,cafile=$pki/ca.pem,verify=1,commonname=localhost"
  fi
  rm -f "$work/in/socat.bin"
  /usr/bin/time -f "%U %S %M" -o "$work/time_rcv" socat -u "$listen" "OPEN:$work/in/socat.bin,creat,trunc" &
  local rp=$!
  wait_for 20 listening "$port"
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
