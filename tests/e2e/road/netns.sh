#!/usr/bin/env bash
# Prepares the mount and network namespace that `unshare -m -n` made, then runs a command in it:
# the loopback interface comes up, and a private hosts file, bind-mounted over /etc/hosts for
# this namespace only, maps the host names of the npm mirror that the program installs from
# (read from src/utils/endpoints.h) to 127.0.0.1. Nothing outside the namespace changes.
#
# Usage: unshare -m -n tests/e2e/road/netns.sh COMMAND...
# Exports VH_ROAD_NETNS=1, VH_ROAD_REGISTRY (the mirror's registry address) and
# VH_ROAD_HOSTS (the mapped host names, space-separated) to the command.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
endpoints="$here/../../../src/utils/endpoints.h"

constant() {  # the string value of a constant in endpoints.h
  sed -n "s/.*constexpr const char\* $1 = \"\([^\"]*\)\".*/\1/p" "$endpoints"
}
host_of() { local u="${1#*://}"; echo "${u%%/*}"; }

registry="$(constant DEFAULT_NPM_REGISTRY)"
binary_base="$(constant NPM_MIRROR_BINARY_BASE)"
[ -n "$registry" ] && [ -n "$binary_base" ] || { echo "netns: mirror constants not found in $endpoints" >&2; exit 1; }
hosts="$(host_of "$registry") $(host_of "$binary_base")"

ip link set lo up
private="$(mktemp "${TMPDIR:-/tmp}/vh-road-hosts.XXXXXX")"
trap 'rm -f "$private"' EXIT
{
  echo "127.0.0.1 localhost"
  echo "::1 localhost ip6-localhost ip6-loopback"
  echo "127.0.0.1 $hosts"
} >"$private"
chmod 0644 "$private"
mount --bind "$private" /etc/hosts

export VH_ROAD_NETNS=1 VH_ROAD_REGISTRY="$registry" VH_ROAD_HOSTS="$hosts"
"$@"
