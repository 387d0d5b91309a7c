#!/usr/bin/python3
"""Writes the GlyphDump stick: a disk image ready for dd or any USB writer,
made without root and without loop devices. It holds a GPT with one EFI
System Partition (FAT32), and on it each architecture's start-up image at the
removable-media path (EFI/BOOT/BOOT<ARCH>.EFI) and its GlyphDump: at the top
as GlyphDump.efi when the stick is for one architecture, as
GlyphDump<ARCH>.efi when it is for several (the start-up image looks for both).

With --sign KEY CERT (PEM), every start-up image and GlyphDump go on the
stick signed with that db key for Secure Boot (sbsign, through sign.sh), and
the certificate goes there too, as GlyphDump.cer at the top, for the
firmware's enrollment menu: DER, the certificate alone, never the key.
sbsign's signatures hold the time of signing, which is made the fixed
SOURCE_DATE_EPOCH below, and RSA's PKCS#1 v1.5 padding is not random, so a
signed stick too is the same bytes each time for the same key.

The same images give the same bytes: the disk and partition GUIDs, the volume
serial number and every timestamp are fixed.

usage: usb-image.py OUTPUT ARCH:STARTUP:GLYPHDUMP [ARCH:STARTUP:GLYPHDUMP ...]
                    [--sign KEY CERT]
       (ARCH as `make` names it: ia32, x64, aarch64, arm, riscv64)"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from glyphdump.firmware import ARCHS  # noqa: E402
from glyphdump.stick import CERTIFICATE  # noqa: E402

MIB = 1024 * 1024
SECTOR = 512
DISK_BYTES = 64 * MIB
# The partition from 1 MiB to the backup GPT's 33 sectors at the disk's end.
START_SECTOR = MIB // SECTOR
SIZE_SECTORS = (DISK_BYTES - MIB) // SECTOR - 33
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
# Fixed, so that the same images give the same disk; made up for GlyphDump.
DISK_GUID = "6C1D4F5E-0000-4D55-8B53-474C59504844"
PARTITION_GUID = "6C1D4F5E-0001-4D55-8B53-474C59504844"
VOLUME_SERIAL = "0x474C5944"
# Every FAT timestamp: 2026-01-01 00:00 UTC.
SOURCE_DATE_EPOCH = "1767225600"


SIGN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign.sh")
# sfdisk is in /usr/sbin (or /sbin), which a user's PATH lacks.
SEARCHED = os.pathsep.join([os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"])
PACKAGES = {"sfdisk": "fdisk", "openssl": "openssl"}


def run(*command, stdin=None):
    program = shutil.which(command[0], path=SEARCHED)
    if program is None:
        sys.exit(f"usb-image: {command[0]} not found (install Debian's "
                 f"{PACKAGES.get(command[0], 'mtools')})")
    done = subprocess.run([program, *command[1:]], input=stdin, capture_output=True, text=True,
                          env={**os.environ, "SOURCE_DATE_EPOCH": SOURCE_DATE_EPOCH, "TZ": "UTC",
                               "MTOOLS_SKIP_CHECK": "1"})
    if done.returncode != 0:
        sys.exit(f"usb-image: {command[0]} failed: {done.stderr.strip() or done.stdout.strip()}")


def der_tags(data, at):
    """The tags of the DER elements from offset at to the end of data, one
    after another; None when one runs past the end."""
    tags = []
    while at < len(data):
        if at + 2 > len(data):
            return None
        tag, length, at = data[at], data[at + 1], at + 2
        if length & 0x80:
            count = length & 0x7F
            length, at = int.from_bytes(data[at:at + count], "big"), at + count
        at += length
        if at > len(data):
            return None
        tags.append(tag)
    return tags


def check_certificate(path):
    """Exits unless path holds one DER certificate and nothing else: a
    SEQUENCE with a two-byte length filling the file (what openssl writes for
    a certificate) of a certificate's three parts, its body and its signature's
    algorithm (SEQUENCEs) and the signature (a BIT STRING). A private key's
    DER is a SEQUENCE too, but of a version number first (an INTEGER), or of
    an algorithm and the encrypted key (an OCTET STRING). No PEM text."""
    with open(path, "rb") as f:
        data = f.read()
    whole = len(data) > 4 and data[:2] == b"\x30\x82" and \
        int.from_bytes(data[2:4], "big") + 4 == len(data)
    if not whole or der_tags(data, 4) != [0x30, 0x30, 0x03] or b"PRIVATE KEY" in data:
        sys.exit(f"usb-image: {path} is not a DER certificate alone "
                 "(openssl x509 -outform DER writes one)")


def signed(work, entries, key, cert):
    """The entries with their images signed, in work; and the certificate there in DER."""
    out = []
    for arch, *images in entries:
        copies = []
        for index, image in enumerate(images):
            copies.append(os.path.join(work, "signed", arch, str(index), os.path.basename(image)))
            run(SIGN, key, cert, image, copies[-1])
        out.append((arch, *copies))
    der = os.path.join(work, CERTIFICATE)
    run("openssl", "x509", "-in", cert, "-outform", "DER", "-out", der)
    check_certificate(der)
    return out, der


def write_image(output, entries, signing=None):
    many = len(entries) > 1
    cert = None
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(output))) as work:
        if signing:
            entries, cert = signed(work, entries, *signing)
        disk = os.path.join(work, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(DISK_BYTES)
        run("sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", disk,
            stdin=f"label: gpt\nlabel-id: {DISK_GUID}\nunit: sectors\n"
                  f"start={START_SECTOR}, size={SIZE_SECTORS}, type={ESP_TYPE}, "
                  f"uuid={PARTITION_GUID}, name=\"GlyphDump\"\n")
        volume = f"{disk}@@{START_SECTOR * SECTOR}"
        run("mformat", "-i", volume, "-F", "-T", str(SIZE_SECTORS), "-N", VOLUME_SERIAL,
            "-v", "GLYPHDUMP", "::")
        run("mmd", "-i", volume, "::/EFI", "::/EFI/BOOT")
        for arch, startup, glyphdump in entries:
            run("mcopy", "-i", volume, startup, f"::/EFI/BOOT/{ARCHS[arch].boot_file}")
            run("mcopy", "-i", volume, glyphdump,
                f"::/GlyphDump{ARCHS[arch].boot_name}.efi" if many else "::/GlyphDump.efi")
        if cert:
            run("mcopy", "-i", volume, cert, f"::/{CERTIFICATE}")
        os.replace(disk, output)


def main(argv):
    signing = None
    if "--sign" in argv:
        at = argv.index("--sign")
        signing, argv = tuple(argv[at + 1:at + 3]), argv[:at] + argv[at + 3:]
        if len(signing) != 2:
            sys.exit(__doc__)
        for path in signing:
            if not os.path.isfile(path):
                sys.exit(f"usb-image: not found: {path}")
    if len(argv) < 2:
        sys.exit(__doc__)
    entries = []
    for entry in argv[1:]:
        parts = entry.split(":")
        if len(parts) != 3 or not all(parts):
            sys.exit(f"usb-image: expected ARCH:STARTUP:GLYPHDUMP, got {entry!r}")
        if parts[0] not in ARCHS:
            sys.exit(f"usb-image: unknown architecture {parts[0]!r}; one of {', '.join(ARCHS)}")
        for path in parts[1:]:
            if not os.path.isfile(path):
                sys.exit(f"usb-image: not found: {path}")
        entries.append(tuple(parts))
    os.makedirs(os.path.dirname(os.path.abspath(argv[0])), exist_ok=True)
    write_image(argv[0], entries, signing)


if __name__ == "__main__":
    main(sys.argv[1:])
