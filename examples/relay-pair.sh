. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# relc: plain in on 127.0.0.1:7000, TLS out to rels, whose certificate names localhost.
arkemd_relay_client "$ex/relc" relc "$ex/pki/client" 127.0.0.1 7000 127.0.0.1 7443 localhost
# rels: TLS in on 127.0.0.1:7443, plain out to the target 127.0.0.1:8000.
arkemd_relay_server "$ex/rels" rels "$ex/pki/server" 127.0.0.1 7443 127.0.0.1 8000
HOME="$ex/rels" "$arkemd" rels
HOME="$ex/relc" "$arkemd" relc
