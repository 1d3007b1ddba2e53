. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# filerecv: takes a file over TLS on 127.0.0.1:9696, then writes its checksum.
arkemd_profile "$ex/filerecv" filerecv "$ex/pki/server" 0 "" "1 9696 $ex/filerecv/in 1" \
  "$(arkemd_action CONSOLE checksum "sha256sum $ex/filerecv/in/report.csv &gt; $ex/filerecv/sum.txt")"
# filesend: sends out/report.csv once, at its start (a timer of all zeros).
arkemd_profile "$ex/filesend" filesend "$ex/pki/client" 1 "" "" \
  "$(arkemd_action SENDFILE send "" "$(arkemd_send_attrs 127.0.0.1 9696 "$ex/filesend/out" report.csv 1024 1)")"
mkdir -p "$ex/filerecv/in" "$ex/filesend/out"
echo "a file to send" >"$ex/filesend/out/report.csv"
HOME="$ex/filerecv" "$arkemd" filerecv
HOME="$ex/filesend" "$arkemd" filesend
