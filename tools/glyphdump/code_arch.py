"""Which architecture an edk2 firmware code file is built for, as the machine
fields of its modules tell: those stored as they are (AAVMF's TE images) and
those in its first LZMA-compressed volume (OVMF's, where the raw file shows
its reset code alone). An X64 OVMF runs its first phase on IA32 modules: a
file is of the other machine when it has modules of one besides IA32."""

from collections import Counter
import lzma
import re
import struct
import uuid

from .firmware import ARCHS

# An edk2 code file is a flash image of firmware volumes, the first of them
# within its first blocks (at 0 on OVMF, after the reset code on AAVMF); a
# volume's header holds this signature 40 bytes in.
VOLUME_SIGNATURE, SIGNATURE_OFFSET = b"_FVH", 40
FIRST_VOLUME_WITHIN, VOLUME_ALIGNMENT = 64 * 1024, 4 * 1024
# The GUID of an edk2 LZMA-compressed section, as the file stores it.
LZMA_SECTION = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le
GUID_DEFINED_SECTION = 0x02
# What is read of the file and of its compressed volume: the first modules
# are enough (AAVMF's 64 MiB are padding past its first few).
READ_AT_MOST, DECOMPRESSED_AT_MOST = 8 << 20, 2 << 20
MACHINES = {record.pe_machine: name for name, record in ARCHS.items()}
IA32_MACHINE = ARCHS["ia32"].pe_machine
# A PE header's signature and a TE image's, each followed by the machine field.
HEADERS = re.compile(rb"PE\0\0|VZ")


def holds_volume(head):
    """Whether head (a file's first bytes) holds a firmware volume where an
    edk2 code file has its first."""
    return any(head[at + SIGNATURE_OFFSET:at + SIGNATURE_OFFSET + len(VOLUME_SIGNATURE)] ==
               VOLUME_SIGNATURE for at in range(0, FIRST_VOLUME_WITHIN, VOLUME_ALIGNMENT))


def machines(data):
    """How many module headers data holds for each architecture's machine."""
    found = Counter()
    for header in HEADERS.finditer(data):
        if header.end() + 2 <= len(data):
            machine = struct.unpack_from("<H", data, header.end())[0]
            if machine in MACHINES:
                found[machine] += 1
    return found


def _first_compressed_volume(data):
    for guid in re.finditer(re.escape(LZMA_SECTION), data):
        section = guid.start() - 4
        if section < 0 or data[section + 3] != GUID_DEFINED_SECTION:
            continue
        offset = struct.unpack_from("<H", data, guid.end())[0]
        try:
            return lzma.LZMADecompressor(lzma.FORMAT_ALONE).decompress(
                data[section + offset:], max_length=DECOMPRESSED_AT_MOST)
        except lzma.LZMAError:
            continue
    return b""


def code_arch(path):
    """The architecture path's modules are built for, or None when it shows none."""
    with open(path, "rb") as f:
        data = f.read(READ_AT_MOST)
    found = machines(data) + machines(_first_compressed_volume(data))
    beside_ia32 = [machine for machine, _ in found.most_common() if machine != IA32_MACHINE]
    if beside_ia32:
        return MACHINES[beside_ia32[0]]
    return "ia32" if found else None
