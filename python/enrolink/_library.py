"""Finding and loading the C library, libenrolink.so.1."""

from __future__ import annotations

import ctypes
import os

SONAME = "libenrolink.so.1"
ENVIRONMENT = "ENROLINK_LIBRARY"


def _build_tree_library() -> str | None:
    """The default build's library, when this package runs from a source checkout."""
    # os.path, not pathlib: pathlib costs more to import than the package.
    package_root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))  # .../python
    checkout = os.path.dirname(package_root)
    if os.path.isfile(os.path.join(package_root, "pyproject.toml")) and os.path.isfile(
        os.path.join(checkout, "include", "enrolink.h")
    ):
        return os.path.join(checkout, "build", SONAME)
    return None


def _advice(tried: list[str]) -> str:
    return (
        "cannot load the enrolink C library; tried:\n"
        + "".join(f"  {attempt}\n" for attempt in tried)
        + f"Install the libenrolink1 package, or set {ENVIRONMENT} to the path of {SONAME}."
    )


def load() -> tuple[ctypes.CDLL, str]:
    """The loaded library and the path or name it was loaded by.

    ENROLINK_LIBRARY, when set, is the only place looked at: a library named on
    purpose that does not load is an error, not a reason to use another one.
    Otherwise the build tree of a source checkout, then the system loader.
    """
    explicit = os.environ.get(ENVIRONMENT)
    if explicit:
        try:
            return ctypes.CDLL(explicit), explicit
        except OSError as error:
            raise ImportError(_advice([f"{explicit} (from {ENVIRONMENT}): {error}"])) from None
    candidates: list[tuple[str, str]] = []
    tree = _build_tree_library()
    if tree is not None:
        candidates.append((tree, "the build tree of this checkout"))
    candidates.append((SONAME, "the system loader"))
    tried: list[str] = []
    for name, where in candidates:
        try:
            return ctypes.CDLL(name), name
        except OSError as error:
            tried.append(f"{name} ({where}): {error}")
    raise ImportError(_advice(tried))
