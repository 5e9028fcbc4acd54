#!/usr/bin/env bash
# Builds the installable packages into build/packages/:
#   veltrane-helper_<version>_amd64.deb     (always)
#   veltrane-helper-<version>-1.x86_64.rpm  (when rpmbuild is present)
# from a release tree of its own (build/release), configured without the development fallbacks.
# The front end and resources/node-linux-x64.tar.gz are built first; the channel-plugin and
# Feishu packages are shipped when they are in resources/ (or resources/plugins/).
#
# Usage: scripts/package.sh [deb|rpm]...     (default: every kind this machine can build)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then
  kinds=(deb)
  command -v rpmbuild >/dev/null && kinds+=(rpm)
fi
generators=()
for k in "${kinds[@]}"; do
  case "$k" in
    deb) command -v dpkg-shlibdeps >/dev/null || { echo "package: dpkg-shlibdeps missing (dpkg-dev)" >&2; exit 1; }
         generators+=(DEB) ;;
    rpm) command -v rpmbuild >/dev/null || { echo "package: rpmbuild missing (rpm)" >&2; exit 1; }
         generators+=(RPM) ;;
    *) echo "package: unknown kind '$k' (deb or rpm)" >&2; exit 2 ;;
  esac
done

if [ -f frontend/package.json ]; then
  (cd frontend && npm run build --silent)
fi
scripts/pack-node.sh

tree="$root/build/release"
out="$root/build/packages"
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release -DVH_BUILD_TESTS=OFF \
  -DVH_DEV_RESOURCE_FALLBACK=OFF >/dev/null
cmake --build "$tree" -j"${VH_JOBS:-$(nproc)}"
mkdir -p "$out"
(IFS=';'; cd "$tree" && cpack -G "${generators[*]}" -B "$out")
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb "$out"/*.rpm 2>/dev/null || true
