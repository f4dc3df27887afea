#!/usr/bin/env bash
# The built-in example: a small database of elements and versions stored
# through durable transactions, searched, walked, checked and reopened.
set -euo pipefail
bin="${1:-build/bin}"
dir="$(mktemp -d "${TMPDIR:-/tmp}/velka-demo.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
"$bin/dbdemo" "$dir"
