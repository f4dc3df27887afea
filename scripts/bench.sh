#!/usr/bin/env bash
# Builds benchmarks in a Release tree (build-release/) and runs them, one
# after the other.  With no argument: the record engine's benchmarks.
#
#   bash scripts/bench.sh [bench-name ...] [-- benchmark options]
#   bash scripts/bench.sh engine_records_bench -- --benchmark_filter=BM_engine
#   bash scripts/bench.sh --list          the benchmark names, nothing built
#
# A name that is no benchmark's lists the names and builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every benchmark: bench/<folder>/<base>_bench.cpp is built as
# <folder with "/" as "_">_<base>_bench (cmake/velka.cmake).
all_names() {
  find bench -name '*_bench.cpp' | sed 's|^bench/||; s|\.cpp$||; s|/|_|g' | sort
}
list() {
  echo "Benchmarks (bash scripts/bench.sh NAME ... [-- options]):"
  all_names | sed 's/^/  /'
}

names=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do names+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
for n in "${names[@]}"; do
  case "$n" in
    -l|--list|-h|--help) list; exit 0 ;;
  esac
  if ! all_names | grep -qx -- "$n"; then
    echo "bench.sh: no benchmark is named '$n'." >&2
    list >&2
    exit 2
  fi
done
[ ${#names[@]} -gt 0 ] || names=(engine_records_bench engine_trans_bench)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j 4 --target "${names[@]}"
for n in "${names[@]}"; do
  echo "== $n"
  "build-release/bench/$n" "$@"
done
