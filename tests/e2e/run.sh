#!/usr/bin/env bash
# End-to-end tests: the real window under its own Xvfb, driven through WebKitWebDriver.
# Usage: tests/e2e/run.sh  (VELTRANE_HELPER_BIN overrides the program, default build/;
# VELTRANE_HELPER_TEST_BIN its test build, default veltrane-helper-test beside it;
# VH_E2E_FILES="guard.test.mjs ..." runs only those files (globs allowed, also files elsewhere);
# VH_E2E_ONLY=road runs only the main-road test, VH_E2E_ONLY=window only the others).
# The main-road test (road/road.test.mjs) runs inside its own mount and network namespace
# (`unshare -m -n`, see road/netns.sh), which needs root; elsewhere it is skipped with a message.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${VELTRANE_HELPER_BIN:-$root/build/src/host/veltrane-helper}"
if [ ! -x "$bin" ]; then
  echo "e2e: $bin is not built (run scripts/build.sh)" >&2
  exit 1
fi
command -v WebKitWebDriver >/dev/null || { echo "e2e: WebKitWebDriver missing (webkit2gtk-driver)" >&2; exit 1; }
if [ ! -d "$here/node_modules/selenium-webdriver" ]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vh-e2e.XXXXXX")"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if [ -n "${VH_E2E_KEEP:-}" ]; then echo "e2e: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and reports it.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "e2e: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export VH_E2E_BIN="$bin" VH_E2E_WORK="$work"
export VH_E2E_TEST_BIN="${VELTRANE_HELPER_TEST_BIN:-$(dirname "$bin")/veltrane-helper-test}"
unset WEBKIT_INSPECTOR_SERVER

cd "$here"
if [ -n "${VH_E2E_FILES:-}" ]; then
  # Not exec'd: the trap must still stop Xvfb and remove the work directory.
  # shellcheck disable=SC2086
  node --test --test-concurrency=1 $VH_E2E_FILES
  exit $?
fi
status=0
if [ "${VH_E2E_ONLY:-}" != road ]; then
  node --test --test-concurrency=1 ./*.test.mjs || status=1
fi
if [ "${VH_E2E_ONLY:-}" != window ]; then
  if [ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null; then
    unshare -m -n "$here/road/netns.sh" node --test road/road.test.mjs || status=1
  else
    VH_ROAD_SKIP="needs root to make its own mount and network namespace (unshare -m -n)" \
      node --test road/road.test.mjs || status=1
  fi
fi
exit $status
