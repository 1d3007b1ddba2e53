. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# gws: takes the client whose certificate it names on 198.18.0.2:9699; its
# network 198.51.100.0/24 lies behind its device vs. On the client's host the
# TUN device tgs stands for it, with the address 198.51.100.254/24.
arkemd_gw_server "$ex/gws" gws "$ex/pki/server" 198.18.0.2 9699 "$(arkemd_owner "$ex/pki/client/cert.pem")" \
  router vs tgs 198.51.100.0/24 198.51.100.254/24
HOME="$ex/gws" "$arkemd" gws
