. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# gls: takes the client whose certificate it names on 198.18.0.2:9699. On the
# client's host the TUN device tls0 stands for it: this host's own address
# in the tunnel is 10.9.0.2, and the client routes 10.9.0.2/32 into tls0.
arkemd_gw_server "$ex/gls" gls "$ex/pki/server" 198.18.0.2 9699 "$(arkemd_owner "$ex/pki/client/cert.pem")" \
  local tls0 10.9.0.2 10.9.0.2/32
HOME="$ex/gls" "$arkemd" gls
