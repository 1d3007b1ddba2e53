#!/usr/bin/env bash
# Development helper: merges a work branch into main in the main checkout,
# one merge at a time. Usage: scripts/integrate.sh <branch>
set -euo pipefail
branch=$1
main=/work/main
exec 9>/work/.integrate.lock
flock 9
cd "$main"
if ! git merge --no-edit "$branch"; then
  git merge --abort || true
  echo "integrate: $branch does not merge cleanly into main; rebase it on main first" >&2
  exit 1
fi
echo "integrate: $branch merged into main at $(git rev-parse --short HEAD)"
