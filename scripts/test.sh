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
# One started here runs in the foreground of a child of this script and is
# stopped when the script ends, however it ends: the suite leaves no daemon.
rpcbind_pid=""
stop_rpcbind() {
  if [ -n "$rpcbind_pid" ]; then
    kill "$rpcbind_pid" 2>/dev/null || true
    wait "$rpcbind_pid" 2>/dev/null || true
  fi
}
trap stop_rpcbind EXIT
listening() { (exec 3<>/dev/tcp/127.0.0.1/111) 2>/dev/null; }
if ! listening && [ "$(id -u)" = 0 ]; then
  for rb in rpcbind /sbin/rpcbind /usr/sbin/rpcbind; do
    if command -v "$rb" >/dev/null 2>&1; then
      "$rb" -f -w </dev/null >/dev/null 2>&1 &
      rpcbind_pid=$!
      for _ in $(seq 50); do listening && break; sleep 0.1; done
      break
    fi
  done
fi
ctest --preset asan -j "$jobs"
