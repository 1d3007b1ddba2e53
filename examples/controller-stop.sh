. scripts/arkemd_profile.sh
ex=${EX:-/tmp/arkemd-example}
# The other product's STOP: the controller suspends the service, answers
# STOPPED and ends; the service waits for the next PROCEED.
arkemd_signal "$ex/clus/.korvenia/arkemd/signal/clus/arkemd_d.in" STOP
arkemd_wait 60 test ! -e "$ex/clus/.korvenia/arkemd/signal/clus/arkemd_d.pid"
cat "$ex/clus/.korvenia/arkemd/signal/clus/arkemd_d.out" && echo
arkemd_stop "$ex/clus" clus   # ends the service: it answers EXIT
