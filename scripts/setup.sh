#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the helper.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libarchive-dev libsodium-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev minisign openssl
  webkit2gtk-driver xvfb xauth x11-apps xterm imagemagick dbus-x11 fonts-noto-cjk
  lsof procps psmisc iproute2 util-linux python3 git xdg-utils openssl
  dpkg-dev lintian rpm file desktop-file-utils
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup: Node.js 20 (with npm) must be on PATH" >&2
  exit 1
fi

# Front-end packages from the committed lockfile.
if [ -f frontend/package-lock.json ]; then
  stamp=frontend/node_modules/.vh-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s frontend/package-lock.json "$stamp"; then
    (cd frontend && npm ci --no-audit --no-fund)
    cp frontend/package-lock.json "$stamp"
  fi
fi

# End-to-end test client (selenium-webdriver) from its committed lockfile.
if [ -f tests/e2e/package-lock.json ]; then
  stamp=tests/e2e/node_modules/.vh-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s tests/e2e/package-lock.json "$stamp"; then
    (cd tests/e2e && npm ci --no-audit --no-fund)
    cp tests/e2e/package-lock.json "$stamp"
  fi
fi
