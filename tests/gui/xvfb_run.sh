#!/usr/bin/env bash
# Runs one GUI test program under an X server of its own: a private Xvfb that
# picks a free display itself (-displayfd) and accepts only clients holding
# this run's cookie. Used as the CROSSCOMPILING_EMULATOR of every GUI test,
# so test discovery and every single test each get a fresh server.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/arkemd-xvfb.XXXXXX)
auth=$work/Xauthority
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The server reads the cookie at start; the display number is added for the
# client once the server has chosen it.
xauth -q -f "$auth" add :0 . "$cookie" 2>/dev/null
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset -auth "$auth" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
stop() {
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 143' TERM INT HUP
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    cat "$work/xvfb.log" >&2
    echo "Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.05
done
display=$(head -n1 "$work/display")
if [ -z "$display" ]; then
  echo "Xvfb gave no display number" >&2
  exit 1
fi
xauth -q -f "$auth" add ":$display" . "$cookie"
export DISPLAY=":$display" XAUTHORITY="$auth"
# A GTK warning or critical fails the test; no accessibility bus, and
# settings in memory (file choosers otherwise try D-Bus).
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export G_DEBUG=fatal-warnings NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$@"
