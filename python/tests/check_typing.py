"""mypy --strict over the package and the Python examples of the docs
(README.md and docs/*.md).

Usage: check_typing.py CHECKOUT CACHE_DIR
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from readme import documents, write_examples

PACKAGE = Path(__file__).resolve().parents[1] / "enrolink"


def main() -> int:
    checkout, cache = Path(sys.argv[1]), sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        examples = write_examples(documents(checkout), Path(folder))
        if not examples:
            print(f"no Python examples in the docs of {checkout}")
            return 1
        env = dict(os.environ, MYPYPATH=str(PACKAGE.parent))
        command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache, str(PACKAGE)]
        return subprocess.run(command + [str(path) for path in examples], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
