"""The C interface as it is: the library's 17 functions with their exact
argument and result types, and its two records (``RECORD_SIZE`` bytes each;
the tests check these sizes against the protocol's table).

Nothing is added here: no lock, no routing of the library's messages (they go
to the process's standard error, as from C), no checks of arguments. The C
rules hold: one call at a time, buffers as large as the header says, and a
null pointer where the header wants a buffer ends the process. An
``enrolink.Module`` runs in a session library of its own, with state of its
own: these calls and a Module on the same port would interleave their frames
on the line.

``library_path`` tells which library was loaded (see ``ENROLINK_LIBRARY``).
``log_print`` is variadic: pass the format as bytes and each further argument
as a ctypes object (``c_int(5)``, ``c_char_p(b"text")``).
"""

from __future__ import annotations

from ctypes import (
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int,
    c_uint8,
    c_uint16,
    c_uint32,
    sizeof,
)
from . import _library

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs more to import than the package
    from ctypes import _NamedFuncPointer
    from typing import Any

_lib, library_path = _library.load()

RECORD_SIZE = 35
USER_DATA_SIZE = 32
VERSION_SIZE = 32
USER_LIST_SIZE = 511  # count byte, then up to 255 ids of two bytes


class module_enroll_data(Structure):
    """Enrolment request, sent to the module as it is."""

    _fields_ = [
        ("enroll_attr", c_uint8),
        ("user_data", c_uint8 * USER_DATA_SIZE),
        ("enroll_param1", c_uint8),
        ("enroll_param2", c_uint8),
    ]


class module_user_info(Structure):
    """One user as the module describes it; the id travels high byte first."""

    _fields_ = [
        ("id_high", c_uint8),
        ("id_low", c_uint8),
        ("user_data", c_uint8 * USER_DATA_SIZE),
        ("user_attr", c_uint8),
    ]


for _record in (module_enroll_data, module_user_info):
    if sizeof(_record) != RECORD_SIZE:
        raise ImportError(f"{_record.__name__} is {sizeof(_record)} bytes here, not {RECORD_SIZE}")


def _bind(name: str, restype: Any, *argtypes: Any) -> _NamedFuncPointer:
    function: _NamedFuncPointer = _library.bind(_lib, library_path, "the enrolink library", name, restype, *argtypes)
    return function


_bytes = POINTER(c_uint8)

module_init = _bind("module_init", c_int, c_char_p)
module_getStatus = _bind("module_getStatus", c_int)
module_checksum = _bind("module_checksum", c_uint8, _bytes, c_uint32)
module_enrollSingle = _bind("module_enrollSingle", c_int, module_enroll_data)
module_verify = _bind("module_verify", c_int, POINTER(module_user_info))
module_getAllUserId = _bind("module_getAllUserId", c_int, _bytes)
module_getUserInfo = _bind("module_getUserInfo", c_int, POINTER(module_user_info))
module_deleteUser = _bind("module_deleteUser", c_int, c_uint16)
module_deleteAll = _bind("module_deleteAll", c_int)
module_reset = _bind("module_reset", c_int)
module_getVersion = _bind("module_getVersion", c_int, _bytes)
uart_init = _bind("uart_init", c_int, c_char_p, c_int, c_int, c_char, c_int)
uart_write = _bind("uart_write", c_int, _bytes, c_uint32, c_int)
uart_read = _bind("uart_read", c_int, _bytes, POINTER(c_uint32), c_uint32)
uart_clear = _bind("uart_clear", None)
set_log_level = _bind("set_log_level", None, c_uint32)
log_print = _bind("log_print", None, c_int, c_char_p)

__all__ = [
    "RECORD_SIZE",
    "USER_DATA_SIZE",
    "USER_LIST_SIZE",
    "VERSION_SIZE",
    "library_path",
    "log_print",
    "module_checksum",
    "module_deleteAll",
    "module_deleteUser",
    "module_enrollSingle",
    "module_enroll_data",
    "module_getAllUserId",
    "module_getStatus",
    "module_getUserInfo",
    "module_getVersion",
    "module_init",
    "module_reset",
    "module_user_info",
    "module_verify",
    "set_log_level",
    "uart_clear",
    "uart_init",
    "uart_read",
    "uart_write",
]
