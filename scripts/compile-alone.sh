#!/usr/bin/env bash
# Checks that every source file of the tests compiles alone, as a plain
# build with tests (`cmake -S . -B b && cmake --build b`, no unity batches)
# compiles it: the builds that run tests compile a test program's files
# eight at a time as one, where a file that misses an include still compiles
# on what a file before it in its batch included. (The sources of the
# programs and libraries are compiled alone by scripts/build-plain.sh.)
#   bash scripts/compile-alone.sh [BUILD_DIR] [JOBS]   (default: build-alone, all cores)
#
# It configures BUILD_DIR as the plain build with tests and takes each test
# file's own compile command from its compile_commands.json, with the
# precompiled header every test file gets in that build, and runs it as a
# syntax check that stops once the whole file is parsed: each file is
# compiled from a wrapper that includes it and then fails on purpose with
# -Wfatal-errors, so the compiler never goes on to instantiate the
# templates the file used (most of a full check's time). What it catches is
# what a missing include brings: a name, type or macro that the file uses and
# nothing it includes declares. A file passes when the only error is the
# wrapper's own; any other error fails the check, with the file named.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=${1:-build-alone}
jobs=${2:-$(nproc)}
# A cache keeps every switch it was once given: the test switches are set
# here whatever the folder held before.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARKEM_TESTS=ON -DARKEM_UNITY=OFF \
  -DARKEM_SANITIZE=OFF -DARKEM_TSAN=OFF -DARKEM_FUZZ=OFF -DARKEM_BENCH=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
dir=$(cd "$dir" && pwd)
work="$dir/compile-alone"
rm -rf "$work"
mkdir -p "$work"

# The precompiled header of the tests, built once in the background while the
# commands are written; every test file is checked with it (the programs
# with a header of their own, the windows' tests, include the same headers).
cmake --build "$dir" --target arkem_test_pch >"$work/pch.log" 2>&1 &
pch_build=$!

# One line a test file: the folder to run in, and its command turned into
# the check: the wrapper in place of the file, syntax only, no output file,
# no warnings (the real builds show them), the first error fatal.
cat >"$work/commands.cmake" <<'EOF'
file(READ "${DB}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(pch "")
set(lines "")
foreach(i RANGE ${last})
  string(JSON command GET "${json}" ${i} command)
  if(pch STREQUAL "" AND command MATCHES " -include ([^ ]*/arkem_test_pch\\.dir/cmake_pch\\.hxx)( |$)")
    set(pch "${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  if(NOT file MATCHES "^${ROOT}/tests/.*\\.cpp$")
    continue()
  endif()
  string(JSON directory GET "${json}" ${i} directory)
  string(JSON command GET "${json}" ${i} command)
  string(REPLACE "${ROOT}/" "" rel "${file}")
  string(REPLACE "/" "__" wrapper "${rel}")
  set(wrapper "${WORK}/${wrapper}")
  file(WRITE "${wrapper}"
    "#include \"${file}\"\n"
    "static_assert(false, \"compile-alone: the end of ${rel}\");\n")
  string(REGEX REPLACE " -o [^ ]+ -c [^ ]+$" " -fsyntax-only -w -Wfatal-errors ${wrapper}" command "${command}")
  if(NOT pch STREQUAL "")
    string(REGEX REPLACE " -include [^ ]*/cmake_pch\\.hxx( |$)" " -include ${pch}\\1" command "${command}")
  endif()
  # -pthread only defines _REENTRANT, which the shared header was built without.
  string(REPLACE " -pthread " " " command "${command}")
  string(APPEND lines "${rel}\t${directory}\t${command}\n")
endforeach()
file(WRITE "${OUT}" "${lines}")
EOF
cmake -DDB="$dir/compile_commands.json" -DROOT="$root" -DWORK="$work" -DOUT="$work/commands.txt" \
  -P "$work/commands.cmake"
if ! wait "$pch_build"; then
  cat "$work/pch.log"
  echo "compile-alone: the precompiled header of the tests does not build"
  exit 1
fi
files=$(wc -l <"$work/commands.txt")
if [ "$files" -eq 0 ]; then
  echo "compile-alone: no test file in $dir/compile_commands.json"
  exit 1
fi

check_one() {
  local rel dir command out errors
  IFS=$'\t' read -r rel dir command <<<"$1"
  out=$(cd "$dir" && eval "$command" 2>&1) && {
    echo "compile-alone: $rel: the wrapper's end was not reached"
    return 1
  }
  errors=$(grep -E '(fatal )?error:' <<<"$out" || true)
  if [ "$(grep -c . <<<"$errors")" -eq 1 ] && grep -q "compile-alone: the end of $rel" <<<"$errors"; then
    return 0
  fi
  echo "compile-alone: $rel does not compile alone:"
  grep -v "compile-alone: the end of" <<<"$out" | head -n 20
  return 1
}
export -f check_one
if tr '\n' '\0' <"$work/commands.txt" | xargs -0 -n1 -P"$jobs" bash -c 'check_one "$1"' _; then
  echo "compile-alone: all $files test files compile alone"
else
  echo "compile-alone: test files above do not compile alone (each must include what it uses)"
  exit 1
fi
