. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example}
arkemd_stop "$ex/relc" relc
arkemd_stop "$ex/rels" rels
