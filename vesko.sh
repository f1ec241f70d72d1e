#!/usr/bin/env bash
# Runs vesko with the given arguments, installing dependencies and (re)building first as needed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$root/scripts/install-deps.sh" >&2
build="$root/build/release"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
cmake --build "$build" --target vesko >&2
exec "$build/vesko-cli/vesko" "$@"
