#!/usr/bin/env bash
# Makes a Secure Boot key set for GlyphDump once: make-keys.sh FOLDER.
# PK, KEK and db, each as NAME.key (RSA private key, PEM, readable by its
# owner alone), NAME.crt (its self-signed certificate, PEM) and NAME.cer (the
# same in DER, as firmware setup menus read it). A folder that exists already
# is kept as it is, never written: a set that is whole is reported and used,
# any other content is an error, and so is a set others could read the private
# keys of or change (as ssh refuses such a key): named, with the chmod that
# mends it. The set is made beside the folder and put in
# its place in one rename, so that an interrupted run leaves no half set.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: make-keys.sh FOLDER" >&2
  exit 2
fi
folder=$1
names=(PK KEK db)
files=()
for name in "${names[@]}"; do files+=("$name.key" "$name.crt" "$name.cer"); done

if [[ -e $folder ]]; then
  for file in "${files[@]}"; do
    if [[ ! -f $folder/$file ]]; then
      echo "make-keys: $folder exists without $file; it is left as it is" \
           "(move it away, or give KEYS=another folder)" >&2
      exit 1
    fi
  done
  loose=()
  for name in "${names[@]}"; do
    (( 8#$(stat -c %a "$folder/$name.key") & 8#077 )) && loose+=("$folder/$name.key")
  done
  open_folder=""
  (( 8#$(stat -c %a "$folder") & 8#022 )) && open_folder=yes
  if [[ ${#loose[@]} -gt 0 || -n $open_folder ]]; then
    problems="" mend="chmod 600 $folder/*.key"
    [[ ${#loose[@]} -eq 0 ]] || problems="${loose[*]} readable by others than their owner"
    if [[ -n $open_folder ]]; then
      problems+="${problems:+; }$folder writable by others"
      mend="chmod go-w $folder && $mend"
    fi
    echo "make-keys: the key set in $folder is not private, and is not used:" \
         "$problems ($mend mends it)" >&2
    exit 1
  fi
  echo "make-keys: the key set in $folder is kept; its db key signs" >&2
  exit 0
fi

umask 077
parent=$(dirname "$folder")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.glyphdump-keys.XXXXXX")
trap 'rm -rf "$work"' EXIT
for name in "${names[@]}"; do
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -subj "/CN=GlyphDump $name key, made $(date -u +%F)/" \
    -keyout "$work/$name.key" -out "$work/$name.crt" 2>"$work/openssl.log" || {
    cat "$work/openssl.log" >&2
    exit 1
  }
  openssl x509 -in "$work/$name.crt" -outform DER -out "$work/$name.cer"
done
rm "$work/openssl.log"
chmod 0600 "$work"/*.key
chmod 0644 "$work"/*.crt "$work"/*.cer
chmod 0700 "$work"
# rename(2) replaces nothing but an empty folder: a set made meanwhile stays.
mv -T "$work" "$folder"
trap - EXIT
echo "make-keys: made PK, KEK and db in $folder (the .key files are private: keep them there)" >&2
