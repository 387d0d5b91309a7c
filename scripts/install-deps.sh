#!/usr/bin/env bash
# Installs what building, running and testing GlyphDump needs, from Debian's
# packages, when it is missing: without recommended packages, apt's own output
# in a log file and one line per step here. Uses sudo when not root; when it
# can do neither, it says what to install and fails.
set -euo pipefail

log=${GLYPHDUMP_INSTALL_LOG:-${TMPDIR:-/tmp}/glyphdump-install.log}

# command-or-file  package
needs=(
  "clang++                                   clang"
  "lld-link                                  lld"
  "llvm-objdump                              llvm"
  "cmake                                     cmake"
  "ninja                                     ninja-build"
  "/usr/bin/python3                          python3"
  "qemu-system-i386                          qemu-system-x86"
  "qemu-system-x86_64                        qemu-system-x86"
  "qemu-system-aarch64                       qemu-system-arm"
  "qemu-system-arm                           qemu-system-arm"
  "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd ovmf-ia32"
  "/usr/share/OVMF/OVMF_CODE_4M.fd           ovmf"
  "/usr/share/AAVMF/AAVMF_CODE.fd            qemu-efi-aarch64"
  "/usr/share/AAVMF/AAVMF32_CODE.fd          qemu-efi-arm"
  "/usr/include/gtest/gtest.h                libgtest-dev"
  "/usr/include/benchmark/benchmark.h        libbenchmark-dev"
  "sbsign                                    sbsigntool"
  "sbverify                                  sbsigntool"
  "cert-to-efi-sig-list                      efitools"
  "sign-efi-sig-list                         efitools"
  "openssl                                   openssl"
  "/usr/lib/python3/dist-packages/PIL        python3-pil"
  "/usr/lib/python3/dist-packages/elftools   python3-pyelftools"
  "clang-tidy                                clang-tidy"
  "cppcheck                                  cppcheck"
)

missing_of() {
  local entry what package
  missing=()
  for entry in "$@"; do
    read -r what package <<<"$entry"
    if [[ $what == /* ]]; then
      [[ -e $what ]] && continue
    else
      command -v "$what" >/dev/null 2>&1 && continue
    fi
    [[ " ${missing[*]-} " == *" $package "* ]] || missing+=("$package")
  done
}

# The sanitizers' runtime comes with the installed clang's own version.
clang_runtime_needs() {
  command -v clang++ >/dev/null 2>&1 || return 0
  local major runtime
  major=$(clang++ -dumpversion | cut -d. -f1)
  runtime=$(clang++ -print-runtime-dir)/libclang_rt.asan-x86_64.a
  needs+=("$runtime libclang-rt-$major-dev")
}

install() {
  if [[ $(id -u) -eq 0 ]]; then
    run=()
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    run=(sudo)
  else
    echo "GlyphDump needs these Debian packages: $*" >&2
    echo "Install them as root:  apt-get update && apt-get install --no-install-recommends $*" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: updating the package lists (log: $log)" >&2
  if ! "${run[@]}" apt-get update >>"$log" 2>&1; then
    echo "install-deps: apt-get update failed; see $log" >&2
    exit 1
  fi
  echo "install-deps: installing $*" >&2
  if ! "${run[@]}" apt-get install -y --no-install-recommends "$@" >>"$log" 2>&1; then
    echo "install-deps: apt-get install failed; see $log" >&2
    tail -5 "$log" >&2
    exit 1
  fi
  echo "install-deps: done" >&2
}

clang_runtime_needs
missing_of "${needs[@]}"
if [[ ${#missing[@]} -ne 0 ]]; then
  install "${missing[@]}"
  # A clang installed just now brings its own runtime's version.
  needs=()
  clang_runtime_needs
  missing_of "${needs[@]}"
  [[ ${#missing[@]} -eq 0 ]] || install "${missing[@]}"
fi
