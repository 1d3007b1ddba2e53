. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example}
arkemd_stop "$ex/glc" glc
arkemd_stop "$ex/gls" gls
