#!/usr/bin/env bash
# Signs an EFI image for Secure Boot: sign.sh KEY CERT IMAGE OUTPUT (PEM key and
# certificate). `make sign` and the tests both sign through here.
set -euo pipefail
if [[ $# -ne 4 ]]; then
  echo "usage: sign.sh KEY CERT IMAGE OUTPUT (the key and certificate in PEM)" >&2
  exit 2
fi
mkdir -p "$(dirname "$4")"
sbsign --key "$1" --cert "$2" --output "$4" "$3" 2>/dev/null
