"""enrolink: the user-enrolment and verification module, from Python.

    import enrolink
    with enrolink.Module("/dev/ttyUSB0") as m:
        uid = m.enroll("alice", attr=1)
        user = m.verify()

A pure-Python package over the C library libenrolink.so.1 (found through
``ENROLINK_LIBRARY``, then a source checkout's build tree, then the system
loader). Failures raise subclasses of ``enrolink.Error`` carrying the
library's own lines and the failure's ``kind``, ``stage``, ``code`` and
``state``, as ``enrolink --json`` reports them; the lines also go to the
logger ``"enrolink"``.
``enrolink.aio`` has the same calls for asyncio, ``enrolink.lowlevel`` the C
interface as it is.
"""

from __future__ import annotations

__version__ = "1.0.0"

from . import aio, lowlevel
from ._errors import BadFrame, Error, ModuleRefused, NoAnswer, NotReady, PortError, WrongAnswer
from ._module import Module, User, checksum, set_log_level

__all__ = [
    "BadFrame",
    "Error",
    "Module",
    "ModuleRefused",
    "NoAnswer",
    "NotReady",
    "PortError",
    "User",
    "WrongAnswer",
    "aio",
    "checksum",
    "lowlevel",
    "set_log_level",
]
