#!/usr/bin/env bash
# The road of a file, end to end, on this machine: two arkemd services on
# loopback, each with a fresh HOME below /tmp and throw-away test
# certificates. "rcv" waits for a file over TLS (client certificate
# required) and runs a checksum command when it arrives; "snd" sends the file
# once, by a one-time timer, with a SENDFILE action over TLS. The checksums
# of both sides are compared, both services are stopped and their answer
# files shown. Any failure exits non-zero.
#
# Runs the build tree's arkemd-standin (the service built against the crypto
# provider stand-in), never an installed program.
#
#   bash scripts/example.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prog="$PWD/$build/service/arkemd-standin"
[ -x "$prog" ] || { echo "example: $prog is missing; build first" >&2; exit 1; }

work=$(mktemp -d /tmp/arkemd-example.XXXXXX)
pids=()
ok=0
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ "$ok" = 1 ]; then rm -rf "$work"; else echo "example: files kept in $work" >&2; fi
}
trap cleanup EXIT

fail() {
  echo "example: $*" >&2
  for side in rcv snd; do
    for f in "$work/$side/log/arkemd.log" "$work/$side/.korvenia/arkemd/log/arkemd.log"; do
      [ -f "$f" ] && { echo "---- $f" >&2; tail -n 40 "$f" >&2; }
    done
  done
  exit 1
}

# A port nobody listens on (state 0A in /proc/net/tcp is LISTEN).
listening() { grep -qiE "^ *[0-9]+: [0-9A-F]+:$(printf '%04X' "$1") [0-9A-F:]+ 0A" /proc/net/tcp; }
port=0
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 30000))
  listening "$p" || { port=$p; break; }
done
[ "$port" != 0 ] || fail "no free port found"

echo "== test certificates"
bash tests/common/make_test_pki.sh "$work/pki"

# Writes the configuration file and the profile of one side.
#   side_setup ID NAME CRYPTO_FOLDER TIMER INIT_RECV ACTION
side_setup() {
  local id=$1 name=$2 psp=$3 timer=$4 recv=$5 action=$6
  local home="$work/$id" cfg="$work/$id/.korvenia/arkemd"
  mkdir -p "$cfg/config" "$cfg/signal/$id" "$home/log"
  cat >"$cfg/config/arkemd_config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<config version="1" release="1" mark="ARKMDCFG">
  <profiles quantity="1">
    <profile default="1" name="$name" id="$id" active="1"/>
  </profiles>
  <settings>
    <editor path="/usr/bin/kate"/>
  </settings>
</config>
EOF
  cat >"$cfg/config/$id.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<profile version="1" release="1" mark="ARKMDPRF" id="$id">
  <settings timeout_inactivity="1" sleep_sec="1" sleep_millisec="0" send_timeout="2" recv_timeout="2" limit_auth="16" use_tls_1.2="1" limit_inactive="0" tls_turn_off="0" reset_timeout="0"/>
  <log catalog="$home/log" size="5120" debug_log="0" ext_debug_log="0" syslog="0" turn_off_report_log="0" protect_repeat="0"/>
  <error need_save="1" catalog="$home/log" file="last_error.txt"/>
  <crypto init="1" name="" psp="$psp" lsp="" ldap="" without_key="0" preloading_key="0"/>
  <file_param use_archive_in="1" catalog_archive_in="" use_archive_out="1" catalog_archive_out="" use_error_in="1" catalog_error_in="" mode_same_file="" use_sub_dir="1" sub_dir="" use_ticket="0" ticket_type=""/>
  <init_timer radio="$timer" time_hour="0" time_minute="0" period_hour="0" period_minute="0"/>
  <init_file radio="0" catalog="" mask_file=""/>
  $recv
  <init_modify radio="0" catalog="" file=""/>
  <actions quantity="1">
    <record active="1" type="$action" name="$name">
      $(action_parts "$action")
    </record>
  </actions>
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

# The five parts of the one action of each side.
action_parts() {
  local console="" send='ip="" domen="" port="9696" catalog="" file="" buf_len="5120" inactivity="0" tls="0" tls_server=""'
  if [ "$1" = CONSOLE ]; then
    console="sha256sum $work/rcv/in/example.bin &gt; $work/rcv/sum.txt"
  else
    send="ip=\"127.0.0.1\" domen=\"\" port=\"$port\" catalog=\"$work/snd/out\" file=\"example.bin\" buf_len=\"1024\" inactivity=\"0\" tls=\"1\" tls_server=\"localhost\""
  fi
  cat <<EOF
<console prog="$console" no_code="0" use_hash="0" hash=""/>
      <send $send/>
      <copy catalog="" file="" catalog_to="" mode="" sub_dir="0" save_last_n_files="0" n_saved_files="0"/>
      <runprog prog="" param=""/>
      <exist catalog="" file="" content="" timeout="0"/>
EOF
}

echo "== configuration of rcv and snd (port $port)"
mkdir -p "$work/rcv/in" "$work/snd/out"
side_setup rcv "Приём файла" "$work/pki/server" 0 \
  "<init_recv radio=\"1\" ip=\"127.0.0.1\" port=\"$port\" catalog=\"$work/rcv/in\" tls=\"1\" need_cert=\"1\"/>" CONSOLE
side_setup snd "Отправка файла" "$work/pki/client" 1 \
  '<init_recv radio="0" ip="" port="9696" catalog="" tls="0" need_cert="0"/>' SENDFILE
head -c $((5 * 1024 * 1024 + 12345)) /dev/urandom >"$work/snd/out/example.bin"

signal() { echo "$work/$1/.korvenia/arkemd/signal/$1/arkemd.$2"; }
wait_for() {  # seconds command...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
pid_alive() { [ -s "$(signal "$1" pid)" ] && kill -0 "$(cat "$(signal "$1" pid)")" 2>/dev/null; }

echo "== starting rcv"
HOME="$work/rcv" "$prog" rcv || fail "rcv did not start"
wait_for 20 pid_alive rcv || fail "rcv wrote no pid file"
pids+=("$(cat "$(signal rcv pid)")")
wait_for 20 listening "$port" || fail "rcv does not listen on $port"

echo "== starting snd"
HOME="$work/snd" "$prog" snd || fail "snd did not start"
wait_for 20 pid_alive snd && pids+=("$(cat "$(signal snd pid)")") || true

wait_for 60 test -s "$work/rcv/sum.txt" || fail "the file did not arrive"
sent=$(sha256sum "$work/snd/out/example.bin" | cut -d' ' -f1)
received=$(cut -d' ' -f1 "$work/rcv/sum.txt")
echo "sha256 snd: $sent"
echo "sha256 rcv: $received"
[ "$sent" = "$received" ] || fail "checksums differ"
grep -q "Размер (байт): $(stat -c %s "$work/snd/out/example.bin")" "$work/rcv/log/arkemd_report.log" ||
  fail "the receiver's report does not show the file"

echo "== STOP"
for side in rcv snd; do printf STOP >"$(signal $side in)"; done
for side in rcv snd; do
  wait_for 30 test ! -e "$(signal $side pid)" || fail "$side did not stop"
done
for side in rcv snd; do
  echo "$side arkemd.out: $(cat "$(signal $side out)")"
  [ "$(cat "$(signal $side out)")" = STOPPED ] || fail "$side did not answer STOPPED"
done
ok=1
echo "== example passed"
