"""The Python examples of the docs: every ```python block of README.md and of
docs/*.md, file by file, in order.

Usage: readme.py DOC... FOLDER    writes them as FOLDER/example_N.py, numbered
                                  across the documents in the order given
"""

from __future__ import annotations

import re
import sys
from collections.abc import Iterable
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[2]


def documents(checkout: Path = CHECKOUT) -> list[Path]:
    """Every document whose Python examples must run: the README, then docs/."""
    return [checkout / "README.md", *sorted((checkout / "docs").glob("*.md"))]


def python_blocks(document: Path) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", document.read_text(), re.DOTALL | re.MULTILINE)


def write_examples(docs: Iterable[Path], folder: Path) -> list[Path]:
    paths = []
    blocks = [block for document in docs for block in python_blocks(document)]
    for number, block in enumerate(blocks, start=1):
        path = folder / f"example_{number}.py"
        path.write_text(block)
        paths.append(path)
    return paths


if __name__ == "__main__":
    *docs, folder = sys.argv[1:]
    for written in write_examples([Path(doc) for doc in docs], Path(folder)):
        print(written)
