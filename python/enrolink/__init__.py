"""enrolink: the user-enrolment and verification module, from Python.

    import enrolink
    with enrolink.Module("/dev/ttyUSB0") as m:
        uid = m.enroll("alice", attr=1)
        user = m.verify()

A pure-Python package over the session library libenrolink-session.so.1,
a session per Module, loaded with the first one, and the C library
libenrolink.so.1 (``enrolink.lowlevel``, ``checksum``); found through
``ENROLINK_SESSION_LIBRARY`` and ``ENROLINK_LIBRARY``, then a source
checkout's build tree, then the system loader. Failures raise subclasses of
``enrolink.Error`` carrying the library's own lines and the failure's
``kind``, ``stage``, ``code`` and ``state``, as ``enrolink --json`` reports
them; the lines also go to the logger ``"enrolink"``. ``enrolink.aio`` has
the same calls for asyncio, ``enrolink.lowlevel`` the C interface as it is.
"""

from __future__ import annotations

__version__ = "1.1.0"

from . import lowlevel
from ._errors import BadFrame, Cancelled, Error, ModuleRefused, NoAnswer, NotReady, PortError, Refused, WrongAnswer
from ._module import Module, checksum, set_log_level

__all__ = [
    "BadFrame",
    "Cancelled",
    "Error",
    "Module",
    "ModuleRefused",
    "NoAnswer",
    "NotReady",
    "PortError",
    "Refused",
    "User",
    "WrongAnswer",
    "aio",
    "checksum",
    "lowlevel",
    "set_log_level",
]

# What only some programs use is loaded when first named, not with the
# package: enrolink.aio (asyncio alone takes longer to import than all the
# rest) and User (a dataclass: the dataclasses module takes longer than the
# package's own code).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from . import aio
    from ._user import User


def __getattr__(name: str) -> object:
    # importlib, not "from . import": that would ask this function again.
    if name == "aio":
        import importlib

        return importlib.import_module(".aio", __name__)
    if name == "User":
        import importlib

        return importlib.import_module("._user", __name__).User
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
