"""The disk states a power cut can leave behind a boot whose writes QEMU's
blklogwrites filter logged, and the stick's files in each of them.

A flush in the log is a barrier: what was written before it is on the disk.
Between two flushes each sector written may hold any of the contents written
to it since the barrier, or what it held before, independently of the other
sectors: that takes in a cut after each write, each write torn at any sector,
and each order in which the disk may have put the writes down. A sector never
goes back to an older content once a newer one is down.

The files are read with a FAT32 reader of its own, strict where a firmware is
not: a file whose cluster chain is free, crosses the end of the volume, loops
or is shorter than its size is broken, not short."""

import hashlib
import itertools
import struct

SECTOR = 512
# The stick's EFI System Partition starts 1 MiB in (scripts/usb-image.py).
PARTITION_LBA = 2048
FLUSH = 1
END_OF_CHAIN = 0x0FFFFFF8
# No group between two flushes of the firmware here comes near this many
# sector states; a log that does is a log this reader was not made for.
MAX_STATES_PER_GROUP = 1 << 16


def read_log(path):
    """The log's writes, in groups between flushes: each group a list of
    writes, each a list of (sector, 512 bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    magic, _version, count, sector_size = struct.unpack_from("<QQQI", data, 0)
    if magic != 0x6A736677736872 or sector_size != SECTOR:
        raise ValueError(f"{path}: not a blklogwrites log of 512-byte sectors")
    groups, group, at = [], [], SECTOR
    for _ in range(count):
        sector, sectors, flags, _ = struct.unpack_from("<QQQQ", data, at)
        at += SECTOR
        if sectors:
            group.append([(sector + i, data[at + i * SECTOR:at + (i + 1) * SECTOR])
                          for i in range(sectors)])
            at += sectors * SECTOR
        if flags & FLUSH:
            groups.append(group)
            group = []
    if group:
        groups.append(group)
    return [g for g in groups if g]


class Disk:
    """A disk image and what was written over it, sector by sector."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.base = f.read()

    def sector(self, overlay, lba):
        found = overlay.get(lba)
        return found if found is not None else self.base[lba * SECTOR:(lba + 1) * SECTOR]

    def digest(self, overlay):
        """Tells disk states apart: what differs from the base."""
        h = hashlib.sha1()
        for lba in sorted(overlay):
            if overlay[lba] != self.sector({}, lba):
                h.update(struct.pack("<Q", lba) + overlay[lba])
        return h.digest()

    def write(self, overlay, path):
        """The state as a disk image of its own, sparse as the base is."""
        with open(path, "wb") as f:
            f.truncate(len(self.base))
            for start in range(0, len(self.base), 1 << 16):
                chunk = self.base[start:start + (1 << 16)]
                if chunk.count(0) != len(chunk):
                    f.seek(start)
                    f.write(chunk)
            for lba, data in overlay.items():
                f.seek(lba * SECTOR)
                f.write(data)


def states(disk, groups):
    """Yields (group index, overlay, at a flush) for every state a cut can
    leave, the state before the first write first: at a flush, the state
    before group index, all of it on the disk. Overlays are dicts of sector ->
    bytes over the base; a state may come more than once."""
    durable = {}
    for index, group in enumerate(groups):
        versions = {}
        for write in group:
            for lba, data in write:
                seen = versions.setdefault(lba, [disk.sector(durable, lba)])
                if data != seen[-1]:
                    seen.append(data)
        choices = [(lba, seen) for lba, seen in versions.items() if len(seen) > 1]
        total = 1
        for _, seen in choices:
            total *= len(seen)
        if total > MAX_STATES_PER_GROUP:
            raise ValueError(f"{total} sector states between two flushes: more than "
                             f"{MAX_STATES_PER_GROUP}")
        yield index, dict(durable), True
        for picked in itertools.product(*(range(len(seen)) for _, seen in choices)):
            overlay = dict(durable)
            for (lba, seen), version in zip(choices, picked):
                overlay[lba] = seen[version]
            yield index, overlay, False
        for lba, seen in choices:
            durable[lba] = seen[-1]
    yield len(groups), dict(durable), True


class Broken(Exception):
    """A file whose clusters do not hold its size."""


