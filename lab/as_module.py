"""Runs a lab entry point given as a file (lab/generate.py, lab/run.py,
lab/server.py, from any folder) as the lab package's module it is (python3 -m
lab.run), so that it imports as the package does. For a file Python puts its
own folder first on the path, and there lab/labgrid would stand for labgrid:
the repository's root takes its place."""

import os
import runpy
import sys


def run(path):
    root = os.path.dirname(os.path.dirname(os.path.realpath(path)))
    sys.path[0] = root
    name = "lab." + os.path.splitext(os.path.basename(path))[0]
    runpy.run_module(name, run_name="__main__", alter_sys=True)
