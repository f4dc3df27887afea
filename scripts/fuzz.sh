#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each for a bounded time, several side by side; fails when one crashes.
#
#   scripts/fuzz.sh [target...]      (default: every target)
#
# FUZZ_SECONDS sets the time per target (default 30).  Each target keeps its
# corpus in build-fuzz/corpus/<target>/ and, when present, also reads the
# seeds in fuzz/corpus/<target>/.  A crashing input is left in
# build-fuzz/artifacts/.  Any single allocation above 64 MB counts as a
# crash: decoders must not take a hostile length at its word.
set -euo pipefail
cd "$(dirname "$0")/.."

secs="${FUZZ_SECONDS:-30}"
bdir=build-fuzz
flags="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer"

cmake -S . -B "$bdir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DVELKA_FUZZ=ON -DVELKA_BENCH=OFF -DVELKA_SANITIZE=OFF >/dev/null
cmake --build "$bdir" --target velka_fuzz -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

mkdir -p "$bdir/artifacts"
for t in "${targets[@]}"; do
  if [ ! -x "$bdir/fuzz/$t" ]; then
    echo "fuzz: no target $t" >&2
    exit 1
  fi
done

# One target's run; its outcome is left in $bdir/$t.status.
run_one() {
  local t=$1
  local exe="$bdir/fuzz/$t"
  local corpus=("$bdir/corpus/$t")
  mkdir -p "${corpus[0]}"
  if [ -d "fuzz/corpus/$t" ]; then corpus+=("fuzz/corpus/$t"); fi
  if ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0" "$exe" \
      -max_total_time="$secs" -malloc_limit_mb=64 -timeout=10 \
      -artifact_prefix="$bdir/artifacts/$t-" -print_final_stats=1 \
      "${corpus[@]}" 2>"$bdir/$t.log"; then
    echo 0 >"$bdir/$t.status"
  else
    echo 1 >"$bdir/$t.status"
  fi
}

# The targets are single-threaded: they run side by side, as many at once
# as the machine has processors (FUZZ_JOBS sets another count), each still
# for its full time.
jobs="${FUZZ_JOBS:-$(nproc)}"
running=0
for t in "${targets[@]}"; do
  rm -f "$bdir/$t.status"
  echo "fuzz: $t for ${secs}s"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "$bdir/$t.status" 2>/dev/null)" != 0 ]; then
    tail -n 60 "$bdir/$t.log" >&2
    echo "fuzz: $t failed; the input is in $bdir/artifacts/" >&2
    failed=1
  else
    echo "fuzz: $t"
    grep -E '^(stat::number_of_executed_units|Done )' "$bdir/$t.log" || true
  fi
done
if [ "$failed" != 0 ]; then
  exit 1
fi
echo "fuzz: all targets ran clean"
