# Sourced by scripts/example.sh, bench/daemon.sh and the examples under
# examples/: writes the configuration of one arkemd service below a HOME of
# its own, with one profile that is also the default (a configuration that
# HOME held before is replaced). Texts go into XML attributes as they are
# given (escape "&", "<", ">" and quotes yourself).
#
# The forms, one function each (source this file, then call one):
#   arkemd_profile        a timer, file or receive profile with its actions
#   arkemd_relay_server   the TLS server relay
#   arkemd_relay_client   the TLS client relay
#   arkemd_gw_server      the IP gateway's server side, router or local mode
#   arkemd_gw_client      the IP gateway's client side, router or local mode
#   arkemd_fg_server      the file gateway's server: one login with one queue
#   arkemd_fg_client      the file gateway's client of that queue
# With ARKEMD_CLUSTER=1 in the environment a form writes its profile in
# cluster mode (the key preloaded), the mode the controller arkemd_d drives.
# arkemd_owner CERT prints a certificate's owner as the admission lists hold it;
# arkemd_signal writes a word into a signal file, arkemd_stop stops a service.
# Every form makes the HOME's log folder (HOME/log) and the profile's signal
# folder; the logs and the last error go to HOME/log.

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
arkemd_profile() {
  local home=$1 id=$2 psp=$3 timer=$4 file=($5) recv=($6)
  shift 6
  local records="" n=0
  for record in "$@"; do records+=$record; n=$((n + 1)); done
  local _ak_timer="<init_timer radio=\"$timer\" time_hour=\"0\" time_minute=\"0\" period_hour=\"0\" period_minute=\"0\"/>"
  local _ak_file="<init_file radio=\"${file[0]:-0}\" catalog=\"${file[1]:-}\" mask_file=\"${file[2]:-}\"/>"
  local _ak_recv="<init_recv radio=\"${recv[0]:-0}\" ip=\"127.0.0.1\" port=\"${recv[1]:-9696}\" catalog=\"${recv[2]:-}\" tls=\"${recv[3]:-0}\" need_cert=\"${recv[3]:-0}\"/>"
  local _ak_actions="<actions quantity=\"$n\">$records</actions>"
  arkemd_write_profile "$home" "$id" "$psp"
}

# arkemd_relay_server HOME ID KEY_FOLDER LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT
#   TLS in on LISTEN_IP:LISTEN_PORT, plain out to TARGET_IP:TARGET_PORT. A
#   client must show a certificate, and any that the key folder's ca.pem
#   trusts is admitted.
arkemd_relay_server() {
  local _ak_server="<init_server radio=\"1\" recv_ip=\"$4\" recv_port=\"$5\" need_cert=\"1\" use_list=\"0\" everyone=\"0\" send_ip=\"$6\" send_domen=\"\" send_port=\"$7\"/>"
  arkemd_write_profile "$1" "$2" "$3"
}

# arkemd_relay_client HOME ID KEY_FOLDER LISTEN_IP LISTEN_PORT SERVER_IP SERVER_PORT SERVER_NAME
#   Plain in on LISTEN_IP:LISTEN_PORT, TLS out to the server relay at
#   SERVER_IP:SERVER_PORT, whose certificate must name SERVER_NAME.
arkemd_relay_client() {
  local _ak_client="<init_client radio=\"1\" recv_ip=\"$4\" recv_port=\"$5\" send_ip=\"$6\" send_domen=\"\" send_port=\"$7\" tls_server=\"$8\"/>"
  arkemd_write_profile "$1" "$2" "$3"
}

# The device of a gateway side, from the words of its mode:
#   router INTERNAL_DEVICE DEVICE NETWORK TUNNEL_ADDRESS
#   local DEVICE LOCAL_ADDRESS VIRTUAL_ADDRESS
# Sets the caller's _ak_dev (the side's device attributes), _ak_adrs and
# _ak_virtual (the contents of its two address lists).
_arkemd_gw_device() {
  local protocols='ip_all="1" ip_select="0" ip_icmp="1" ip_igmp="0" ip_tcp="1" ip_udp="1" ip_esp="0" ip_ah="0" ip_pmi="0" ip_sctp="0"'
  case $1 in
    router)
      _ak_dev="internal_device=\"$2\" device=\"$3\" is_router=\"1\" is_local=\"0\" local_adr=\"\" virtual_adr=\"\" $protocols"
      _ak_adrs="quantity=\"1\"><address ip=\"\" domen=\"\" net=\"$4\" name=\"\"/>"
      _ak_virtual="quantity=\"1\"><address ip=\"$5\" name=\"\"/>" ;;
    local)
      _ak_dev="internal_device=\"\" device=\"$2\" is_router=\"0\" is_local=\"1\" local_adr=\"$3\" virtual_adr=\"$4\" $protocols"
      _ak_adrs='quantity="0">'
      _ak_virtual='quantity="0">' ;;
    *)
      echo "arkemd_profile.sh: a gateway side is \"router\" or \"local\", not \"$1\"" >&2
      return 1 ;;
  esac
}

