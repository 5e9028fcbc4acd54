#!/usr/bin/env bash
# Benchmarks (figures printed, nothing asserted): the window shell under its own Xvfb —
# launch to first answer, bridge round trips, memory and idle CPU with and without accelerated
# compositing — then every benchmark program the build made (build/tests/bench_*).
# Usage: scripts/bench.sh   (VELTRANE_HELPER_BIN overrides the program; VH_BENCH_RUNS launches)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VH_BUILD_DIR:-$root/build}"
bin="${VELTRANE_HELPER_BIN:-$build/src/host/veltrane-helper}"
[ -x "$bin" ] || { echo "bench: $bin is not built (scripts/build.sh)" >&2; exit 1; }
[ -d "$root/tests/e2e/node_modules/selenium-webdriver" ] || (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)

work="$(mktemp -d "${TMPDIR:-/tmp}/vh-bench.XXXXXX")"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "bench: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")" NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
export VH_E2E_BIN="$bin" VH_E2E_WORK="$work"
unset WEBKIT_INSPECTOR_SERVER

echo "== window shell ($(nproc) cores; GL: $(ls /dev/dri 2>/dev/null | tr '\n' ' ' || true))"
(cd "$root/tests/e2e" && node bench.mjs)

shopt -s nullglob
for b in "$build"/tests/bench_*; do
  [ -x "$b" ] || continue
  echo
  echo "== $(basename "$b")"
  "$b"
done
