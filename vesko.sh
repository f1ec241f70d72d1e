#!/usr/bin/env bash
# Runs vesko with the given arguments, installing what building it needs and (re)building first
# as needed. The program alone is built (no tests, no benchmarks), in a build folder of its own.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/install-deps.sh" --build
build="$root/build/vesko"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESKO_BUILD_TESTS=OFF \
    -DVESKO_BUILD_BENCH=OFF >&2
fi
cmake --build "$build" --target vesko >&2
exec "$build/vesko-cli/vesko" "$@"
