"""The test classes of an end-to-end test file (tests/e2e), one a line, read
from its source without running it: CMake registers one CTest test per class
at configure time, before anything the file imports (the package's C library,
say) is built.

A test class is one the file defines at its top level that derives from
unittest.TestCase, directly or through the file's own classes, and that has a
test method of its own or from one of the file's classes it derives from (a
base class of checks only is none).

  e2e_classes.py FILE
"""

from __future__ import annotations

import ast
import sys


def _base_names(node: ast.ClassDef) -> list[str]:
    names = []
    for base in node.bases:
        if isinstance(base, ast.Name):
            names.append(base.id)
        elif isinstance(base, ast.Attribute):
            names.append(base.attr)
    return names


def test_classes(source: str) -> list[str]:
    """The names of the file's test classes, in order."""
    classes = {node.name: node for node in ast.parse(source).body if isinstance(node, ast.ClassDef)}

    def is_test_case(name: str) -> bool:
        if name == "TestCase":
            return True
        node = classes.get(name)
        return node is not None and any(is_test_case(base) for base in _base_names(node))

    def has_tests(name: str) -> bool:
        node = classes.get(name)
        if node is None:
            return False
        own = any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")
                  for item in node.body)
        return own or any(has_tests(base) for base in _base_names(node))

    return [name for name in classes if is_test_case(name) and has_tests(name)]


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} FILE")
    with open(sys.argv[1], encoding="utf-8") as file:
        print("\n".join(test_classes(file.read())))


if __name__ == "__main__":
    main()
