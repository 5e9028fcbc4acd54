#!/usr/bin/env bash
# Signs an update package for the self-updater.
#
# Usage: scripts/sign-update.sh PACKAGE VERSION [SECRET_KEY]
#
# Writes PACKAGE.minisig (a pre-hashed minisign signature whose trusted comment carries
# "version:VERSION", which the updater checks against the version the feed announces) and prints
# the Base64 of that file: the "signature" of the package's entry in latest.json.
# SECRET_KEY defaults to $VH_SIGNING_KEY, else minisign's own ~/.minisign/minisign.key. The secret
# key never belongs in the repository.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 PACKAGE VERSION [SECRET_KEY]" >&2
  exit 2
fi
package="$1"
version="${2#v}"
key="${3:-${VH_SIGNING_KEY:-$HOME/.minisign/minisign.key}}"
command -v minisign >/dev/null || { echo "sign-update: minisign is not installed" >&2; exit 1; }
[ -f "$package" ] || { echo "sign-update: no such file: $package" >&2; exit 1; }
[ -f "$key" ] || { echo "sign-update: no secret key at $key" >&2; exit 1; }
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]+)?$ ]]; then
  echo "sign-update: not a semantic version: $2" >&2
  exit 1
fi
name="$(basename "$package")"
comment="version:$version file:$name timestamp:$(date +%s)"
# -H is the default since minisign 0.10 and spelled out for older ones.
minisign -S -H -s "$key" -m "$package" -x "$package.minisig" -t "$comment" >/dev/null
base64 -w0 "$package.minisig"
echo
