"""Finding and loading the package's two libraries: the C library,
libenrolink.so.1 (``enrolink.lowlevel``, ``checksum``), and the session
library, libenrolink-session.so.1 (``Module``)."""

from __future__ import annotations

import ctypes
import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs more to import than the package
    from typing import Any

SONAME = "libenrolink.so.1"
ENVIRONMENT = "ENROLINK_LIBRARY"
SESSION_SONAME = "libenrolink-session.so.1"
SESSION_ENVIRONMENT = "ENROLINK_SESSION_LIBRARY"


def _checkout_build() -> str | None:
    """The default build folder, when this package runs from a source checkout."""
    # os.path, not pathlib: pathlib costs more to import than the package.
    package_root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))  # .../python
    checkout = os.path.dirname(package_root)
    if os.path.isfile(os.path.join(package_root, "pyproject.toml")) and os.path.isfile(
        os.path.join(checkout, "include", "enrolink.h")
    ):
        return os.path.join(checkout, "build")
    return None


def _advice(what: str, tried: list[str], package: str, environment: str, soname: str) -> str:
    return (
        f"cannot load the {what}; tried:\n"
        + "".join(f"  {attempt}\n" for attempt in tried)
        + f"Install the {package} package, or set {environment} to the path of {soname}."
    )


def _first_that_loads(candidates: list[tuple[str, str]]) -> tuple[ctypes.CDLL | None, str, list[str]]:
    """The first of (name, where) that loads, its name, and what failed before it."""
    tried: list[str] = []
    for name, where in candidates:
        try:
            return ctypes.CDLL(name), name, tried
        except OSError as error:
            tried.append(f"{name} ({where}): {error}")
    return None, "", tried


def load() -> tuple[ctypes.CDLL, str]:
    """The C library and the path or name it was loaded by.

    ENROLINK_LIBRARY, when set, is the only place looked at: a library named on
    purpose that does not load is an error, not a reason to use another one.
    Otherwise the build tree of a source checkout, then the system loader.
    """
    explicit = os.environ.get(ENVIRONMENT)
    if explicit:
        candidates = [(explicit, f"from {ENVIRONMENT}")]
    else:
        build = _checkout_build()
        candidates = [(os.path.join(build, SONAME), "the build tree of this checkout")] if build else []
        candidates.append((SONAME, "the system loader"))
    library, name, tried = _first_that_loads(candidates)
    if library is None:
        raise ImportError(_advice("enrolink C library", tried, "libenrolink1", ENVIRONMENT, SONAME))
    return library, name


def _session_candidates() -> list[tuple[str, str]]:
    explicit = os.environ.get(SESSION_ENVIRONMENT)
    if explicit:
        return [(explicit, f"from {SESSION_ENVIRONMENT}")]
    beside = os.environ.get(ENVIRONMENT)
    if beside:
        # The C library named on purpose: its own build or installation has
        # the session library beside it (an installation), or in session/
        # (a build tree).
        folder = os.path.dirname(beside)
        return [
            (os.path.join(folder, SESSION_SONAME), f"beside {ENVIRONMENT}"),
            (os.path.join(folder, "session", SESSION_SONAME), f"in session/ beside {ENVIRONMENT}"),
        ]
    build = _checkout_build()
    candidates = [(os.path.join(build, "session", SESSION_SONAME), "the build tree of this checkout")] if build else []
    candidates.append((SESSION_SONAME, "the system loader"))
    return candidates


def load_session() -> tuple[ctypes.CDLL, str]:
    """The session library and the path or name it was loaded by.

    ENROLINK_SESSION_LIBRARY, when set, is the only place looked at. Otherwise,
    when ENROLINK_LIBRARY names the C library, the session library of the same
    build or installation: in the same folder, then in its session/ folder.
    Otherwise the build tree of a source checkout, then the system loader.
    """
    library, name, tried = _first_that_loads(_session_candidates())
    if library is None:
        raise ImportError(
            _advice("enrolink session library", tried, "libenrolink-session1", SESSION_ENVIRONMENT, SESSION_SONAME)
        )
    return library, name


def bind(lib: ctypes.CDLL, path: str, what: str, name: str, restype: Any, *argtypes: Any) -> Any:
    """The function ``name`` of ``lib`` (loaded from ``path``) with its exact
    result and argument types; ImportError when ``lib`` is not ``what`` (it
    has no such function)."""
    try:
        function = lib[name]
    except AttributeError:
        raise ImportError(f"{path} is not {what}: it has no {name}") from None
    function.restype = restype
    function.argtypes = argtypes
    return function
