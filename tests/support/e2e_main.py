"""The command line of an end-to-end test file (tests/e2e):

  FILE --list                  the file's test classes, one a line (CMake
                               registers one CTest test per class from it)
  FILE PARAMETER... [TEST...]  sets the file's parameters (the programs'
                               paths) and runs the tests named, e.g. a class;
                               all of the file's when none is
"""

from __future__ import annotations

import sys
import unittest
from collections.abc import Sequence
from types import ModuleType


def test_classes(module: ModuleType) -> list[str]:
    """The names of the TestCase classes the module itself defines and that
    have tests (not a base class of checks only), in order."""
    loader = unittest.TestLoader()
    return [
        name
        for name, value in vars(module).items()
        if isinstance(value, type)
        and issubclass(value, unittest.TestCase)
        and value.__module__ == module.__name__
        and loader.getTestCaseNames(value)
    ]


def main(parameters: Sequence[str], also: Sequence[ModuleType] = ()) -> None:
    """Runs the file being run as __main__. ``parameters`` are the names of
    its globals the first arguments set; ``also`` are modules it imported
    whose globals of those names are set too."""
    module = sys.modules["__main__"]
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(test_classes(module)))
        return
    if len(args) < len(parameters) or any(arg.startswith("-") for arg in args[: len(parameters)]):
        sys.exit(f"usage: {sys.argv[0]} {' '.join(parameters)} [TEST]... | --list")
    for target in (module, *also):
        for name, value in zip(parameters, args):
            setattr(target, name, value)
    unittest.main(module=module, argv=[sys.argv[0], "-v", *args[len(parameters) :]])
