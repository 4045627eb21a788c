"""Finding the C library: ENROLINK_LIBRARY, a checkout's build tree, then the
system loader, and an ImportError that says what was tried."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from enrolink import lowlevel

from conftest import CHECKOUT

SHOW = "import enrolink.lowlevel as l; print(l.library_path)"


def run_python(code: str, package_parent: Path, **env: str) -> subprocess.CompletedProcess[str]:
    clean = {key: value for key, value in os.environ.items() if key != "ENROLINK_LIBRARY"}
    clean.update(PYTHONPATH=str(package_parent), PYTHONDONTWRITEBYTECODE="1", **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=clean, timeout=30)


def system_loader_finds_the_library() -> bool:
    probe = "import ctypes; ctypes.CDLL('libenrolink.so.1')"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def fake_checkout(root: Path, with_build: bool) -> Path:
    shutil.copytree(CHECKOUT / "python" / "enrolink", root / "python" / "enrolink")
    shutil.copy(CHECKOUT / "python" / "pyproject.toml", root / "python")
    (root / "include").mkdir()
    (root / "include" / "enrolink.h").write_text("")
    if with_build:
        (root / "build").mkdir()
        shutil.copy(lowlevel.library_path, root / "build" / "libenrolink.so.1")
    return root / "python"


def test_enrolink_library_comes_first_and_alone(tmp_path: Path) -> None:
    copy = tmp_path / "elsewhere.so"
    shutil.copy(lowlevel.library_path, copy)
    done = run_python(SHOW, CHECKOUT / "python", ENROLINK_LIBRARY=str(copy))
    assert done.stdout == f"{copy}\n", done.stderr
    missing = tmp_path / "missing.so"
    done = run_python(SHOW, CHECKOUT / "python", ENROLINK_LIBRARY=str(missing))  # the build tree is there too
    assert done.returncode == 1
    assert done.stderr.splitlines()[-3:] == [
        "ImportError: cannot load the enrolink C library; tried:",
        f"  {missing} (from ENROLINK_LIBRARY): {missing}: cannot open shared object file: No such file or directory",
        "Install the libenrolink1 package, or set ENROLINK_LIBRARY to the path of libenrolink.so.1.",
    ]


def test_a_checkout_uses_its_build_tree(tmp_path: Path) -> None:
    package_parent = fake_checkout(tmp_path, with_build=True)
    done = run_python(SHOW, package_parent)
    assert done.stdout == f"{tmp_path / 'build' / 'libenrolink.so.1'}\n", done.stderr


@pytest.mark.skipif(system_loader_finds_the_library(), reason="libenrolink.so.1 is installed on this system")
def test_when_nothing_loads_the_error_lists_every_attempt(tmp_path: Path) -> None:
    package_parent = fake_checkout(tmp_path, with_build=False)
    done = run_python(SHOW, package_parent)
    build = tmp_path / "build" / "libenrolink.so.1"
    assert done.stderr.splitlines()[-4:] == [
        "ImportError: cannot load the enrolink C library; tried:",
        f"  {build} (the build tree of this checkout): {build}: cannot open shared object file: "
        "No such file or directory",
        "  libenrolink.so.1 (the system loader): libenrolink.so.1: cannot open shared object file: "
        "No such file or directory",
        "Install the libenrolink1 package, or set ENROLINK_LIBRARY to the path of libenrolink.so.1.",
    ]
    installed = tmp_path / "installed"
    shutil.copytree(CHECKOUT / "python" / "enrolink", installed / "enrolink")
    done = run_python(SHOW, installed)
    assert "  libenrolink.so.1 (the system loader)" in done.stderr
    assert "build tree" not in done.stderr
