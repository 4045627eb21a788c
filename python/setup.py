"""pip's build of the package (the rest is in pyproject.toml): the package's
table of the protocol is the checkout's protocol/protocol.json, put into
the wheel (and into an sdist) as enrolink/protocol.json. Nobody keeps a copy
of it: outside a checkout, only an sdist made here has one.
"""

from __future__ import annotations

import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
CHECKOUT_TABLE = HERE.parent / "protocol" / "protocol.json"
PACKAGE_TABLE = Path("enrolink") / "protocol.json"


def table() -> Path:
    """The table to ship: the checkout's, else the one an sdist carries."""
    for candidate in (CHECKOUT_TABLE, HERE / PACKAGE_TABLE):
        if candidate.is_file():
            return candidate
    raise SystemExit(f"no {CHECKOUT_TABLE}: build the package from the enrolink checkout (python/ beside protocol/)")


class BuildPy(build_py):
    def run(self) -> None:
        super().run()
        # An editable install runs the package from here, as the checkout's build does.
        folder = HERE if getattr(self, "editable_mode", False) else Path(self.build_lib)
        source, target = table(), folder / PACKAGE_TABLE
        if source.resolve() != target.resolve():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, target)


class Sdist(sdist):
    def make_release_tree(self, base_dir: str, files: list[str]) -> None:
        super().make_release_tree(base_dir, files)
        target = Path(base_dir) / PACKAGE_TABLE
        target.unlink(missing_ok=True)  # a hard link to the build's file, never written through
        shutil.copyfile(table(), target)


setup(cmdclass={"build_py": BuildPy, "sdist": Sdist})
