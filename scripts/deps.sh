#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libtirpc-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libpam0g-dev libacl1-dev acl libncurses-dev
  libc-bin locales-all
  libsqlite3-dev libdb5.3-dev liblmdb-dev uuid-dev
  zlib1g-dev liblz4-dev libdeflate-dev
  libnss-wrapper libpam-wrapper libcrypt-dev
  rpcbind iproute2
  rpcsvc-proto
  dos2unix
  time
  diffutils
)
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi
