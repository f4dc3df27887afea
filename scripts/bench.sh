#!/usr/bin/env bash
# Builds benchmarks in a Release tree (build-release/) and runs them, one
# after the other.  With no argument: the record engine's benchmarks.
#
#   bash scripts/bench.sh [bench-name ...] [-- benchmark options]
#   bash scripts/bench.sh engine_records_bench -- --benchmark_filter=BM_engine
set -euo pipefail
cd "$(dirname "$0")/.."
names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#names[@]} -gt 0 ] || names=(engine_records_bench engine_trans_bench)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j 4 --target "${names[@]}"
for n in "${names[@]}"; do
  echo "== $n"
  "build-release/bench/$n" "$@"
done
