"""One of our scripts (a file without .py, or with a dash in its name) as a
module, for a test to call its functions or its main() without a process."""

import importlib.machinery
import importlib.util


def load(path, name):
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module
