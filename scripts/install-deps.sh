#!/usr/bin/env bash
# Installs what a make target needs from Debian's packages, when it is missing,
# in one pass: without recommended packages, apt's own output in a log file,
# and here the download and disk sizes first, then a progress line every few
# seconds. Uses sudo when not root; when it can do neither, it prints the one
# command that installs everything missing and fails.
#
#   scripts/install-deps.sh GROUP... [--also GROUP...]
#   scripts/install-deps.sh --packages GROUP...   (the packages the groups
#                                                 name, a line each; installs
#                                                 nothing, for the tests)
#
# Groups after --also are not installed now; when the script can only print
# the command, that command covers them as well (`make run` names what `make
# test` will need there, so that one command as root serves both).
#
# Groups: build (compilers, CMake, ninja, Python); build-<arch> (what building
# that architecture's image needs besides; build-all for every one); usb (the
# stick's disk image); png (Pillow, for --png); browser (Chromium, which the
# report page's test renders it in); sign (Secure Boot signing and
# key enrollment); host (the host tests, sanitizers and fuzzers); bench (Google
# Benchmark); lint (clang-tidy, cppcheck); lab-jobs (LAVA's schemas, Jinja and
# YAML: make test's checks of the lab's jobs); lab (LAVA's dispatcher and
# labgrid, hundreds of packages with a service, for make lab and make
# test-long alone); lab-db (PostgreSQL) and lab-server (a LAVA server and
# lavacli) for make lab SERVER=1, which starts PostgreSQL between the two;
# mutants (git, which make mutants asks what changed).
#
# No install starts a service or leaves one enabled at boot that was not
# before: a policy-rc.d refuses every start while apt runs (where the machine
# has none of its own), and what the packages enabled is disabled again, by
# name. Any other
# group names QEMU and firmware, which the runner's records know
# (tools/glyphdump/firmware.py --needs): <family>-<arch> one pair (edk2-ia32, u-boot-arm), default-<arch>
# the architecture's own family, firmware-<arch> every family of it, and <arch>
# may be all; an architecture, family or pair the records do not have stops it,
# named with those they have. Asking the records needs Python: the build group, which has it,
# is installed first when it is missing; where nothing can be installed, the
# printed command names every pair's packages instead.
set -euo pipefail

asked=("$@")
log=${GLYPHDUMP_INSTALL_LOG:-${TMPDIR:-/tmp}/glyphdump-install.log}
# Where units are enabled, and apt's policy on starting services (both
# elsewhere for the tests).
etc=${GLYPHDUMP_ETC:-/etc}
units=$etc/systemd/system
policy=${GLYPHDUMP_POLICY_RC:-/usr/sbin/policy-rc.d}
progress_seconds=${GLYPHDUMP_PROGRESS_SECONDS:-5}
# The records are read with Debian's Python (another for the tests).
python=${GLYPHDUMP_RECORDS_PYTHON:-/usr/bin/python3}

# Where nothing can read the records yet (no Python) and nothing can be
# installed (no root, no sudo), the printed command names the QEMU and
# firmware packages of every pair, which make test needs: this copy of them,
# which tests/tools/test_records.py holds to the records.
records_unread="qemu-system-x86 ovmf-ia32 u-boot-qemu ovmf qemu-system-arm qemu-efi-aarch64
  qemu-efi-arm qemu-system-misc opensbi"

