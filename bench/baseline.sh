# Sourced by the benchmark scripts that measure an older build beside the
# current one in the same run ("before" and "after" on the same machine, at
# the same moment, on the same data).
#
# With BASELINE_REV=<git revision> in the environment, `baseline_build
# TARGET...` builds those targets of that revision (Release, no tests) in
# <repo>/build-baseline-<short revision>, from a detached git worktree in a
# temporary folder that goes again as soon as the build is done (and at exit
# when the build fails), and sets baseline_dir to that build folder and
# baseline_rev to the short revision. Without BASELINE_REV it builds nothing
# and both stay empty. Call it before the script sets its own exit trap,
# which it replaces while it builds. A revision never changes: a build
# folder whose stamp names every target asked for is used as it is.
# BENCH_JOBS sets the build's parallel jobs (all cores when unset).
#
# The baseline's programs (the service, the provider stand-in) are driven by
# the current tree's benchmark programs, which write the profiles: pick a
# baseline whose profile files the current tree still writes.
baseline_dir="" baseline_rev=""
baseline_tree=""
baseline_drop_tree() {
  [ -n "$baseline_tree" ] || return 0
  git worktree remove --force "$baseline_tree" 2>/dev/null || rm -rf "$baseline_tree"
  git worktree prune 2>/dev/null || true
  baseline_tree=""
}
baseline_build() {  # TARGET... (run from the top of the repository)
  [ -n "${BASELINE_REV:-}" ] || return 0
  local rev
  rev=$(git rev-parse --short=7 --verify --quiet "${BASELINE_REV}^{commit}") ||
    { echo "bench: BASELINE_REV=$BASELINE_REV names no revision" >&2; exit 1; }
  baseline_rev=$rev
  baseline_dir="$PWD/build-baseline-$rev"
  local stamp="$baseline_dir/bench-targets" missing=0 t
  for t in "$@"; do grep -qxF "$t" "$stamp" 2>/dev/null || missing=1; done
  [ "$missing" = 1 ] || return 0
  # The cache of a build folder names the source folder it came from, and
  # each build comes from a fresh temporary worktree: start the folder anew
  # (ccache keeps the rebuild short).
  rm -rf "$baseline_dir"
  baseline_tree=$(mktemp -d /tmp/arkem-baseline.XXXXXX)
  rmdir "$baseline_tree"
  # A build that fails ends the script: the worktree goes with it. (This is
  # why the scripts call baseline_build before they set their own exit trap.)
  trap baseline_drop_tree EXIT
  git worktree add --detach --quiet "$baseline_tree" "$rev"
  echo "bench: building $* of $rev in $baseline_dir" >&2
  cmake -S "$baseline_tree" -B "$baseline_dir" -DCMAKE_BUILD_TYPE=Release -DARKEM_TESTS=OFF >/dev/null
  cmake --build "$baseline_dir" -j"${BENCH_JOBS:-$(nproc)}" --target "$@" >/dev/null
  baseline_drop_tree
  trap - EXIT
  printf '%s\n' "$@" >"$stamp"
}
