#!/usr/bin/env bash
# Benchmarks (figures printed, nothing asserted): the window under its own Xvfb against a floor
# window (GTK + WebKit and an empty page), launched in turn — launch to shown, to front end
# mounted, idle CPU with the gateway stopped and listening, memory; medians and ratios in one
# table — then the bridge's round trips, then every benchmark program the build made
# (build/tests/bench_*). The window part runs in a private network namespace when one can be
# made, so a listener on the gateway's port is the benchmark's own.
# Usage: scripts/bench.sh   (VELTRANE_HELPER_BIN overrides the program; VH_BENCH_RUNS launches
# of each window, default 8; VH_BENCH_IDLE_S seconds per idle window, default 9;
# VH_BENCH_GPU=always|never for both windows; VH_BENCH_ROUND_TRIPS=0 skips the round trips;
# VH_BENCH_BASELINE_BIN=another build of the program, launched in the same turns)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VH_BUILD_DIR:-$root/build}"
bin="${VELTRANE_HELPER_BIN:-$build/src/host/veltrane-helper}"
[ -x "$bin" ] || { echo "bench: $bin is not built (scripts/build.sh)" >&2; exit 1; }
for helper in floor_window paint_watch; do
  [ -x "$build/tests/$helper" ] || { echo "bench: $build/tests/$helper is not built" >&2; exit 1; }
done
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
export VH_BENCH_FLOOR="$build/tests/floor_window" VH_BENCH_WATCH="$build/tests/paint_watch"
unset WEBKIT_INSPECTOR_SERVER

echo "== window ($(nproc) cores; GL: $(ls /dev/dri 2>/dev/null | tr '\n' ' ' || true))"
netns=()
if unshare -n true 2>/dev/null; then netns=(unshare -n)
elif unshare -rn true 2>/dev/null; then netns=(unshare -rn)
fi
if [ ${#netns[@]} -gt 0 ]; then
  (cd "$root/tests/e2e" && VH_BENCH_LISTEN=1 "${netns[@]}" sh -c 'ip link set lo up && exec node bench.mjs')
else
  (cd "$root/tests/e2e" && node bench.mjs)
fi

shopt -s nullglob
for b in "$build"/tests/bench_*; do
  [ -x "$b" ] || continue
  echo
  echo "== $(basename "$b")"
  "$b"
done