# group  command-or-file  package
needs=(
  "build    clang++                                   clang"
  "build    lld-link                                  lld"
  "build    llvm-objdump                              llvm"
  "build    cmake                                     cmake"
  "build    ninja                                     ninja-build"
  "build    /usr/bin/python3                          python3"
  "usb      mformat                                   mtools"
  "usb      sfdisk                                    fdisk"
  "png      /usr/lib/python3/dist-packages/PIL        python3-pil"
  "browser  chromium                                  chromium"
  # The session bus Chromium's settings ask for, which otherwise comes as
  # dbus-user-session with systemd as init and its services at boot.
  "browser  chromium                                  dbus-x11"
  "sign     sbsign                                    sbsigntool"
  "sign     sbverify                                  sbsigntool"
  "sign     cert-to-efi-sig-list                      efitools"
  "sign     sign-efi-sig-list                         efitools"
  "sign     openssl                                   openssl"
  "sign     faketime                                  faketime"
  "host     /usr/include/gtest/gtest.h                libgtest-dev"
  # The sanitizers' runtime, for whichever clang Debian's clang is.
  "host     @clang-runtime                            libclang-rt-dev"
  # The RISC-V ELF-to-PE converter: building that image, and its tests.
  "host     /usr/lib/python3/dist-packages/elftools   python3-pyelftools"
  "build-riscv64 /usr/lib/python3/dist-packages/elftools python3-pyelftools"
  "bench    /usr/include/benchmark/benchmark.h        libbenchmark-dev"
  "lint     clang-tidy                                clang-tidy"
  "lint     cppcheck                                  cppcheck"
  "lab-jobs /usr/lib/python3/dist-packages/lava_common lava-common"
  "lab-jobs /usr/lib/python3/dist-packages/jinja2      python3-jinja2"
  "lab-jobs /usr/lib/python3/dist-packages/yaml        python3-yaml"
  "lab      lava-run                                  lava-dispatcher"
  "lab      /usr/lib/python3/dist-packages/labgrid    python3-labgrid"
  "lab-db   /usr/lib/postgresql/15/bin/postgres       postgresql"
  "lab-server lava-server                             lava-server"
  "lab-server lavacli                                 lavacli"
  "mutants  git                                       git"
)

present() {
  local what=$1
  case $what in
    @clang-runtime)
      command -v clang++ >/dev/null 2>&1 &&
        [[ -e $(clang++ -print-runtime-dir)/libclang_rt.asan-x86_64.a ]] ;;
    @unread) false ;;
    /*) [[ -e $what ]] ;;
    # Found as the tools that run it look: on PATH, then where a user's PATH
    # does not look (sfdisk is in /usr/sbin, or /sbin on an unmerged root).
    *) PATH=$PATH:/usr/sbin:/sbin command -v "$what" >/dev/null 2>&1 ;;
  esac
}

list_only=""
if [[ ${1-} == --packages ]]; then
  list_only=yes
  shift
fi

# The groups asked for, build-all resolved; those the table above does not
# have (and that are not build-<arch>) go to the records.
table_groups=" "
for entry in "${needs[@]}"; do
  read -r name _ <<<"$entry"
  table_groups+="$name "
done
local_groups=()
record_groups=()
also_local=()
also_records=()
locals=local_groups
records=record_groups
for group in "${@:-build}"; do
  if [[ $group == --also ]]; then
    locals=also_local
    records=also_records
  elif [[ $group == build-all ]]; then
    for name in $table_groups; do
      [[ $name == build-* ]] && eval "$locals+=(\"\$name\")"
    done
  elif [[ $group == build || $group == build-* || $table_groups == *" $group "* ]]; then
    eval "$locals+=(\"\$group\")"
  else
    eval "$records+=(\"\$group\")"
  fi
done

# missing: the packages of the given groups whose command or file is not there.
missing_in() {
  local entry group what package
  missing=()
  for entry in "${needs[@]}"; do
    read -r group what package <<<"$entry"
    [[ " $* " == *" $group "* ]] || continue
    present "$what" && continue
    [[ " ${missing[*]-} " == *" $package "* ]] || missing+=("$package")
  done
}

# Runs apt-get as root (through sudo when needed): its output to the log, its
# status lines (APT::Status-Fd) to standard output.
updated=""
apt_get() {
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive LOG="$log" sh -c \
    'exec apt-get -o APT::Status-Fd=3 "$@" 3>&1 >>"$LOG" 2>&1' apt-get "$@"
}

# Reads apt's status lines; says what it is at when the step changes and every
# few seconds.
progress() {
  local kind _ percent message step shown="" last=$SECONDS
  while IFS=: read -r kind _ percent message; do
    case $kind in
      dlstatus) step=downloading ;;
      pmstatus) step=installing ;;
      *) continue ;;
    esac
    if [[ $step != "$shown" ]] || ((SECONDS - last >= progress_seconds)); then
      echo "install-deps: $step, ${percent%%.*}% ($message)" >&2
      shown=$step
      last=$SECONDS
    fi
  done
}

# "a 184 MB download, 1,208 MB on disk", from what apt would do.
sizes() {
  local summary
  summary=$("${run[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install --assume-no --no-install-recommends "$@" 2>/dev/null || true)
  local download disk
  download=$(sed -n 's/^Need to get \([^ ]* [kMG]*B\).*/\1/p' <<<"$summary" | head -1)
  disk=$(sed -n 's/^After this operation, \([^ ]* [kMG]*B\) of additional.*/\1/p' <<<"$summary")
  [[ -n $download ]] && echo "a ${download/\// of } download${disk:+, $disk on disk}"
  return 0
}

