#!/usr/bin/env bash
# Times the loader program on sets of the load benchmark's generator:
# builds lib_db_load_bench and dbingest in the Release tree, makes (or
# reuses) one set per size asked, loads each into a new database under
# GNU time and prints records/s, CPU per record, peak memory and the size
# of the database beside the size of its dump.
#
#   bash scripts/ingest-bench.sh [records ...]     (default: 100000 1000000)
#
# INGEST_BENCH_DIR names the folder for the sets and the databases
# (default: a new folder under /tmp, removed at the end); sets found there
# from an earlier run are used again.
set -euo pipefail
cd "$(dirname "$0")/.."
here="$(pwd)"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j 4 --target lib_db_load_bench dbingest >/dev/null
bin="$here/build-release/bin"
work="${INGEST_BENCH_DIR:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d /tmp/ingest_bench.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/sets"
source "$here/scripts/qib-layout.sh"
qib_layout_env "$work" "$bin"

printf '%-10s %10s %10s %9s %9s %9s %7s\n' records "rec/s" "cpu us/rec" "maxrss MB" "dump MB" "db MB" "db/dump"
for n in "${sizes[@]}"; do
  set_dir="$work/sets/set-$n"
  # The benchmark makes the set of n records (and one of a tenth, kept too)
  # in its SQLite run, the fastest way through it.
  if [ ! -s "$set_dir/pass1_dump_file" ]; then
    LOAD_BENCH_KEEP="$work/sets" LOAD_BENCH_RECORDS="$n" \
      "$here/build-release/bench/lib_db_load_bench" --benchmark_filter="BM_sqlite/load\+dump/$n/" \
      >"$work/gen-$n.log" 2>&1
  fi
  records=$(cat "$set_dir"/pass[123]_dump_file | grep -c '^\[' || true)
  dump_kb=$(du -sk "$set_dir" | cut -f1)
  rm -rf "$work/qib-$n"
  qib_layout_storage "$work/qib-$n"
  (cd "$set_dir" && /usr/bin/time -v "$bin/dbingest" "$work/qib-$n/db") >"$work/ingest-$n.log" 2>&1 || {
    echo "dbingest failed on the set of $n records; see $work/ingest-$n.log" >&2
    exit 1
  }
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/ingest-$n.log")
  secs=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  user=$(sed -n 's/.*User time (seconds): //p' "$work/ingest-$n.log")
  sys=$(sed -n 's/.*System time (seconds): //p' "$work/ingest-$n.log")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/ingest-$n.log")
  db_kb=$(du -sk "$work/qib-$n/db" | cut -f1)
  awk -v n="$records" -v s="$secs" -v u="$user" -v y="$sys" -v r="$rss" -v d="$dump_kb" -v b="$db_kb" \
    'BEGIN { printf "%-10d %10.0f %10.1f %9.1f %9.1f %9.1f %7.2f\n", n, n / s, (u + y) * 1e6 / n, r / 1024, d / 1024, b / 1024, b / d }'
  rm -rf "$work/qib-$n"
done
