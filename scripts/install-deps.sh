#!/usr/bin/env bash
# Installs what building, running and testing GlyphDump needs, from Debian's
# packages, when it is missing. Uses sudo when not root; when it can do neither,
# it says what to install and fails.
set -euo pipefail

# command-or-file  package
needs=(
  "clang++                                   clang"
  "lld-link                                  lld"
  "llvm-readobj                              llvm"
  "cmake                                     cmake"
  "ninja                                     ninja-build"
  "python3                                   python3"
  "qemu-system-i386                          qemu-system-x86"
  "qemu-system-x86_64                        qemu-system-x86"
  "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd ovmf-ia32"
  "/usr/share/OVMF/OVMF_CODE_4M.fd           ovmf"
  "/usr/include/gtest/gtest.h                libgtest-dev"
  "/usr/include/benchmark/benchmark.h        libbenchmark-dev"
  "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-x86_64.a libclang-rt-14-dev"
  "sbsign                                    sbsigntool"
  "sbverify                                  sbsigntool"
  "openssl                                   openssl"
  "clang-tidy                                clang-tidy"
  "cppcheck                                  cppcheck"
)

missing=()
for entry in "${needs[@]}"; do
  read -r what package <<<"$entry"
  if [[ $what == /* ]]; then
    [[ -e $what ]] && continue
  else
    command -v "$what" >/dev/null 2>&1 && continue
  fi
  [[ " ${missing[*]-} " == *" $package "* ]] || missing+=("$package")
done

[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run=(sudo)
else
  echo "GlyphDump needs these Debian packages: ${missing[*]}" >&2
  echo "Install them as root:  apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq >&2
"${run[@]}" apt-get install -y -qq "${missing[@]}" >&2
