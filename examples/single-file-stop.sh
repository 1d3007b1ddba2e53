. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example}
arkemd_stop "$ex/filerecv" filerecv   # the sender has ended by itself
