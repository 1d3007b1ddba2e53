. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# fgs: the file server on 127.0.0.1:9700; the login alice, admitted with the
# client's certificate, has the queue Q1 below fgs/q1.
arkemd_fg_server "$ex/fgs" fgs "$ex/pki/server" 127.0.0.1 9700 \
  alice "$(arkemd_owner "$ex/pki/client/cert.pem")" "$ex/fgs/q1"
# fgc: the file client of alice's queue Q1, below fgc/q1.
arkemd_fg_client "$ex/fgc" fgc "$ex/pki/client" 127.0.0.1 9700 localhost alice "$ex/fgc/q1"
HOME="$ex/fgs" "$arkemd" fgs
HOME="$ex/fgc" "$arkemd" fgc
