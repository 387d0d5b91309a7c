"""The stick's boot as a labgrid Strategy, on a QEMU board and a real one
alike: the environment's drivers say how. It writes the stick (through the
target's USB-SD-mux and USB storage, or its flasher command, or, on a QEMU
board, as fresh copies of the images it boots), powers the target on, stops
U-Boot's countdown where there is one and types its boot commands: U-Boot's
own boot by default (as the runner does, and as a LAVA job's minimal boot
lets it), or those a LAVA job of the U-Boot form types (uboot_commands:
loading the stick's start-up image from the board's storage and starting
it), each after U-Boot's prompt; reads the console to the stick's last line
and powers the target off. An environment imports it (`imports: [lab.labgrid.strategy]`)
and names it among the target's drivers, after those it binds:

    StickStrategy:
      flasher: write-board-stick   # optional: a command, given the stick's path
      uboot_prompt: "=> "          # optional: where U-Boot's differs
      uboot_commands: [usb start, "load usb 0:1 ${kernel_addr_r} efi/boot/bootaa64.efi",
                       "bootefi ${kernel_addr_r}"]   # optional: default [run bootcmd]
      timeout: 180                 # optional: seconds for each wait on the console
"""

import enum
import os
import shlex
import shutil
import subprocess

import attr
from labgrid.factory import target_factory
from labgrid.step import step
from labgrid.strategy import Strategy, StrategyError

from glyphdump.stick import AUTOBOOT, PROMPT, UBOOT_OWN_BOOT, UBOOT_PROMPT

_text = attr.validators.instance_of(str)
_optional_text = attr.validators.optional(_text)
_commands = attr.validators.deep_iterable(_text, attr.validators.instance_of(list))


class Status(enum.Enum):
    unknown = 0
    off = 1        # the target is off
    written = 2    # off, with the stick written afresh
    reported = 3   # the stick ran to its last line, and the target is off again


@target_factory.reg_driver
@attr.s(eq=False)
class StickStrategy(Strategy):
    """Takes a target to the stick's report; transcript is then the console's
    bytes from power-on to the stick's last line."""

    bindings = {
        "power": "PowerProtocol",
        "console": "ConsoleProtocol",
        "mux": {"USBSDMuxDriver", None},
        "storage": {"USBStorageDriver", None},
    }

    image = attr.ib(default="stick", validator=_text)
    flasher = attr.ib(default=None, validator=_optional_text)
    # A QEMU board's: the key under paths of the folder it boots copies from,
    # a file named like each of its images ("stick", "vars").
    copies = attr.ib(default=None, validator=_optional_text)
    uboot_prompt = attr.ib(default=UBOOT_PROMPT.decode(), validator=_text)
    uboot_commands = attr.ib(factory=lambda: [UBOOT_OWN_BOOT.strip()], validator=_commands)
    timeout = attr.ib(default=180.0, converter=float)
    status = attr.ib(default=Status.unknown)

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.transcript = b""

    @step(args=["status"])
    def transition(self, status, *, step):
        if not isinstance(status, Status):
            status = Status[status]
        if status == Status.unknown:
            raise StrategyError(f"can not transition to {status}")
        if status == self.status:
            step.skip("nothing to do")
            return
        if status == Status.off:
            self.target.activate(self.power)
            self.power.off()
        elif status == Status.written:
            self.transition(Status.off)  # pylint: disable=missing-kwoa
            self.write_stick()
        elif status == Status.reported:
            self.transition(Status.written)  # pylint: disable=missing-kwoa
            self.target.activate(self.console)
            # Whatever happens from here on, the target ends off, and the
            # stick is no longer as written: it keeps its report.
            self.status = Status.off
            try:
                self.power.on()
                self.transcript = self.read_to_prompt()
            finally:
                self.power.off()
        else:
            raise StrategyError(f"no transition found from {self.status} to {status}")
        self.status = status

    def write_stick(self):
        config = self.target.env.config
        stick = config.get_image_path(self.image)
        if self.copies:
            folder = config.get_path(self.copies)
            os.makedirs(folder, exist_ok=True)
            for name, path in config.get_images().items():
                shutil.copyfile(path, os.path.join(folder, name))
        if self.storage:
            if self.mux:
                self.target.activate(self.mux)
                self.mux.set_mode("host")
            self.target.activate(self.storage)
            self.storage.write_image(stick)
            if self.mux:
                self.mux.set_mode("dut")
        if self.flasher:
            subprocess.run(shlex.split(self.flasher) + [stick], check=True)

    def read_to_prompt(self):
        """The console up to the stick's last line, U-Boot's countdown
        answered on the way."""
        index, before, _, after = self.console.expect([PROMPT, AUTOBOOT], timeout=self.timeout)
        seen = before + after
        if index == 1:
            self.console.write(b" ")
            prompt = self.uboot_prompt.encode()
            for command in self.uboot_commands:
                _, before, _, after = self.console.expect(prompt, timeout=self.timeout)
                self.console.write(command.encode() + b"\r")
                seen += before + after
            _, more, _, last = self.console.expect(PROMPT, timeout=self.timeout)
            seen += more + last
        return seen
