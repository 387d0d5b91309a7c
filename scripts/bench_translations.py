"""make bench's count of the blocks and guest instructions QEMU translates
for one start of an image, from its log of each block it translates
(-d in_asm: a block's "IN:" line, then a line for each of its instructions,
each beginning with the instruction's address).

Under TCG a freshly loaded image is translated anew at every start, and the
firmware's own code only the first time it runs, or when something it does
throws its translation out. A boot's log holds both, so each image's count
comes from two boots: the image's own boot starts every image once, in turn,
then that image STARTS times more; the base boot starts every image once and
then, in place of those starts, lines that start nothing. Where the firmware
loads an image follows from what it allocated before, the list of commands
among it (edk2's shell keeps each line of its script, the stand-in reads its
list whole), so the base boot's lines are as many and as long as the image
boot's, the images under names of one length: both boots then lay out their
memory alike and run the same commands up to the starts, and the difference
between their logs, address by address, is what the STARTS starts
translated and nothing of the boot before them. Of that difference
only the blocks in the image's code are counted, wherever the firmware loaded
it at each start: the firmware loads an image at a multiple of its section
alignment, so a block at its entry point's offset from such an address that
the STARTS starts translated marks where one start had the image (each start
translates its entry once, which is checked); the firmware's own blocks that
a start translated again (some every start, some now and then) lie elsewhere
and are left out. The figure is exact:
the same every boot, and a whole number when every start of the image takes
the same path."""

from concurrent.futures import ThreadPoolExecutor
import collections
import os
import shutil
import sys
import tempfile

from glyphdump import runner, shell, standin
from glyphdump.commands import Echo, Run, Script
from glyphdump.exits import Exit
from glyphdump.firmware import EDK2
from glyphdump.pe import SCN_EXECUTE, read_image

# The starts of an image its own boot adds to the base boot's.
STARTS = 10
END = Echo("@@bench translations end@@")


def padding(family, run):
    """What the base boot has in place of the command run: as many lines of
    as many bytes in the list the family's shell or stand-in reads, starting
    nothing. In the shell's script an echo of as many characters stands for
    the image's line (a comment it would not keep), its status line as it is."""
    if family == EDK2:
        echo = "echo "
        return Script(tuple(echo + "x" * (len(line) - len(echo))
                            for line in shell.LINES[Run](run)) + (shell.STATUS_LINE,))
    return Echo("x" * (len(standin.listing([run])) - len(standin.listing([Echo("")]))))


def base_commands(family, images):
    """The base boot's commands: each image started once, in turn, then
    lines in place of STARTS starts of one (images' names are of one length)."""
    return [Run(image) for image in images] + [padding(family, Run(images[0]))] * STARTS + [END]


def image_commands(images, image):
    """The commands of image's own boot: each image started once, in turn,
    then STARTS more starts of image."""
    return [Run(each) for each in images] + [Run(image)] * STARTS + [END]


def copies(images, folder):
    """Copies of images in folder, under names of one length."""
    named = []
    for number, image in enumerate(images):
        named.append(shutil.copy(image, os.path.join(folder, f"Image{number}.efi")))
    return named


def read_log(lines):
    """{address: [translations, instructions]} of a translation log's lines:
    how many times a block beginning at each address was translated, and
    its instructions in all those translations. The log holds nothing but
    blocks: each from its "IN:" line to the next, its instructions the lines
    that begin with an address, the first of them its own."""
    blocks = collections.defaultdict(lambda: [0, 0])
    block = None
    for line in lines:
        if line.startswith("IN:"):
            block = None
        elif line.startswith("0x"):
            if block is None:
                block = blocks[int(line.split(":", 1)[0], 16)]
                block[0] += 1
            block[1] += 1
    return blocks


def difference(base, more):
    """{address: (translations, instructions)} that the log more has beyond
    base, for each address in more."""
    found = {}
    for address, (blocks, instructions) in more.items():
        had_blocks, had_instructions = base.get(address, (0, 0))
        found[address] = (blocks - had_blocks, instructions - had_instructions)
    return found


def per_start(base, more, image, starts=STARTS):
    """(blocks, instructions) QEMU translated per start of image (a
    pe.Image), from the logs of the base boot and of image's own boot
    (read_log's), which started it starts times more. A ValueError when
    the starts' translations of its entry point do not number starts: the
    places the image was loaded at cannot then be told apart."""
    added = difference(base, more)
    entry = image.entry & ~1  # a Thumb entry's low bit says Thumb, not where
    loads = [address - entry for address, (blocks, _) in added.items()
             if blocks > 0 and (address - entry) % image.section_alignment == 0]
    entered = sum(added[load + entry][0] for load in loads)
    if entered != starts:
        raise ValueError(f"the log holds {entered} translations of the image's entry at "
                         f"{', '.join(hex(load + entry) for load in sorted(loads)) or 'no place'}"
                         f" for {starts} starts")
    code = [(load + section.address, load + section.address + section.size)
            for load in loads for section in image.sections if section.flags & SCN_EXECUTE]
    counted = [figures for address, figures in added.items()
               if any(low <= address < high for low, high in code)]
    return (sum(blocks for blocks, _ in counted) / starts,
            sum(instructions for _, instructions in counted) / starts)


def logged_boot(arch, family, commands, log):
    """One boot of commands with QEMU's translation log in the file log."""
    booted, results = runner.run_commands(
        runner.Request(arch=arch, firmware=family, timeout=1800, translation_log=log), commands)
    if booted.exit_code != Exit.SUCCESS:
        sys.exit(f"bench: the {arch} {family} boot with the translation log failed: "
                 f"{booted.message}")
    if not all(result.ran for result in results):
        sys.exit(f"bench: the {arch} {family} boot with the translation log did not run "
                 "every command")
    with open(log, encoding="ascii", errors="replace") as lines:
        return read_log(lines)


def translated(arch, family, images, say):
    """(blocks, instructions) per start of each of images on the pair, from
    the base boot and each image's own, run side by side (their counts do
    not depend on time); say(text) tells each boot's end."""
    with tempfile.TemporaryDirectory(prefix="bench-translations.") as folder:
        named = copies(images, folder)
        boots = [("the base boot", base_commands(family, named))] + [
            (f"{os.path.basename(image)} {STARTS} times more", image_commands(named, copy))
            for image, copy in zip(images, named)]

        def boot(number, what, commands):
            log = logged_boot(arch, family, commands, os.path.join(folder, f"{number}.log"))
            say(f"{arch} {family}: translation log, boot {number + 1} of {len(boots)} done "
                f"({what})")
            return log
        with ThreadPoolExecutor(max_workers=min(len(boots),
                                                len(os.sched_getaffinity(0)))) as pool:
            logs = list(pool.map(lambda each: boot(each[0], *each[1]), enumerate(boots)))
    return [per_start(logs[0], log, image_of(image)) for image, log in zip(images, logs[1:])]


def image_of(path):
    with open(path, "rb") as f:
        return read_image(f.read())