# arkemd_gw_server HOME ID KEY_FOLDER LISTEN_IP LISTEN_PORT CLIENT_OWNER MODE...
#   MODE: router INTERNAL_DEVICE DEVICE NETWORK TUNNEL_ADDRESS
#      or local DEVICE LOCAL_ADDRESS VIRTUAL_ADDRESS
#   DEVICE names the TUN device that stands for this side on the client's
#   host; CLIENT_OWNER is the owner of the one client admitted (arkemd_owner).
arkemd_gw_server() {
  local _ak_dev _ak_adrs _ak_virtual
  _arkemd_gw_device "${@:7}" || return 1
  local _ak_gws="<init_gw_server radio=\"1\" recv_ip=\"$4\" recv_port=\"$5\" $_ak_dev/>"
  local _ak_gw_admit="<gw_admit quantity=\"1\"><user subject=\"$6\"/></gw_admit>"
  local _ak_gws_adrs="<gw_server_adrs $_ak_adrs</gw_server_adrs>"
  local _ak_gws_virtual="<gw_server_virtual $_ak_virtual</gw_server_virtual>"
  arkemd_write_profile "$1" "$2" "$3"
}

# arkemd_gw_client HOME ID KEY_FOLDER SERVER_IP SERVER_PORT SERVER_NAME MODE...
#   MODE as for the server; DEVICE names the TUN device that stands for this
#   side on the server's host.
arkemd_gw_client() {
  local _ak_dev _ak_adrs _ak_virtual
  _arkemd_gw_device "${@:7}" || return 1
  local _ak_gwc="<init_gw_client radio=\"1\" $_ak_dev send_ip=\"$4\" send_domen=\"\" send_port=\"$5\" tls_server=\"$6\"/>"
  local _ak_gwc_adrs="<gw_client_adrs $_ak_adrs</gw_client_adrs>"
  local _ak_gwc_virtual="<gw_client_virtual $_ak_virtual</gw_client_virtual>"
  arkemd_write_profile "$1" "$2" "$3"
}

# The queue Q1 of a file gateway side below FOLDER, whose folders it makes:
# in (files received), out (files to send, and the receipts of files
# received), ticket (the receipts of files sent).
_arkemd_fg_queue() {
  (umask 022 && mkdir -p "$1/in" "$1/out" "$1/ticket")
  echo "<queue id=\"Q1\" in_dir=\"$1/in\" out_dir=\"$1/out\" out_sign=\"1\" save_ticket=\"1\" ticket_dir=\"$1/ticket\" out_ticket_sign=\"0\"/>"
}

# Receipts in XML for every file received; a file received twice is kept
# under a numbered name.
_arkemd_fg_file_param='<file_param use_archive_in="1" catalog_archive_in="" use_archive_out="1" catalog_archive_out="" use_error_in="1" catalog_error_in="" mode_same_file="ADD_NUM" use_sub_dir="1" sub_dir="" use_ticket="1" ticket_type="XML"/>'

# arkemd_fg_server HOME ID KEY_FOLDER LISTEN_IP LISTEN_PORT LOGIN CLIENT_OWNER QUEUE_FOLDER
#   One login without a password (the configurator sets one: it is stored
#   scrambled), admitted with a certificate of CLIENT_OWNER, with its queue Q1.
arkemd_fg_server() {
  local queue
  queue=$(_arkemd_fg_queue "$8") || return 1
  local _ak_file_param=$_arkemd_fg_file_param
  local _ak_fs="<init_fs radio=\"1\" ip=\"$4\" port=\"$5\"/>"
  local _ak_fs_allow="<fs_allow quantity=\"1\"><allow active=\"1\" name=\"$6\" login=\"$6\" hash=\"\"><fs_admit quantity=\"1\"><user subject=\"$7\"/></fs_admit><fs_queue quantity=\"1\">$queue</fs_queue></allow></fs_allow>"
  arkemd_write_profile "$1" "$2" "$3"
}

# arkemd_fg_client HOME ID KEY_FOLDER SERVER_IP SERVER_PORT SERVER_NAME LOGIN QUEUE_FOLDER
arkemd_fg_client() {
  local queue
  queue=$(_arkemd_fg_queue "$8") || return 1
  local _ak_file_param=$_arkemd_fg_file_param
  local _ak_fc="<init_fc radio=\"1\" ip=\"$4\" domen=\"\" port=\"$5\" tls_server=\"$6\" login=\"$7\" hash=\"\"/>"
  local _ak_fc_queue="<fc_queue quantity=\"1\">$queue</fc_queue>"
  arkemd_write_profile "$1" "$2" "$3"
}

# arkemd_owner CERT: the owner of a PEM certificate, its most specific
# attribute first, as the admission lists hold it.
arkemd_owner() {
  openssl x509 -in "$1" -noout -subject -nameopt RFC2253,-esc_msb,utf8 | sed 's/^subject=//'
}

