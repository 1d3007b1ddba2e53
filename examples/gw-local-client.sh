. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# glc: dials gls at 198.18.0.2:9699, whose certificate names localhost. On the
# server's host the TUN device tlc0 stands for it: this host's own address in
# the tunnel is 10.9.0.1, and the server routes 10.9.0.1/32 into tlc0.
arkemd_gw_client "$ex/glc" glc "$ex/pki/client" 198.18.0.2 9699 localhost \
  local tlc0 10.9.0.1 10.9.0.1/32
HOME="$ex/glc" "$arkemd" glc
