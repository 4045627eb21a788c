"""The Python examples of the README: every ```python block, in order.

Usage: readme.py README.md FOLDER    writes them as FOLDER/example_N.py
"""

from __future__ import annotations

import re
import sys
from pathlib import Path


def python_blocks(readme: Path) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```$", readme.read_text(), re.DOTALL | re.MULTILINE)


def write_examples(readme: Path, folder: Path) -> list[Path]:
    paths = []
    for number, block in enumerate(python_blocks(readme), start=1):
        path = folder / f"example_{number}.py"
        path.write_text(block)
        paths.append(path)
    return paths


if __name__ == "__main__":
    for written in write_examples(Path(sys.argv[1]), Path(sys.argv[2])):
        print(written)
