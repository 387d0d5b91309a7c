#!/usr/bin/env bash
# A signed image verifies with the signing certificate and with no other.
set -euo pipefail
arch=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${GLYPHDUMP_BUILD:-$root/build}
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
for name in signer stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=GlyphDump test $name/" \
    -keyout "$keys/$name.key" -out "$keys/$name.crt" 2>/dev/null
done
"$root/scripts/sign.sh" "$keys/signer.key" "$keys/signer.crt" "$build/$arch/GlyphDump.efi" \
  "$keys/GlyphDump.efi"
sbverify --cert "$keys/signer.crt" "$keys/GlyphDump.efi"
if sbverify --cert "$keys/stranger.crt" "$keys/GlyphDump.efi" 2>/dev/null; then
  echo "a stranger's certificate verified the signature" >&2
  exit 1
fi
echo "$arch: signature verifies with its certificate only"
