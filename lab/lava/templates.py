"""A LAVA server's device-type templates, and a device dictionary rendered
through them as the server renders it (lava_scheduler_app/environment.py:
a sandboxed Jinja2 environment over the devices' folder and then the
device-type folders, no autoescape, trim_blocks), with a job's context.

The templates are the server's own: lava-server's, where it is installed;
elsewhere the same package's files, fetched with `apt-get download` and
unpacked into the build folder (lava-server's own set-up needs a database,
and rendering needs none of it). The device type of our own,
glyphdump-board, is DEVICE_TYPES beside this file: a server has it once it
is installed there (docs/lab.md)."""

import glob
import os
import subprocess
import tempfile

from jinja2 import FileSystemLoader
from jinja2.sandbox import SandboxedEnvironment

# Where a server looks for device types, in its order (lava_server's settings).
SERVER_DEVICE_TYPES = ("/etc/lava-server/dispatcher-config/device-types",
                       "/usr/share/lava-server/device-types")
# The device types this lab ships, for those boards that no stock type fits.
DEVICE_TYPES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "device-types")
PACKAGE = "lava-server"
UNPACKED = os.path.join("usr", "share", "lava-server", "device-types")


def stock_folders(build):
    """The folders of the stock device types, in the server's order: the
    installed server's, or the package's unpacked in build (fetched now
    when it is not there yet)."""
    if os.path.isfile(os.path.join(SERVER_DEVICE_TYPES[-1], "base.jinja2")):
        return [folder for folder in SERVER_DEVICE_TYPES if os.path.isdir(folder)]
    unpacked = os.path.join(build, PACKAGE)
    folder = os.path.join(unpacked, UNPACKED)
    if not os.path.isfile(os.path.join(folder, "base.jinja2")):
        fetch(unpacked)
    return [folder]


def fetch(unpacked):
    """lava-server's package, downloaded (no root needed) and unpacked into
    unpacked: its files only, nothing installed or set up."""
    with tempfile.TemporaryDirectory() as download:
        done = subprocess.run(["apt-get", "download", PACKAGE], cwd=download,
                              capture_output=True, text=True)
        packages = glob.glob(os.path.join(download, PACKAGE + "_*.deb"))
        if done.returncode != 0 or not packages:
            raise RuntimeError(f"apt-get download {PACKAGE} failed: "
                               f"{done.stderr.strip() or done.returncode}")
        os.makedirs(unpacked, exist_ok=True)
        done = subprocess.run(["dpkg-deb", "-x", packages[0], unpacked],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"dpkg-deb -x {os.path.basename(packages[0])} failed: "
                               f"{done.stderr.strip()}")


def render(dictionary, folders, context=None):
    """The device dictionary (its Jinja2 text) as a server renders it with
    a job's context, the device types in folders (stock_folders, then
    DEVICE_TYPES where a server has ours)."""
    with tempfile.TemporaryDirectory() as devices:
        with open(os.path.join(devices, "device.jinja2"), "w", encoding="utf-8") as f:
            f.write(dictionary)
        environment = SandboxedEnvironment(loader=FileSystemLoader([devices, *folders]),
                                           autoescape=False, trim_blocks=True, cache_size=-1)
        return environment.get_template("device.jinja2").render(**(context or {}))
