#!/usr/bin/env bash
# Installs what vesko needs on Debian 12: with --build, only what building the `vesko` program
# takes; without it, also what the test suite and the benchmarks run (GoogleTest, clang for the
# fuzz targets, clang-format for the style check, Node.js for the independent libp2p peer,
# restic and borg, the engines the benchmarks compare with). Idempotent: does nothing when all
# packages are present. Must run as root (or via sudo) when something is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libsodium-dev libssl-dev libargon2-dev libbrotli-dev libasio-dev libtbb-dev libfmt-dev libexpected-dev
  zlib1g-dev libdeflate-dev
)
case "${1:-}" in
  --build) ;;
  "")
    packages+=(
      git libgtest-dev libgmock-dev libbenchmark-dev
      clang libclang-rt-14-dev clang-format
      b3sum argon2 brotli iproute2 nftables strace util-linux procps
      restic borgbackup
      librocksdb-dev liblmdb-dev libsqlite3-dev
      nodejs
    )
    ;;
  *) echo "usage: $0 [--build]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with a nodejs that is not Debian's; only ask for Debian's when no npm is present.
if [ -z "${1:-}" ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
