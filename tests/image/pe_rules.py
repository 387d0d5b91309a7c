"""The PE/COFF rules an image file keeps, read from its own headers: how its
sections lie in the file and in memory, the header sizes that sum them up,
its base relocation blocks and its entry point. Where the published rules
allow more than a firmware loader takes, the loader's limit is the rule:
edk2 refuses an image whose headers or sections run past the file, past
SizeOfImage or into the headers, or whose data directories disagree with its
optional header size; U-Boot applies relocations wherever they point."""

from glyphdump import pe


def power_of_two(value):
    return value > 0 and value & (value - 1) == 0


def problems(image):
    """A line for each rule the image breaks; with alignments that are no
    powers of two, those alone, since every other rule is measured in them."""
    found = alignment_problems(image)
    if found:
        return found
    found = header_problems(image) + section_problems(image) + size_problems(image)
    return found + relocation_problems(image) + entry_problems(image)


def alignment_problems(image):
    found = []
    if not power_of_two(image.section_alignment):
        found.append(f"SectionAlignment {image.section_alignment:#x} is not a power of two")
    if not power_of_two(image.file_alignment) or \
            image.file_alignment > image.section_alignment:
        found.append(f"FileAlignment {image.file_alignment:#x} is not a power of two "
                     f"no larger than SectionAlignment")
    return found


def header_problems(image):
    found = []
    fixed = pe.OPTIONAL_FIXED_SIZE.get(image.magic, pe.OPTIONAL_FIXED_SIZE[pe.PE32])
    if len(image.directories) > pe.DIRECTORIES or \
            image.optional_size != fixed + 8 * len(image.directories):
        found.append(f"SizeOfOptionalHeader {image.optional_size} does not hold the "
                     f"{len(image.directories)} data directories NumberOfRvaAndSizes names "
                     f"(at most {pe.DIRECTORIES})")
    if image.headers_size % image.file_alignment:
        found.append(f"SizeOfHeaders {image.headers_size:#x} is not a multiple of "
                     f"FileAlignment {image.file_alignment:#x}")
    if image.headers_size < image.table_end:
        found.append(f"SizeOfHeaders {image.headers_size:#x} ends before the section table "
                     f"({image.table_end:#x})")
    if image.headers_size > image.file_size:
        found.append(f"SizeOfHeaders {image.headers_size:#x} runs past the end of the file "
                     f"({image.file_size:#x})")
    return found


def section_problems(image):
    """Each section's raw data: whole file alignment units inside the file,
    after the headers, none over another; its address: in ascending order,
    each section starting where the one before ends, aligned."""
    found, unit = [], image.file_alignment
    expected = pe.align(image.headers_size, image.section_alignment)
    taken = []
    for s in image.sections:
        if s.address != expected:
            found.append(f"section {s.name} at {s.address:#x}, expected {expected:#x}: sections "
                         f"follow the headers and each other in ascending order, aligned to "
                         f"SectionAlignment {image.section_alignment:#x}")
        if s.size == 0:
            found.append(f"section {s.name} has VirtualSize 0")
        expected = pe.align(s.address + max(s.size, 1), image.section_alignment)
        if s.raw_size % unit:
            found.append(f"section {s.name}: SizeOfRawData {s.raw_size:#x} is not a multiple "
                         f"of FileAlignment {unit:#x}")
        if s.raw_size == 0:
            continue
        if s.raw_at % unit:
            found.append(f"section {s.name}: PointerToRawData {s.raw_at:#x} is not a multiple "
                         f"of FileAlignment {unit:#x}")
        if s.raw_at < image.headers_size:
            found.append(f"section {s.name}: its raw data at {s.raw_at:#x} lies in the headers "
                         f"(SizeOfHeaders {image.headers_size:#x})")
        if s.raw_at + s.raw_size > image.file_size:
            found.append(f"section {s.name}: its raw data ({s.raw_at:#x}, {s.raw_size:#x} bytes) "
                         f"runs past the end of the file ({image.file_size:#x})")
        for other, start, end in taken:
            if s.raw_at < end and start < s.raw_at + s.raw_size:
                found.append(f"sections {other} and {s.name} share raw data in the file")
        taken.append((s.name, s.raw_at, s.raw_at + s.raw_size))
    return found


