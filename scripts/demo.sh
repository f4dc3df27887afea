#!/usr/bin/env bash
# The main job, shown on the example of examples/small-qib/: the shipped
# dump file set is loaded with dbingest into a new database, the database is
# exported again with dbexport, and dumpcmp shows the new set equal to the
# shipped one (the generation number one higher, as every load makes it).
#
#     bash scripts/demo.sh [bin_dir]        (default build/bin)
#
# Everything happens in a new folder under TMPDIR (or /tmp), removed at the
# end: the product and host layout the programs need, a qib storage
# directory with its identity files, and the dump sets.  Exit status 0 when
# the sets are equal, non-zero after any failure.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$here/build/bin}" && pwd)"
shipped="$here/examples/small-qib/dump"
files=(pass1_dump_file pass2_dump_file pass3_dump_file string_dump_file)

work="$(mktemp -d "${TMPDIR:-/tmp}/velka-demo.XXXXXX")"
trap 'rm -rf "$work"' EXIT
step=0
failed() {
  echo
  echo "DEMO FAILED at step $step: $1"
  exit 1
}
trap 'failed "a command failed"' ERR
say() {
  step=$((step + 1))
  echo
  echo "Step $step: $1"
}
# The programs' own output, indented under the step.
run() {
  "$@" 2>&1 | sed 's/^/    /'
}

echo "The small example repository: load it, export it, compare."
echo "Working folder: $work"

say "copy the shipped dump file set (examples/small-qib/dump) to shipped/"
mkdir "$work/shipped"
for f in "${files[@]}"; do
  [ -f "$shipped/$f" ] || failed "the shipped set has no $f"
  cp "$shipped/$f" "$work/shipped/"
done
ls -l "$work/shipped" | sed '1d; s/^/    /'

say "make the product and host layout and a qib storage directory qib/ for the new database qib/db"
source "$here/scripts/qib-layout.sh"
qib_layout_env "$work" "$bin"
qib_layout_storage "$work/qib"
echo "    CORVANDELHOME=$CORVANDELHOME"
echo "    TOVIN_HOSTDATA_DIR=$TOVIN_HOSTDATA_DIR"

say "load the set into a new database: (cd shipped && dbingest ../qib/db)"
(cd "$work/shipped" && run "$bin/dbingest" "$work/qib/db")

say "export the new database into exported/: (cd exported && dbexport ../qib/db)"
mkdir "$work/exported"
(cd "$work/exported" && run "$bin/dbexport" "$work/qib/db")

say "compare the exported set with the shipped one: dumpcmp -reload shipped exported"
trap - ERR
set +e
"$bin/dumpcmp" -reload "$work/shipped" "$work/exported" 2>&1 | sed 's/^/    /'
verdict=${PIPESTATUS[0]}
set -e
echo
case "$verdict" in
  0) echo "DEMO PASSED: the database loaded from the shipped set exports as the same set." ;;
  1) echo "DEMO FAILED: the exported set differs from the shipped one (see above)."; exit 1 ;;
  *) echo "DEMO FAILED: dumpcmp could not compare the sets (status $verdict)."; exit 1 ;;
esac
