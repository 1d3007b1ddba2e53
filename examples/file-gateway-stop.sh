. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example}
arkemd_stop "$ex/fgc" fgc
arkemd_stop "$ex/fgs" fgs
