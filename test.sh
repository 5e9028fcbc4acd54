#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test: C++ (CTest), front end (Vitest) and
# end-to-end (the real window under Xvfb, driven through WebKitWebDriver).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh

status=0
echo "== C++ tests"
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1

if [ -f frontend/package.json ]; then
  echo "== Front-end tests"
  (cd frontend && npm test --silent) || status=1
fi

if [ -x tests/e2e/run.sh ]; then
  echo "== End-to-end tests"
  tests/e2e/run.sh || status=1
fi

if [ -x tests/packaging/check.sh ]; then
  echo "== Packages (.deb, .rpm)"
  tests/packaging/check.sh build || status=1
fi
exit $status