# arkemd_write_profile HOME ID KEY_FOLDER: the configuration and the profile;
# a part that the calling form set (its _ak_* variables) replaces the idle one.
arkemd_write_profile() {
  local home=$1 id=$2 psp=$3
  local cfg="$home/.korvenia/arkemd"
  local file_param=${_ak_file_param:-'<file_param use_archive_in="1" catalog_archive_in="" use_archive_out="1" catalog_archive_out="" use_error_in="1" catalog_error_in="" mode_same_file="" use_sub_dir="1" sub_dir="" use_ticket="0" ticket_type=""/>'}
  local timer=${_ak_timer:-'<init_timer radio="0" time_hour="0" time_minute="0" period_hour="0" period_minute="0"/>'}
  local file=${_ak_file:-'<init_file radio="0" catalog="" mask_file=""/>'}
  local recv=${_ak_recv:-'<init_recv radio="0" ip="127.0.0.1" port="9696" catalog="" tls="0" need_cert="0"/>'}
  local actions=${_ak_actions:-'<actions quantity="0"/>'}
  local client=${_ak_client:-'<init_client radio="0" recv_ip="" recv_port="9697" send_ip="" send_domen="" send_port="9698" tls_server=""/>'}
  local server=${_ak_server:-'<init_server radio="0" recv_ip="" recv_port="9698" need_cert="0" use_list="0" everyone="0" send_ip="" send_domen="" send_port="9697"/>'}
  local gwc=${_ak_gwc:-'<init_gw_client radio="0" internal_device="" device="" is_router="1" is_local="0" local_adr="" virtual_adr="" ip_all="1" ip_select="0" ip_icmp="1" ip_igmp="0" ip_tcp="1" ip_udp="1" ip_esp="0" ip_ah="0" ip_pmi="0" ip_sctp="0" send_ip="" send_domen="" send_port="9699" tls_server=""/>'}
  local gwc_adrs=${_ak_gwc_adrs:-'<gw_client_adrs quantity="0"/>'}
  local gwc_virtual=${_ak_gwc_virtual:-'<gw_client_virtual quantity="0"/>'}
  local gws=${_ak_gws:-'<init_gw_server radio="0" recv_ip="" recv_port="9699" internal_device="" device="" is_router="1" is_local="0" local_adr="" virtual_adr="" ip_all="1" ip_select="0" ip_icmp="1" ip_igmp="0" ip_tcp="1" ip_udp="1" ip_esp="0" ip_ah="0" ip_pmi="0" ip_sctp="0"/>'}
  local gw_admit=${_ak_gw_admit:-'<gw_admit quantity="0"/>'}
  local gws_adrs=${_ak_gws_adrs:-'<gw_server_adrs quantity="0"/>'}
  local gws_virtual=${_ak_gws_virtual:-'<gw_server_virtual quantity="0"/>'}
  local fc=${_ak_fc:-'<init_fc radio="0" ip="" domen="" port="9700" tls_server="" login="" hash=""/>'}
  local fc_queue=${_ak_fc_queue:-'<fc_queue quantity="0"/>'}
  local fs=${_ak_fs:-'<init_fs radio="0" ip="" port="9700"/>'}
  local fs_allow=${_ak_fs_allow:-'<fs_allow quantity="0"/>'}
  # Folders that no other account may write, whatever the umask: the
  # per-user root and every level above it must be so.
  (umask 022 && mkdir -p "$cfg/config" "$cfg/signal/$id" "$home/log")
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
  <crypto init="1" name="" psp="$psp" lsp="" ldap="" without_key="0" preloading_key="${ARKEMD_CLUSTER:-0}"/>
  $file_param
  $timer
  $file
  $recv
  <init_modify radio="0" catalog="" file=""/>
  $actions
  $client
  $server
  <admit quantity="0"/>
  $gwc
  $gwc_adrs
  $gwc_virtual
  $gws
  $gw_admit
  $gws_adrs
  $gws_virtual
  $fc
  $fc_queue
  $fs
  $fs_allow
</profile>
EOF
}

# arkemd_signal FILE WORD: writes a word into a signal file (arkemd.in,
# arkemd_d.in) whole: to another name in its folder, then renamed into place,
# so that the program never takes a word half-written.
arkemd_signal() {
  printf '%s' "$2" >"$1.new.$$" && mv -f "$1.new.$$" "$1"
}

# arkemd_stop HOME ID: STOP to the service of the profile ID whose HOME is
# HOME; waits (at most 60 s) until it has ended, then prints its answer.
arkemd_stop() {
  local signal="$1/.korvenia/arkemd/signal/$2"
  arkemd_signal "$signal/arkemd.in" STOP || return 1
  arkemd_wait 60 test ! -e "$signal/arkemd.pid" || { echo "arkemd_stop: $2 has not ended" >&2; return 1; }
  cat "$signal/arkemd.out" && echo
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
