#!/usr/bin/env bash
# Signs an EFI image for Secure Boot: sign.sh KEY CERT IMAGE OUTPUT (PEM key and
# certificate). `make sign`, `make usb SIGN=1` and the tests all sign through
# here. sbsign's own report of a failure (a key that does not match the
# certificate, say) is shown; its chatter on success is not. sbsign puts the
# time of signing in the signature: with SOURCE_DATE_EPOCH set (as the stick's
# writer sets it), that time is the one it says, so that the same image and
# key give the same bytes.
set -euo pipefail
if [[ $# -ne 4 ]]; then
  echo "usage: sign.sh KEY CERT IMAGE OUTPUT (the key and certificate in PEM)" >&2
  exit 2
fi
mkdir -p "$(dirname "$4")"
clock=()
if [[ -n ${SOURCE_DATE_EPOCH:-} ]]; then
  clock=(faketime -f "$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')")
fi
if ! said=$(TZ=UTC "${clock[@]}" sbsign --key "$1" --cert "$2" --output "$4" "$3" 2>&1); then
  echo "sign.sh: sbsign could not sign $3 with $1 and $2:" >&2
  echo "$said" >&2
  exit 1
fi
