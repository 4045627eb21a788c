"""The module on its serial port: ``Module``, ``User`` and the helpers."""

from __future__ import annotations

import ctypes
import os

from . import _calls, _protocol, lowlevel
from ._errors import Error

# Only for the type checker: typing, collections.abc and types cost more to
# import than this module. The failure path's reading of the library's lines
# (_messages) and User are loaded when first needed.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from types import TracebackType
    from typing import Any

    from ._user import User

_UINT32_MAX = 0xFFFFFFFF


def _failure(what: str, device: str, log: tuple[str, ...]) -> Error:
    """The exception for a failed call: ``what`` it was, in words."""
    from ._messages import Call, classify

    return classify(Call(what, device, log))


def _user_from(record: lowlevel.module_user_info) -> User:
    from ._user import User

    return User(
        id=record.id_high << 8 | record.id_low, data=bytes(record.user_data), attr=int(record.user_attr)
    )


def _number(value: int, what: str, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= high:
        raise ValueError(f"{what} must be from 0 to {high}, not {value}")
    return value


def _user_id(value: int) -> int:
    return _number(value, "user id", _protocol.sizes()["max_user_id"])


def _byte(value: int, what: str) -> int:
    return _number(value, what, 0xFF)


def _user_data(value: bytes | str) -> bytes:
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError(f"user_data must be bytes or str, not {type(value).__name__}")
    size = _protocol.sizes()["user_data_size"]
    if len(data) > size:
        raise ValueError(f"user_data is {len(data)} bytes; at most {size} fit")
    return data.ljust(size, b"\0")


def _bytes_like(data: bytes) -> bytes:
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes, not {type(data).__name__}")
    return bytes(data)


def checksum(data: bytes) -> int:
    """The frame check byte: the XOR of ``data`` (0 for no bytes)."""
    raw = _bytes_like(data)
    if len(raw) > _UINT32_MAX:
        raise ValueError("data is longer than the library can take")
    buffer = (ctypes.c_uint8 * len(raw)).from_buffer_copy(raw)
    return int(lowlevel.module_checksum(buffer, len(raw)))


def set_log_level(level: int) -> None:
    """What the library's lines routed to the logger ``"enrolink"`` are: 0 or
    1 none, 2 (the default) failures, at WARNING, 4 or more also traces of
    every command and frame byte, at DEBUG. Exceptions always carry the
    reasons: the library's own threshold is kept at 2 or more."""
    _calls.set_level(_number(level, "log level", _UINT32_MAX))


class Module:
    """The module on the serial port ``device``, opened at 115200 baud 8N1.

    The library holds one port for the whole process: opening a second
    ``Module`` hands the port slot to it, and from then on calls on the first
    one raise ``enrolink.Error`` instead of talking through the other's port.
    (A second ``Module`` that fails to open changes nothing.)

    Calls are serialised process-wide and release the GIL while they wait.
    A failed call raises ``enrolink.Error`` (one of its subclasses saying
    why) and discards whatever the port still holds, so a left-over answer is
    not taken for the next call's. ``ValueError`` and ``TypeError`` for bad
    arguments come before anything is sent.

    Ctrl-C (``KeyboardInterrupt``) reaches a call made from the main thread at
    once. The library cannot stop a call part way: it finishes in the
    background (an interrupted enrolment may still enrol the user on the
    module), its lines still go to the logger, and the next call waits for
    it. A program that ends after the interrupt ends at once.
    """

    _owner: Module | None = None  # the Module whose port the library holds

    def __init__(self, device: str = "/dev/ttyS0") -> None:
        if not isinstance(device, str):
            raise TypeError(f"device must be a str, not {type(device).__name__}")
        path = os.fsencode(device)
        if b"\0" in path:
            raise ValueError("device path contains a NUL character")
        self._device = device
        self._closed = True

        def open_port() -> int:
            result = int(lowlevel.module_init(path))
            if result == 0:
                Module._owner = self
            return result

        result, log = _calls.call(open_port)
        if result != 0:
            raise _failure(f"opening {device}", device, log)
        self._closed = False

    @property
    def device(self) -> str:
        return self._device

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Marks the Module closed: later calls raise ``enrolink.Error``. The
        library has no way to close its port: the descriptor stays open until
        the process ends or another Module opens a port."""
        self._closed = True

    def __enter__(self) -> Module:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<enrolink.Module {self._device!r} {'closed' if self._closed else 'open'}>"

    def _check_usable(self) -> None:
        if self._closed:
            raise Error(f"the Module for {self._device} is closed")
        owner = Module._owner
        if owner is not self:
            taker = f" by Module({owner._device!r})" if owner is not None else ""
            raise Error(f"the port of the Module for {self._device} was taken over{taker}")

    def _run(self, command: str, c_call: Callable[[], Any], **call_fill: int) -> int:
        """``c_call()`` under the lock; its non-negative result, or raises the
        exception for ``command`` (its name in protocol.json; ``call_fill``
        fills in its words)."""
        self._check_usable()

        def guarded() -> int:
            self._check_usable()
            result = int(c_call())
            if result < 0:
                # Under the same lock: what the port still holds (the rest of
                # a bad frame, a late answer) is gone before the next call.
                lowlevel.uart_clear()
            return result

        result, log = _calls.call(guarded)
        if result < 0:
            raise _failure(_protocol.call_words(command, **call_fill), self._device, log)
        return result

    def status(self) -> None:
        """Queries the module's state; raises ``NotReady`` unless it is 0."""
        self._run("status", lowlevel.module_getStatus)

    def reset(self) -> None:
        """Resets the module."""
        self._run("reset", lowlevel.module_reset)

    def version(self) -> bytes:
        """The module's 32 version bytes, as they are."""
        buffer = (ctypes.c_uint8 * _protocol.sizes()["version_size"])()
        self._run("version", lambda: lowlevel.module_getVersion(buffer))
        return bytes(buffer)

    def version_text(self) -> str:
        """The version bytes up to the first NUL, as UTF-8 (undecodable bytes
        replaced)."""
        return self.version().split(b"\0", 1)[0].decode("utf-8", "replace")

    def enroll(self, user_data: bytes | str, attr: int = 0, param1: int = 0, param2: int = 0) -> int:
        """Enrols a user; the new user id. ``user_data`` is at most 32 bytes (a
        str is UTF-8 encoded) and is zero padded; ``attr``, ``param1`` and
        ``param2`` are bytes (0..255). Waits up to the command's budget for
        each part of the answer."""
        request = lowlevel.module_enroll_data(
            _byte(attr, "attr"),
            (ctypes.c_uint8 * lowlevel.USER_DATA_SIZE).from_buffer_copy(_user_data(user_data)),
            _byte(param1, "param1"),
            _byte(param2, "param2"),
        )
        return self._run("enroll", lambda: lowlevel.module_enrollSingle(request))

    def verify(self) -> User:
        """Verifies a user; the user the module recognised. Waits up to the
        command's budget for each part of the answer."""
        record = lowlevel.module_user_info()
        self._run("verify", lambda: lowlevel.module_verify(ctypes.byref(record)))
        return _user_from(record)

    def user_ids(self) -> list[int]:
        """The ids of every stored user, in the module's order."""
        buffer = (ctypes.c_uint8 * _protocol.sizes()["user_list_size"])()
        count = self._run("user_ids", lambda: lowlevel.module_getAllUserId(buffer))
        return [buffer[1 + 2 * i] << 8 | buffer[2 + 2 * i] for i in range(count)]

    def user(self, user_id: int) -> User:
        """The stored record of user ``user_id`` (0..65535)."""
        uid = _user_id(user_id)
        record = lowlevel.module_user_info(id_high=uid >> 8, id_low=uid & 0xFF)
        self._run("user", lambda: lowlevel.module_getUserInfo(ctypes.byref(record)), user=uid)
        return _user_from(record)

    def delete(self, user_id: int) -> None:
        """Deletes user ``user_id`` (0..65535)."""
        uid = _user_id(user_id)
        self._run("delete", lambda: lowlevel.module_deleteUser(uid), user=uid)

    def delete_all(self) -> None:
        """Deletes every stored user."""
        self._run("delete_all", lowlevel.module_deleteAll)