def size_problems(image):
    """SizeOfImage, SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData
    and BaseOfCode as the sections add up to: the code and initialized data by
    their raw data, uninitialized data by its size in memory."""
    found = []
    if image.image_size % image.section_alignment:
        found.append(f"SizeOfImage {image.image_size:#x} is not a multiple of "
                     f"SectionAlignment {image.section_alignment:#x}")
    if image.sections:
        end = pe.align(max(s.address + s.size for s in image.sections), image.section_alignment)
        if image.image_size != end:
            found.append(f"SizeOfImage {image.image_size:#x}, expected {end:#x}: the end of "
                         f"the last section, aligned")
    sums = (("SizeOfCode", image.code_size, pe.SCN_CODE, True),
            ("SizeOfInitializedData", image.initialized_size, pe.SCN_DATA, True),
            ("SizeOfUninitializedData", image.uninitialized_size, pe.SCN_BSS, False))
    for field, value, flag, raw in sums:
        expected = sum(s.raw_size if raw else s.size for s in image.sections if s.flags & flag)
        if value != expected:
            found.append(f"{field} {value:#x}, expected {expected:#x} from the sections")
    code = [s.address for s in image.sections if s.flags & pe.SCN_CODE]
    if code and image.code_base != min(code):
        found.append(f"BaseOfCode {image.code_base:#x}, expected {min(code):#x}: the first "
                     f"code section")
    return found


def relocation_problems(image):
    """The base relocation directory: all of .reloc's contents, a constant,
    discardable section of its own; each block a page's, padded to 4 bytes,
    each fix-up's word inside a section the image loads."""
    found = []
    relocs = [s for s in image.sections if s.name == ".reloc"]
    address, size = (image.directories[pe.DIRECTORY_BASERELOC]
                     if len(image.directories) > pe.DIRECTORY_BASERELOC else (0, 0))
    if size and not any(s.address == address and size <= s.size for s in relocs):
        found.append(f"the base relocation directory ({address:#x}, {size} bytes) is not "
                     f"the start of a .reloc section")
    wanted = pe.SCN_DATA | pe.SCN_READ | pe.SCN_DISCARDABLE
    for s in relocs:
        if s.flags & (pe.SCN_WRITE | pe.SCN_EXECUTE | pe.SCN_CODE | pe.SCN_BSS) or \
                s.flags & wanted != wanted:
            found.append(f"section .reloc has flags {s.flags:#010x}: base relocations are "
                         f"initialized data, read-only, not executable and discardable "
                         f"({wanted:#010x})")
    loaded = [s for s in image.sections if s.name != ".reloc"]
    for block in image.blocks:
        if block.page % pe.PAGE:
            found.append(f"base relocation block at {block.address:#x}: page {block.page:#x} "
                         f"is not 4 KiB aligned")
        if block.size % 4:
            found.append(f"base relocation block at {block.address:#x} has size {block.size}, "
                         f"not padded to a multiple of 4 bytes")
        for kind, at in block.entries:
            word = 8 if kind == pe.RELOCATION_DIR64 else 4
            if kind != pe.RELOCATION_ABSOLUTE and not any(
                    s.address <= at and at + word <= s.address + s.size for s in loaded):
                found.append(f"base relocation at {at:#x}: its {word}-byte word lies in no "
                             f"section of the image")
    return found


def entry_problems(image):
    """The entry point: in the file contents of a section that is executable."""
    for s in image.sections:
        if s.address <= image.entry < s.address + s.size:
            if not s.flags & pe.SCN_EXECUTE:
                return [f"entry point {image.entry:#x} lies in section {s.name}, which is "
                        f"not executable"]
            if image.entry >= s.address + min(s.size, s.raw_size):
                return [f"entry point {image.entry:#x} lies past the contents section "
                        f"{s.name} has in the file"]
            return []
    return [f"entry point {image.entry:#x} lies in no section"]
