. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example} arkemd=${ARKEMD:-/opt/korvenia/arkemd/bin/arkemd}
[ -d "$ex/pki" ] || bash tests/common/make_test_pki.sh "$ex/pki"   # throw-away keys
# gwc: dials gws at 198.18.0.2:9699, whose certificate names localhost; its
# network 192.0.2.0/24 lies behind its device vc. On the server's host the
# TUN device tgc stands for it, with the address 192.0.2.254/24.
arkemd_gw_client "$ex/gwc" gwc "$ex/pki/client" 198.18.0.2 9699 localhost \
  router vc tgc 192.0.2.0/24 192.0.2.254/24
HOME="$ex/gwc" "$arkemd" gwc
