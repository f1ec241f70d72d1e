#!/usr/bin/env bash
# Runs the whole test suite: installs dependencies, checks the format, then builds and tests the
# bounded fuzz targets, an AddressSanitizer + UndefinedBehaviorSanitizer build, an optimised build
# and a ThreadSanitizer build of the concurrency suites. Each stage's tests run while the next stage
# builds (the builds at lower priority, so the tests keep their pace); their output is printed
# when they end, and a table of stage times last. Stops at the first failure: a failed test stage
# ends the run once the build beside it is done.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

# The interoperability tests drive an independent libp2p peer from the npm registry.
interop="$root/p2p/tests/interop"
if [ -f "$interop/package-lock.json" ] && [ ! -d "$interop/node_modules" ]; then
  (cd "$interop" && npm ci --no-audit --no-fund)
fi

# Line tables are enough for sanitizer reports and backtraces; full debug information would make
# up a third of the build time. The sanitizer builds also optimise less: they compile faster and
# their reports stay readable. g++'s -Og compiles in about 60% of -O1's time; for clang, -Og is -O1.
flags() { echo "-DCMAKE_${1}_FLAGS_RELWITHDEBINFO=$2 -g1 -DNDEBUG"; }
light=("$(flags C -O2)" "$(flags CXX -O2)")
light_fuzz=("$(flags C -O1)" "$(flags CXX -O1)")
light_sanitized=("$(flags C -Og)" "$(flags CXX -Og)")
common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKO_PCH=ON -DVESKO_UNITY=ON)
# ccache is used when installed (never required) and not switched off with CCACHE_DISABLE, as a
# measurement of a fresh machine's run does; the base directory lets clones share results.
case "${CCACHE_DISABLE:-}" in "" | 0 | false | no) use_ccache=1 ;; *) use_ccache=0 ;; esac
if [ "$use_ccache" = 1 ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  common+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  echo "=== builds use ccache ==="
else
  echo "=== builds without ccache ==="
fi

times_file="$root/build/stage-times"
mkdir -p "$root/build"
: >"$times_file"
now() { date +%s.%N; }
# timed <label> <command...>: runs the command and appends "<label> <wall s> <cpu s>" (CPU of the
# command and of everything it waited for) to the table.
timed() {
  local label=$1 start cpu status=0; shift
  start=$(now)
  { cpu=$( ("$@" >&3 || exit; times) | awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%.0f", s }'; exit "${PIPESTATUS[0]}"); } 3>&1 || status=$?
  awk -v l="$label" -v a="$start" -v b="$(now)" -v c="${cpu:-?}" 'BEGIN { printf "%s %.0f %s\n", l, b - a, c }' >>"$times_file"
  return "$status"
}

build() {
  local name=$1; shift
  echo "=== $name: build ==="
  nice -n 10 cmake -S "$root" -B "$root/build/$name" -G Ninja "${common[@]}" "$@" >/dev/null &&
    nice -n 10 cmake --build "$root/build/$name" -j "$jobs"
}
run_tests() {
  local name=$1
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

pending="" pending_pid=""
# Waits for the test stage running in the background and prints its output.
finish_tests() {
  [ -n "$pending" ] || return 0
  local status=0
  wait "$pending_pid" || status=$?
  echo "=== $pending: tests ==="
  cat "$root/build/$pending/ctest.log"
  [ "$status" = 0 ] || { echo "=== $pending: tests failed ===" >&2; exit "$status"; }
  pending=""
}
# stage <name> <cmake options...>: builds, then starts the tests in the background.
stage() {
  local name=$1; shift
  local status=0
  timed "$name-build" build "$name" "$@" || status=$?
  finish_tests
  [ "$status" = 0 ] || exit "$status"
  timed "$name-tests" run_tests "$name" >"$root/build/$name/ctest.log" 2>&1 &
  pending=$name pending_pid=$!
}

# The tree keeps the repository's own .clang-format; a file that differs ends the run at once,
# before anything is built.
echo "=== format ==="
(cd "$root" && git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' |
  xargs -0 clang-format --dry-run --Werror --style=file)

run_start=$(now)
stage fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESKO_BUILD_FUZZ=ON \
  -DVESKO_BUILD_BENCH=OFF "${light_fuzz[@]}"
stage asan -DVESKO_SANITIZE=address,undefined "${light_sanitized[@]}"
# Only this stage also runs the tests that wait out real timeouts. The tests' own code needs no
# optimising to check the optimised libraries, and builds much faster without it.
VESKO_LONG_TESTS=1 stage release "${light[@]}" -DVESKO_TEST_CXX_FLAGS=-O1
stage tsan -DVESKO_SANITIZE=thread -DVESKO_TSAN_SUBSET=ON "${light_sanitized[@]}"
finish_tests

echo "=== stage times (seconds; CPU is user + system) ==="
awk -v total="$(awk -v a="$run_start" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }')" '
  { split($1, p, "-"); wall[p[1], p[2]] = $2; cpu[p[1], p[2]] = $3; if (!(p[1] in seen)) { seen[p[1]]; order[n++] = p[1] } }
  END {
    printf "%-8s %11s %10s %11s %10s\n", "stage", "build wall", "build cpu", "tests wall", "tests cpu"
    for (i = 0; i < n; i++) { s = order[i]; printf "%-8s %11s %10s %11s %10s\n", s, wall[s, "build"], cpu[s, "build"], wall[s, "tests"], cpu[s, "tests"] }
    printf "total wall %s (stages overlap)\n", total
  }' "$times_file"
