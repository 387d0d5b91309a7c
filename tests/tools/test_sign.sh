#!/usr/bin/env bash
# make sign produces an image that sbverify accepts with the signing
# certificate and rejects with any other.
set -euo pipefail
arch=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
for name in signer stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=GlyphDump test $name/" \
    -keyout "$keys/$name.key" -out "$keys/$name.crt" 2>/dev/null
done
make -s -C "$root" sign ARCH="$arch" KEY="$keys/signer.key" CERT="$keys/signer.crt" >/dev/null
signed=$root/build/$arch/signed/GlyphDump.efi
sbverify --cert "$keys/signer.crt" "$signed"
if sbverify --cert "$keys/stranger.crt" "$signed" 2>/dev/null; then
  echo "a stranger's certificate verified the signature" >&2
  exit 1
fi
echo "$arch: signature verifies with its certificate only"
