#!/usr/bin/env bash
# Runs the whole test suite: installs dependencies, then builds and tests in turn the bounded fuzz
# targets, a ThreadSanitizer build of the concurrency suites, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and an optimised build (whose summary is printed last). Stops
# at the first failure.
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
# up a third of the build time. The sanitizer build also optimises less: it compiles faster and its
# reports stay readable.
flags() { echo "-DCMAKE_${1}_FLAGS_RELWITHDEBINFO=$2 -g1 -DNDEBUG"; }
light=("$(flags C -O2)" "$(flags CXX -O2)")
light_asan=("$(flags C -O1)" "$(flags CXX -O1)")

stage() {
  local name=$1; shift
  echo "=== $name ==="
  cmake -S "$root" -B "$root/build/$name" -G Ninja "$@" >/dev/null
  cmake --build "$root/build/$name" -j "$jobs"
  (cd "$root/build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

stage fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESKO_BUILD_FUZZ=ON \
  -DVESKO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light[@]}"
stage tsan -DVESKO_SANITIZE=thread -DVESKO_TSAN_SUBSET=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light[@]}"
stage asan -DVESKO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light_asan[@]}"
# Only the last stage also runs the tests that wait out real timeouts.
VESKO_LONG_TESTS=1 stage release -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light[@]}"
