#!/usr/bin/env bash
# Builds the front end and the program into build/. Usage: scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f frontend/package.json ]; then
  (cd frontend && npm run build --silent)
fi
if [ -x scripts/pack-node.sh ]; then
  scripts/pack-node.sh
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${VH_JOBS:-$(nproc)}"
