#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Safe to run again: packages already there are left as they are.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$(grep -v '^#' "$here/packages.txt" | grep -v '^$' | tr '\n' ' ')
export DEBIAN_FRONTEND=noninteractive
# Two runs on one machine (the test command beside the stress test) take
# turns; apt's own locks are waited for, not failed on.
exec 9>/var/lock/arkem-install-deps.lock
flock 9
apt-get -o DPkg::Lock::Timeout=600 update -qq
# shellcheck disable=SC2086
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $packages >/dev/null
echo "install-deps: packages ready"
