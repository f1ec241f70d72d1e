#!/usr/bin/env bash
# Installs what building and testing vesko needs on Debian 12. Idempotent: does nothing when all
# packages are present. Must run as root (or via sudo) when something is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libsodium-dev libssl-dev libargon2-dev libbrotli-dev libasio-dev libtbb-dev libfmt-dev libexpected-dev
  zlib1g-dev libdeflate-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  b3sum argon2 brotli iproute2 nftables strace util-linux procps
  restic borgbackup
  librocksdb-dev liblmdb-dev libsqlite3-dev
  nodejs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with a nodejs that is not Debian's; only ask for Debian's when no npm is present.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
