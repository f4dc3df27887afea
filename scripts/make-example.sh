#!/usr/bin/env bash
# Makes the example dump file set of examples/small-qib/ from its generator:
#
#     bash scripts/make-example.sh [--check] [bin_dir]
#
# small_qib_gen builds the example repository in a new database, dbexport
# dumps it, dbingest loads that dump into a second new database and
# dbexport dumps the second database again.  The second dump is the one
# shipped in examples/small-qib/dump/: a load gives the objects new dbids in
# the order of the dump, so only a dump of a loaded database comes back
# unchanged from the next load (but for its generation number).
#
# With --check nothing is written: the set made is compared byte for byte
# with the shipped one, and the script fails when they differ.  bin_dir is
# the folder of the built programs (default build/bin).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
bin="$(cd "${1:-$here/build/bin}" && pwd)"
shipped="$here/examples/small-qib/dump"
files=(pass1_dump_file pass2_dump_file pass3_dump_file string_dump_file)

# Parts of the generator's repository that a dump and load do not carry
# through, each with its reason (see examples/small-qib/README.md); none
# today.
leave_out=()

work="$(mktemp -d "${TMPDIR:-/tmp}/velka-example.XXXXXX")"
trap 'rm -rf "$work"' EXIT
source "$here/scripts/qib-layout.sh"
qib_layout_env "$work" "$bin"
qib_layout_storage "$work/built"
qib_layout_storage "$work/loaded"
mkdir "$work/first" "$work/second"

echo "== building the example repository"
"$bin/small_qib_gen" "${leave_out[@]}" "$work/built/db"
echo "== dumping it"
(cd "$work/first" && "$bin/dbexport" "$work/built/db")
echo "== loading the dump into a new database"
(cd "$work/first" && "$bin/dbingest" "$work/loaded/db")
echo "== dumping the new database"
(cd "$work/second" && "$bin/dbexport" "$work/loaded/db")

if [ "$check" = 1 ]; then
  status=0
  for f in "${files[@]}"; do
    if ! cmp -s "$work/second/$f" "$shipped/$f"; then
      echo "$f differs from the shipped $shipped/$f" >&2
      diff -a "$shipped/$f" "$work/second/$f" | head -20 >&2 || true
      status=1
    fi
  done
  [ "$status" = 0 ] && echo "The generator remakes the shipped set byte for byte."
  exit "$status"
fi
mkdir -p "$shipped"
for f in "${files[@]}"; do
  cp "$work/second/$f" "$shipped/$f"
done
echo "The example dump file set is in $shipped"
