# Sourced by scripts/example.sh and bench/daemon.sh: writes the configuration
# of one arkemd service below a HOME of its own, with one profile that is
# also the default. Texts go into XML attributes as they are given (escape
# "&", "<", ">" and quotes yourself).

# arkemd_send_attrs IP PORT FOLDER FILE BLOCK_KIB TLS  -> the send part of a SENDFILE
arkemd_send_attrs() {
  echo "ip=\"$1\" domen=\"\" port=\"$2\" catalog=\"$3\" file=\"$4\" buf_len=\"$5\" inactivity=\"0\" tls=\"$6\" tls_server=\"localhost\""
}

# arkemd_action TYPE NAME CONSOLE_COMMAND [SEND_ATTRS]  -> one action record
arkemd_action() {
  local send=${4:-'ip="" domen="" port="9696" catalog="" file="" buf_len="5120" inactivity="0" tls="0" tls_server=""'}
  echo "<record active=\"1\" type=\"$1\" name=\"$2\"><console prog=\"$3\" no_code=\"0\" use_hash=\"0\" hash=\"\"/><send $send/><copy catalog=\"\" file=\"\" catalog_to=\"\" mode=\"\" sub_dir=\"0\" save_last_n_files=\"0\" n_saved_files=\"0\"/><runprog prog=\"\" param=\"\"/><exist catalog=\"\" file=\"\" content=\"\" timeout=\"0\"/></record>"
}

# arkemd_profile HOME ID KEY_FOLDER TIMER_RADIO INIT_FILE INIT_RECV RECORD...
#   INIT_FILE: "radio catalog name"; INIT_RECV: "radio port catalog tls" (on 127.0.0.1)
# Logs go to HOME/log; the last error to HOME/log/last_error.txt.
arkemd_profile() {
  local home=$1 id=$2 psp=$3 timer=$4 file=($5) recv=($6)
  shift 6
  local cfg="$home/.korvenia/arkemd" records="" n=0
  for record in "$@"; do records+=$record; n=$((n + 1)); done
  mkdir -p "$cfg/config" "$cfg/signal/$id" "$home/log"
  cat >"$cfg/config/arkemd_config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<config version="1" release="1" mark="ARKMDCFG">
  <profiles quantity="1">
    <profile default="1" name="$id" id="$id" active="1"/>
  </profiles>
  <settings>
    <editor path="/usr/bin/kate"/>
  </settings>
</config>
EOF
  cat >"$cfg/config/$id.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<profile version="1" release="1" mark="ARKMDPRF" id="$id">
  <settings timeout_inactivity="1" sleep_sec="0" sleep_millisec="0" send_timeout="8" recv_timeout="2" limit_auth="16" use_tls_1.2="1" limit_inactive="0" tls_turn_off="0" reset_timeout="0"/>
  <log catalog="$home/log" size="5120" debug_log="0" ext_debug_log="0" syslog="0" turn_off_report_log="0" protect_repeat="0"/>
  <error need_save="1" catalog="$home/log" file="last_error.txt"/>
  <crypto init="1" name="" psp="$psp" lsp="" ldap="" without_key="0" preloading_key="0"/>
  <file_param use_archive_in="1" catalog_archive_in="" use_archive_out="1" catalog_archive_out="" use_error_in="1" catalog_error_in="" mode_same_file="" use_sub_dir="1" sub_dir="" use_ticket="0" ticket_type=""/>
  <init_timer radio="$timer" time_hour="0" time_minute="0" period_hour="0" period_minute="0"/>
  <init_file radio="${file[0]:-0}" catalog="${file[1]:-}" mask_file="${file[2]:-}"/>
  <init_recv radio="${recv[0]:-0}" ip="127.0.0.1" port="${recv[1]:-9696}" catalog="${recv[2]:-}" tls="${recv[3]:-0}" need_cert="${recv[3]:-0}"/>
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

# arkemd_listening PORT: something listens on the TCP port (state 0A).
arkemd_listening() { grep -qiE "^ *[0-9]+: [0-9A-F]+:$(printf '%04X' "$1") [0-9A-F:]+ 0A" /proc/net/tcp; }

# arkemd_free_port: a port above 20000 that nothing listens on.
arkemd_free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 30000))
    arkemd_listening "$p" || { echo "$p"; return 0; }
  done
  return 1
}

# arkemd_wait SECONDS COMMAND...: repeats the command until it succeeds.
arkemd_wait() {
  local limit=$(($1 * 20))
  shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.05; done
  return 1
}
