"""The session library, libenrolink-session.so.1, as its header
``enrolink_session.h`` declares it: every function with its exact argument
and result types, the failure record and the log sink's type.

Imported and loaded with the first ``Module``, not on ``import enrolink``.
A session is an opaque handle: here its address, an int.
"""

from __future__ import annotations

import functools
from ctypes import CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_uint8, c_uint16, c_uint32, c_void_p

from . import _library
from .lowlevel import module_enroll_data, module_user_info

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs more to import than the package
    from ctypes import _NamedFuncPointer
    from typing import Any

# enum enrolink_kind: the kinds of protocol.json's table, in its order, after NONE.
KIND_PORT = 1
KIND_MODULE_ERROR = 5
KIND_NOT_READY = 6
KIND_CANCELLED = 11


class enrolink_failure(Structure):
    """Why the last call failed."""

    _fields_ = [
        ("kind", c_int),  # an enum enrolink_kind; 0 (none) after a call that worked
        ("stage", c_int),  # the read stage named: 1 to 3; 0 none
        ("message", c_int),  # the row of protocol.json's messages logged as the cause; -1 for none
        ("code", c_int),  # module-error: the module's error code; otherwise -1
        ("state", c_int),  # not-ready: the state the module reported; otherwise -1
        ("values", c_uint32 * 2),  # the numbers the cause's message carries, in order
        ("value_count", c_int),
        ("error_number", c_int),  # errno of the system call that failed; 0 for none
        ("sent", c_int),  # 1 when the whole request had been written
        ("command", c_int),  # the command id of the call; -1 for the opening
    ]


# void (*enrolink_log_sink)(void *context, int level, const char *text)
log_sink = CFUNCTYPE(None, c_void_p, c_int, c_char_p)

_session = c_void_p
_bytes = POINTER(c_uint8)


class Library:
    """The loaded library (``path``: the path or name it was loaded by) and
    its functions, named as in the header without ``enrolink_session_``."""

    def __init__(self) -> None:
        self._lib, self.path = _library.load_session()
        bind = self._bind
        self.open = bind("enrolink_session_open", _session, c_char_p, log_sink, c_void_p, POINTER(enrolink_failure))
        self.close = bind("enrolink_session_close", None, _session)
        self.last_failure = bind("enrolink_session_last_failure", POINTER(enrolink_failure), _session)
        self.set_log = bind("enrolink_session_set_log", None, _session, log_sink, c_void_p)
        self.set_log_level = bind("enrolink_session_set_log_level", None, _session, c_uint32)
        self.status = bind("enrolink_session_status", c_int, _session, c_uint32)
        self.reset = bind("enrolink_session_reset", c_int, _session, c_uint32)
        self.version = bind("enrolink_session_version", c_int, _session, _bytes, c_uint32)
        self.enroll = bind("enrolink_session_enroll", c_int, _session, POINTER(module_enroll_data), c_uint32)
        self.verify = bind("enrolink_session_verify", c_int, _session, POINTER(module_user_info), c_uint32)
        self.user_ids = bind("enrolink_session_user_ids", c_int, _session, _bytes, c_uint32)
        self.user = bind("enrolink_session_user", c_int, _session, POINTER(module_user_info), c_uint32)
        self.delete_user = bind("enrolink_session_delete_user", c_int, _session, c_uint16, c_uint32)
        self.delete_all = bind("enrolink_session_delete_all", c_int, _session, c_uint32)
        self.command = bind("enrolink_session_command", c_int, _session, c_uint8, _bytes, c_uint32, _bytes,
                            POINTER(c_uint32), c_uint32)
        self.cancel = bind("enrolink_session_cancel", None, _session)
        self.withdraw_cancel = bind("enrolink_session_withdraw_cancel", None, _session)
        self.discard = bind("enrolink_session_discard", None, _session)
        self.read = bind("enrolink_session_read", c_int, _session, _bytes, POINTER(c_uint32), c_uint32)
        self.kind_name = bind("enrolink_kind_name", c_char_p, c_int)

    def _bind(self, name: str, restype: Any, *argtypes: Any) -> _NamedFuncPointer:
        function: _NamedFuncPointer = _library.bind(
            self._lib, self.path, "the enrolink session library", name, restype, *argtypes)
        return function

    def failure_of(self, session: int) -> enrolink_failure:
        """A copy of the session's last failure, which its next call overwrites."""
        return enrolink_failure.from_buffer_copy(self.last_failure(session).contents)

    def kind(self, failure: enrolink_failure) -> str:
        """The failure's kind by its name in JSON ("no-answer")."""
        name: bytes | None = self.kind_name(failure.kind)
        return name.decode() if name else "unknown"


@functools.lru_cache(maxsize=None)
def library() -> Library:
    """The session library, loaded on first use."""
    return Library()