class Volume:
    """The FAT32 volume of one disk state: its root folder's files."""

    def __init__(self, disk, overlay):
        self.disk, self.overlay = disk, overlay
        boot = self.read(PARTITION_LBA, 1)
        (bytes_per_sector, self.per_cluster, reserved, fats, total16, fat16,
         total32, self.fat_sectors, self.root) = (
            struct.unpack_from("<H", boot, 11)[0], boot[13], struct.unpack_from("<H", boot, 14)[0],
            boot[16], struct.unpack_from("<H", boot, 19)[0], struct.unpack_from("<H", boot, 22)[0],
            struct.unpack_from("<I", boot, 32)[0], struct.unpack_from("<I", boot, 36)[0],
            struct.unpack_from("<I", boot, 44)[0])
        if bytes_per_sector != SECTOR or fat16 or total16:
            raise ValueError("not the stick's FAT32 volume")
        self.fat_lba = PARTITION_LBA + reserved
        self.data_lba = self.fat_lba + fats * self.fat_sectors
        self.clusters = (total32 - (self.data_lba - PARTITION_LBA)) // self.per_cluster
        self.cluster_bytes = SECTOR * self.per_cluster

    def read(self, lba, count):
        return b"".join(self.disk.sector(self.overlay, lba + i) for i in range(count))

    def next_cluster(self, cluster):
        at = cluster * 4
        sector = self.read(self.fat_lba + at // SECTOR, 1)
        return struct.unpack_from("<I", sector, at % SECTOR)[0] & 0x0FFFFFFF

    def chain(self, first, size=None):
        """The clusters from first on; Broken when they are not a sound chain
        (or, given size, too few for it)."""
        chain, cluster = [], first
        limit = self.clusters + 2
        while True:
            if not 2 <= cluster < limit or len(chain) > self.clusters:
                raise Broken(f"cluster {cluster:#x} in a chain")
            chain.append(cluster)
            cluster = self.next_cluster(cluster)
            if cluster >= END_OF_CHAIN:
                break
        if size is not None and len(chain) * self.cluster_bytes < size:
            raise Broken(f"{len(chain)} clusters for {size} bytes")
        return chain

    def cluster_lba(self, cluster):
        return self.data_lba + (cluster - 2) * self.per_cluster

    def entries(self):
        """The root folder's files: name (casefolded) -> (first cluster, size),
        by the long name where it has a sound one, else the short one."""
        found, long_parts = {}, []
        for cluster in self.chain(self.root):
            data = self.read(self.cluster_lba(cluster), self.per_cluster)
            for at in range(0, len(data), 32):
                entry = data[at:at + 32]
                if entry[0] == 0:
                    return found
                if entry[0] == 0xE5:
                    long_parts = []
                    continue
                if entry[11] == 0x0F:
                    long_parts.append(entry)
                    continue
                short = entry[:11]
                name = self._long_name(long_parts, short)
                long_parts = []
                if entry[11] & 0x08:  # the volume label
                    continue
                if name is None:
                    base, ext = short[:8].decode("ascii", "replace").rstrip(), \
                        short[8:].decode("ascii", "replace").rstrip()
                    name = base + ("." + ext if ext else "")
                first = struct.unpack_from("<H", entry, 20)[0] << 16 | \
                    struct.unpack_from("<H", entry, 26)[0]
                found[name.casefold()] = (first, struct.unpack_from("<I", entry, 28)[0])
        return found

    @staticmethod
    def _long_name(parts, short):
        if not parts:
            return None
        checksum = 0
        for byte in short:
            checksum = ((checksum >> 1) | (checksum << 7 & 0x80)) + byte & 0xFF
        if any(part[13] != checksum for part in parts) or parts[0][0] & 0x40 == 0:
            return None
        units = b"".join(p[1:11] + p[14:26] + p[28:32] for p in reversed(parts))
        name = units.decode("utf-16-le")
        return name.split("\0")[0]

    def file(self, name):
        """The bytes of name in the root folder; None when it is not there,
        Broken when its clusters do not hold it."""
        entry = self.entries().get(name.casefold())
        if entry is None:
            return None
        first, size = entry
        if size == 0:
            return b""
        data = b"".join(self.read(self.cluster_lba(c), self.per_cluster)
                        for c in self.chain(first, size))
        return data[:size]

    def rewrite(self, name, data):
        """Puts data (of the file's own size) in name's clusters, in place:
        the overlay changes, nothing else does."""
        first, size = self.entries()[name.casefold()]
        assert len(data) == size
        for index, cluster in enumerate(self.chain(first, size)):
            piece = data[index * self.cluster_bytes:(index + 1) * self.cluster_bytes]
            piece = piece.ljust(self.cluster_bytes, b"\0")
            for i in range(self.per_cluster):
                old = self.read(self.cluster_lba(cluster) + i, 1)
                part = piece[i * SECTOR:(i + 1) * SECTOR]
                if index * self.cluster_bytes + (i + 1) * SECTOR > size:
                    keep = max(0, size - index * self.cluster_bytes - i * SECTOR)
                    part = part[:keep] + old[keep:]
                self.overlay[self.cluster_lba(cluster) + i] = part
