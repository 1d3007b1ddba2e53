. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
arkemd_d=${ARKEMD_D:-/opt/korvenia/arkemd/bin/arkemd_d}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# clus: a server relay (TLS in on 127.0.0.1:7444, plain out to 127.0.0.1:8000)
# in cluster mode: it waits for the controller's PROCEED.
ARKEMD_CLUSTER=1 arkemd_relay_server "$ex/clus" clus "$ex/pki/server" 127.0.0.1 7444 127.0.0.1 8000
HOME="$ex/clus" "$arkemd" clus
HOME="$ex/clus" "$arkemd_d" clus
