. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example}
arkemd_stop "$ex/gwc" gwc
arkemd_stop "$ex/gws" gws