# can_install: whether apt-get can run as root here; sets run to what runs it.
can_install() {
  if [[ $(id -u) -eq 0 ]]; then
    run=()
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    run=(sudo)
  else
    return 1
  fi
}

install() {
  if ! can_install; then
    echo "GlyphDump needs these Debian packages: $*" >&2
    local all=("$@")
    if [[ ${#also_local[@]} -gt 0 || ${#also_records[@]} -gt 0 ]]; then
      missing_in "${local_groups[@]}" "${also_local[@]}" records records-also
      all=("${missing[@]}")
      local later=() package
      for package in "${all[@]}"; do
        [[ " $* " == *" $package "* ]] || later+=("$package")
      done
      [[ ${#later[@]} -eq 0 ]] || echo "and these for make test: ${later[*]}" >&2
    fi
    if enables_services "${all[@]}"; then
      local groups=() group
      for group in "${asked[@]}"; do
        [[ $group == --also || " ${groups[*]-} " == *" $group "* ]] || groups+=("$group")
      done
      echo "The lab's packages enable services at boot, which this installer disables again." >&2
      echo "Install them as root:  $(cd "$(dirname "$0")" && pwd)/$(basename "$0")" \
        "${groups[*]}" >&2
    else
      echo "Install them as root:  apt-get update && apt-get install --no-install-recommends" \
        "${all[*]}" >&2
    fi
    exit 1
  fi
  if [[ -z $updated ]]; then
    echo "install-deps: updating the package lists (log: $log)" >&2
    if ! apt_get update >/dev/null; then
      echo "install-deps: apt-get update failed; see $log" >&2
      exit 1
    fi
    updated=yes
  fi
  local size before status=0
  size=$(sizes "$@")
  if enables_services "$@"; then
    echo "install-deps: the lab's packages, for make lab and make test-long alone:" \
      "LAVA's dispatcher and labgrid" >&2
  fi
  echo "install-deps: installing $*${size:+ ($size)}" >&2
  before=$(enabled_units)
  refuse_starts
  apt_get install -y --no-install-recommends "$@" | progress || status=$?
  allow_starts
  disable_new_units "$before"
  if [[ $status -ne 0 ]]; then
    echo "install-deps: apt-get install failed; see $log" >&2
    tail -5 "$log" >&2
    exit 1
  fi
  echo "install-deps: done" >&2
}

# Whether the packages are the lab's, which enable services at boot.
enables_services() {
  local entry group package
  for entry in "${needs[@]}"; do
    read -r group _ package <<<"$entry"
    [[ $group == lab || $group == lab-db || $group == lab-server ]] || continue
    [[ " $* " == *" $package "* ]] && return 0
  done
  return 1
}

# What starts at boot, a line each: target.wants/unit, and an init script's
# start link (rc2.d/S01name), which a machine without systemd follows.
enabled_units() {
  local link
  for link in "$units"/*.wants/* "$units"/*.requires/* "$etc"/rc[2-5S].d/S*; do
    if [[ -L $link ]]; then echo "${link#"$units"/}"; fi
  done | sed "s|^$etc/||" | sort
}

# A policy-rc.d that refuses every start while apt runs, where there is none.
policy_ours=""
refuse_starts() {
  [[ -e $policy ]] && return 0
  "${run[@]}" sh -c 'printf "#!/bin/sh\n# while GlyphDump installs: no service starts\nexit 101\n" \
    >"$1" && chmod 755 "$1"' sh "$policy"
  policy_ours=yes
  trap allow_starts EXIT
}
allow_starts() {
  [[ -z $policy_ours ]] || "${run[@]}" rm -f "$policy"
  policy_ours=""
}

# Disables what the install enabled at boot (before: the units enabled then).
disable_new_units() {
  local added=() scripts=() unit name
  while read -r unit; do
    case $unit in
      rc?.d/S*)
        name=${unit#rc?.d/S[0-9][0-9]}
        [[ " ${scripts[*]-} " == *" $name "* ]] || scripts+=("$name") ;;
      ?*) [[ " ${added[*]-} " == *" ${unit##*/} "* ]] || added+=("${unit##*/}") ;;
    esac
  done < <(comm -13 <(echo "$1") <(enabled_units))
  if [[ ${#added[@]} -gt 0 ]]; then
    if command -v systemctl >/dev/null 2>&1; then
      "${run[@]}" systemctl disable --quiet "${added[@]}"
    else
      for unit in "${added[@]}"; do
        "${run[@]}" rm -f "$units"/*.wants/"$unit" "$units"/*.requires/"$unit"
      done
    fi
  fi
  # An init script's start links become stop links (rcS.d's too).
  for name in "${scripts[@]}"; do
    "${run[@]}" update-rc.d "$name" disable 2 3 4 5 >/dev/null 2>&1 || true
    [[ ! -L $(echo "$etc"/rcS.d/S??"$name") ]] ||
      "${run[@]}" update-rc.d "$name" disable S >/dev/null 2>&1 || true
  done
  added+=("${scripts[@]}")
  [[ ${#added[@]} -gt 0 ]] || return 0
  echo "install-deps: disabled at boot what the packages enabled, which was not before:" \
    "${added[*]}" >&2
}

# The records' groups: QEMU and firmware packages, as "records" (and
# "records-also" for those after --also) in the table.
ask_records() {
  local group=$1 answer what package
  shift
  [[ $# -gt 0 ]] || return 0
  answer=$("$python" "$(dirname "$0")/../tools/glyphdump/firmware.py" --needs "$@")
  while read -r what package; do
    if [[ -n $what ]]; then needs+=("$group $what $package"); fi
  done <<<"$answer"
}
if [[ ${#record_groups[@]} -gt 0 || ${#also_records[@]} -gt 0 ]]; then
  if [[ ! -x $python && -z $list_only ]]; then
    if can_install; then
      missing_in build
      install "${missing[@]}"
    else
      for package in $records_unread; do needs+=("records @unread $package"); done
      record_groups=()
      also_records=()
    fi
  fi
  ask_records records "${record_groups[@]}"
  ask_records records-also "${also_records[@]}"
  local_groups+=(records)
fi
if [[ -n $list_only ]]; then
  for entry in "${needs[@]}"; do
    read -r group _ package <<<"$entry"
    if [[ " ${local_groups[*]-} " == *" $group "* ]]; then echo "$package"; fi
  done | sort -u
  exit 0
fi
missing_in "${local_groups[@]}"
[[ ${#missing[@]} -eq 0 ]] || install "${missing[@]}"
