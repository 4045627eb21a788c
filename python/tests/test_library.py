"""Finding the libraries: the C library through ENROLINK_LIBRARY, a
checkout's build tree, then the system loader; the session library, with
the first Module, through ENROLINK_SESSION_LIBRARY, beside ENROLINK_LIBRARY,
a checkout's build tree, then the system loader; and an ImportError that
says what was tried."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from enrolink import _session, lowlevel

from enrolink.testing import emulated
from conftest import CHECKOUT

SHOW = "import enrolink.lowlevel as l; print(l.library_path)"
# The first Module loads the session library, even one that cannot open its port.
SHOW_SESSION = (
    "import sys, enrolink\n"
    "print('enrolink._session' in sys.modules)\n"
    "try:\n"
    "    enrolink.Module('/nonexistent/port')\n"
    "except enrolink.PortError:\n"
    "    print(sys.modules['enrolink._session'].library().path)\n"
)
SESSION_ADVICE = ("Install the libenrolink-session1 package, or set ENROLINK_SESSION_LIBRARY to the path of "
                  "libenrolink-session.so.1.")


def run_python(code: str, package_parent: Path, **env: str) -> subprocess.CompletedProcess[str]:
    clean = {key: value for key, value in os.environ.items()
             if key not in ("ENROLINK_LIBRARY", "ENROLINK_SESSION_LIBRARY")}
    clean.update(PYTHONPATH=str(package_parent), PYTHONDONTWRITEBYTECODE="1", **env)
    return subprocess.run(emulated([sys.executable, "-c", code]), capture_output=True, text=True, env=clean, timeout=30)


def system_loader_finds_the_library() -> bool:
    probe = "import ctypes; ctypes.CDLL('libenrolink.so.1')"
    return subprocess.run(emulated([sys.executable, "-c", probe]), capture_output=True).returncode == 0


def fake_checkout(root: Path, with_build: bool) -> Path:
    shutil.copytree(CHECKOUT / "python" / "enrolink", root / "python" / "enrolink")
    shutil.copy(CHECKOUT / "python" / "pyproject.toml", root / "python")
    (root / "include").mkdir()
    (root / "include" / "enrolink.h").write_text("")
    if with_build:
        (root / "build" / "session").mkdir(parents=True)
        shutil.copy(lowlevel.library_path, root / "build" / "libenrolink.so.1")
        shutil.copy(_session.library().path, root / "build" / "session" / "libenrolink-session.so.1")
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
    done = run_python(SHOW_SESSION, package_parent)
    assert done.stdout == f"False\n{tmp_path / 'build' / 'session' / 'libenrolink-session.so.1'}\n", done.stderr


def test_enrolink_session_library_comes_first_and_alone(tmp_path: Path) -> None:
    copy = tmp_path / "elsewhere.so"
    shutil.copy(_session.library().path, copy)
    done = run_python(SHOW_SESSION, CHECKOUT / "python", ENROLINK_SESSION_LIBRARY=str(copy),
                      ENROLINK_LIBRARY=lowlevel.library_path)
    assert done.stdout == f"False\n{copy}\n", done.stderr
    missing = tmp_path / "missing.so"
    # The C library named too: the one this python3 loads (build/ of the
    # checkout holds this machine's, not a cross build's).
    done = run_python(SHOW_SESSION, CHECKOUT / "python", ENROLINK_SESSION_LIBRARY=str(missing),
                      ENROLINK_LIBRARY=lowlevel.library_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-3:] == [
        "ImportError: cannot load the enrolink session library; tried:",
        f"  {missing} (from ENROLINK_SESSION_LIBRARY): {missing}: cannot open shared object file: "
        "No such file or directory",
        SESSION_ADVICE,
    ]


@pytest.mark.parametrize("layout", ["an installation", "a build tree"])
def test_the_session_library_of_the_c_library_named(tmp_path: Path, layout: str) -> None:
    """Beside ENROLINK_LIBRARY, as installed, or in session/ beside it, as built."""
    c_library = tmp_path / "libenrolink.so.1"
    shutil.copy(lowlevel.library_path, c_library)
    folder = tmp_path if layout == "an installation" else tmp_path / "session"
    folder.mkdir(exist_ok=True)
    shutil.copy(_session.library().path, folder / "libenrolink-session.so.1")
    done = run_python(SHOW_SESSION, CHECKOUT / "python", ENROLINK_LIBRARY=str(c_library))
    assert done.stdout == f"False\n{folder / 'libenrolink-session.so.1'}\n", done.stderr


def test_without_a_session_library_beside_the_c_library_named_the_first_module_says_where_it_looked(
    tmp_path: Path,
) -> None:
    c_library = tmp_path / "libenrolink.so.1"
    shutil.copy(lowlevel.library_path, c_library)
    done = run_python(SHOW_SESSION, CHECKOUT / "python", ENROLINK_LIBRARY=str(c_library))
    beside, built = tmp_path / "libenrolink-session.so.1", tmp_path / "session" / "libenrolink-session.so.1"
    assert done.stdout == "False\n"
    assert done.stderr.splitlines()[-4:] == [
        "ImportError: cannot load the enrolink session library; tried:",
        f"  {beside} (beside ENROLINK_LIBRARY): {beside}: cannot open shared object file: No such file or directory",
        f"  {built} (in session/ beside ENROLINK_LIBRARY): {built}: cannot open shared object file: "
        "No such file or directory",
        SESSION_ADVICE,
    ]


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
