#!/usr/bin/env bash
# The road of a file, end to end, on this machine: two arkemd services on
# loopback, each with a fresh HOME below /tmp and throw-away test
# certificates. "rcv" waits for a file over TLS (client certificate
# required) and runs a checksum command when it arrives; "snd" sends the file
# once, by a one-time timer, with a SENDFILE action over TLS. The checksums
# of both sides are compared, both services are stopped and their answer
# files shown. Any failure exits non-zero.
#
# Runs the build tree's arkemd-standin (the service built against the crypto
# provider stand-in), or the program named by ARKEMD: an installed arkemd
# that loads the installed stand-in.
#
#   bash scripts/example.sh [BUILD_DIR]      (default: build)
#   ARKEMD=/opt/korvenia/arkemd/bin/arkemd bash scripts/example.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prog=${ARKEMD:-"$PWD/$build/service/arkemd-standin"}
[ -x "$prog" ] || { echo "example: $prog is missing; build first" >&2; exit 1; }

work=$(mktemp -d /tmp/arkemd-example.XXXXXX)
pids=()
ok=0
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ "$ok" = 1 ]; then rm -rf "$work"; else echo "example: files kept in $work" >&2; fi
}
trap cleanup EXIT

fail() {
  echo "example: $*" >&2
  for side in rcv snd; do
    for f in "$work/$side/log/arkemd.log" "$work/$side/.korvenia/arkemd/log/arkemd.log"; do
      [ -f "$f" ] && { echo "---- $f" >&2; tail -n 40 "$f" >&2; }
    done
  done
  exit 1
}

source scripts/arkemd_profile.sh
port=$(arkemd_free_port) || fail "no free port found"

echo "== test certificates"
bash tests/common/make_test_pki.sh "$work/pki"

echo "== configuration of rcv and snd (port $port)"
mkdir -p "$work/rcv/in" "$work/snd/out"
arkemd_profile "$work/rcv" rcv "$work/pki/server" 0 "" "1 $port $work/rcv/in 1" \
  "$(arkemd_action CONSOLE checksum "sha256sum $work/rcv/in/example.bin &gt; $work/rcv/sum.txt")"
arkemd_profile "$work/snd" snd "$work/pki/client" 1 "" "" \
  "$(arkemd_action SENDFILE send "" "$(arkemd_send_attrs 127.0.0.1 "$port" "$work/snd/out" example.bin 1024 1)")"
head -c $((5 * 1024 * 1024 + 12345)) /dev/urandom >"$work/snd/out/example.bin"

signal() { echo "$work/$1/.korvenia/arkemd/signal/$1/arkemd.$2"; }
pid_alive() { [ -s "$(signal "$1" pid)" ] && kill -0 "$(cat "$(signal "$1" pid)")" 2>/dev/null; }

echo "== starting rcv"
HOME="$work/rcv" "$prog" rcv || fail "rcv did not start"
arkemd_wait 20 pid_alive rcv || fail "rcv wrote no pid file"
pids+=("$(cat "$(signal rcv pid)")")
arkemd_wait 20 arkemd_listening "$port" || fail "rcv does not listen on $port"

echo "== starting snd"
HOME="$work/snd" "$prog" snd || fail "snd did not start"
# The one-time sender may have ended already.
pids+=("$(cat "$(signal snd pid)" 2>/dev/null || true)")

arkemd_wait 60 test -s "$work/rcv/sum.txt" || fail "the file did not arrive"
sent=$(sha256sum "$work/snd/out/example.bin" | cut -d' ' -f1)
received=$(cut -d' ' -f1 "$work/rcv/sum.txt")
echo "sha256 snd: $sent"
echo "sha256 rcv: $received"
[ "$sent" = "$received" ] || fail "checksums differ"
grep -q "Размер (байт): $(stat -c %s "$work/snd/out/example.bin")" "$work/rcv/log/arkemd_report.log" ||
  fail "the receiver's report does not show the file"

echo "== STOP"
for side in rcv snd; do printf STOP >"$(signal $side in)"; done
for side in rcv snd; do
  arkemd_wait 30 test ! -e "$(signal $side pid)" || fail "$side did not stop"
done
for side in rcv snd; do
  echo "$side arkemd.out: $(cat "$(signal $side out)")"
  [ "$(cat "$(signal $side out)")" = STOPPED ] || fail "$side did not answer STOPPED"
done
ok=1
echo "== example passed"
