#!/usr/bin/env bash
# Fresh machine: install what is needed, build everything, run the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ -x scripts/demo.sh ]; then
  bash scripts/demo.sh build/bin
fi
