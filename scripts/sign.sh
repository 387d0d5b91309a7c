#!/usr/bin/env bash
# Signs an EFI image for Secure Boot: sign.sh KEY CERT IMAGE OUTPUT (PEM key and
# certificate). `make sign`, `make usb SIGN=1` and the tests all sign through
# here. sbsign's own report of a failure (a key that does not match the
# certificate, say) is shown; its chatter on success is not.
set -euo pipefail
if [[ $# -ne 4 ]]; then
  echo "usage: sign.sh KEY CERT IMAGE OUTPUT (the key and certificate in PEM)" >&2
  exit 2
fi
mkdir -p "$(dirname "$4")"
if ! said=$(sbsign --key "$1" --cert "$2" --output "$4" "$3" 2>&1); then
  echo "sign.sh: sbsign could not sign $3 with $1 and $2:" >&2
  echo "$said" >&2
  exit 1
fi
