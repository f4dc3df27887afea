#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# and builds the plain tree beside it so the programs are checked too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# The RPC tests register with the local rpcbind; they skip when it is absent.
if ! (exec 3<>/dev/tcp/127.0.0.1/111) 2>/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    for rb in rpcbind /sbin/rpcbind /usr/sbin/rpcbind; do
      if command -v "$rb" >/dev/null 2>&1; then "$rb" -w || true; break; fi
    done
  fi
fi
ctest --preset asan -j "$jobs"
