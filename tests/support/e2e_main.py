"""The command line of an end-to-end test file (tests/e2e):

  FILE --list                  the file's test classes, one a line (as
                               e2e_classes.py reads them for CMake)
  FILE PARAMETER... [TEST...]  sets the file's parameters (the programs'
                               paths) and runs the tests named, e.g. a class;
                               all of the file's when none is
"""

from __future__ import annotations

import sys
import unittest
from collections.abc import Sequence
from types import ModuleType

import e2e_classes


def main(parameters: Sequence[str], also: Sequence[ModuleType] = ()) -> None:
    """Runs the file being run as __main__. ``parameters`` are the names of
    its globals the first arguments set; ``also`` are modules it imported
    whose globals of those names are set too."""
    module = sys.modules["__main__"]
    args = sys.argv[1:]
    if args == ["--list"]:
        with open(module.__file__ or "", encoding="utf-8") as file:
            print("\n".join(e2e_classes.test_classes(file.read())))
        return
    if len(args) < len(parameters) or any(arg.startswith("-") for arg in args[: len(parameters)]):
        sys.exit(f"usage: {sys.argv[0]} {' '.join(parameters)} [TEST]... | --list")
    for target in (module, *also):
        for name, value in zip(parameters, args):
            setattr(target, name, value)
    unittest.main(module=module, argv=[sys.argv[0], "-v", *args[len(parameters) :]])
