"""The module on its serial port: ``Module``, ``User`` and the helpers."""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os

from . import _calls, _protocol, lowlevel
from ._errors import Error, ModuleRefused, NotReady, PortError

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

# A late answer still on its way would be read as the next command's own
# answer: after a failure the next call reads and drops what arrives until
# the line has been quiet this long, giving up after this many checks on a
# line that never goes quiet (as the C++ interface and the tool do).
_QUIET_MS = 300
_MOST_QUIET_CHECKS = 20


class _Port:
    """What the last failure left to do on the process's one port; read and
    written under the calls' lock."""

    drain_due = False  # a call failed: an answer may still be on its way
    reopen_due = False  # the port itself failed: open the path again
    failures = 0  # counts failed calls, so a later one's drain is never undone
    node: tuple[int, int] | None = None  # (st_dev, st_ino) of the port held


def _discard_until_quiet() -> None:
    lowlevel.uart_clear()
    size = _protocol.frame()["receive_buffer"]
    dropped = (ctypes.c_uint8 * size)()
    for _ in range(_MOST_QUIET_CHECKS):
        count = ctypes.c_uint32(size)
        if lowlevel.uart_read(dropped, ctypes.byref(count), _QUIET_MS) != 0 or count.value == 0:
            return


def _node(fd: int) -> tuple[int, int]:
    info = os.fstat(fd)
    return info.st_dev, info.st_ino


def _lock_device(device: str) -> int | None:
    """A descriptor of ``device`` under an exclusive flock(2), the lock the
    tool and the C++ interface take, before the library opens (and flushes)
    the port; None when the path cannot be opened at all, which the library's
    own open then reports. Raises PortError when another program holds it."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        os.close(fd)
        reason = os.strerror(error.errno)
        if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise PortError(f"{device} is busy (another program is using it)", device=device, reason=reason) from None
        raise PortError(f"cannot lock {device}: {reason}", device=device, reason=reason) from None
    return fd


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


def checked_device(device: str | None) -> str:
    """The port to open: ``device``, or when it is None ``ENROLINK_DEVICE``,
    else ``/dev/enrolink``. An empty path, a NUL in it or a path that is no
    str raise before anything is opened, as the tool refuses them."""
    if device is None:
        device = _protocol.default_device()
        if not device:
            raise ValueError("ENROLINK_DEVICE is set but empty")
    if not isinstance(device, str):
        raise TypeError(f"device must be a str, not {type(device).__name__}")
    if not device:
        raise ValueError("the device path given is empty")
    if b"\0" in os.fsencode(device):
        raise ValueError("device path contains a NUL character")
    return device


class Module:
    """The module on the serial port ``device`` (default: ``ENROLINK_DEVICE``,
    else ``/dev/enrolink``), opened at 115200 baud 8N1.

    The Module holds an exclusive flock(2) on the port until it is closed,
    the lock the tool and the C++ interface take: another program that tries
    gets ``PortError`` saying the port is busy, at once.

    The library holds one port for the whole process: opening a second
    ``Module`` hands the port slot to it, and from then on calls on the first
    one raise ``enrolink.Error`` instead of talking through the other's port.
    (A second ``Module`` that fails to open changes nothing.)

    A Module belongs to the process that opened it: in a child made by
    ``os.fork()`` (``multiprocessing``'s fork start method) it raises
    ``enrolink.Error``, since parent and child would share the one port; the
    child opens a Module of its own.

    Calls are serialised process-wide and release the GIL while they wait.
    A failed call raises ``enrolink.Error`` (one of its subclasses saying
    why); the next call first discards what the port holds and whatever
    arrives until the line has been quiet for 300 ms, so a late answer is not
    taken for its own. After the port itself failed (an unplugged adapter)
    the next call opens the path again: it fails at once while the device is
    gone and works once it is back. ``ValueError`` and ``TypeError`` for bad
    arguments come before anything is sent.

    Ctrl-C (``KeyboardInterrupt``) reaches a call made from the main thread at
    once. The library cannot stop a call part way: it finishes in the
    background (an interrupted enrolment may still enrol the user on the
    module), its lines still go to the logger, and the next call waits for
    it. A program that ends after the interrupt ends at once.
    """

    _owner: Module | None = None  # the Module whose port the library holds
    _process = 0  # counts os.fork() children: a Module is of the process that opened it

    def __init__(self, device: str | None = None) -> None:
        device = checked_device(device)
        path = os.fsencode(device)
        self._device = device
        self._path = path
        self._closed = True
        self._process = Module._process
        self._lock: int | None = None

        def open_port() -> int:
            previous = Module._owner
            taken = previous is not None and previous._holds(path)
            if taken and previous is not None:
                self._lock, previous._lock = previous._lock, None
            else:
                self._lock = _lock_device(self._device)
            result = int(lowlevel.module_init(path))
            if result != 0:
                if taken and previous is not None:
                    previous._lock, self._lock = self._lock, None  # a Module that fails changes nothing
                self._release()
                return result
            if previous is not None:
                previous._release()
            Module._owner = self
            node = _node(self._lock) if self._lock is not None else None
            if node != _Port.node:
                _Port.drain_due = False  # a late answer on another port cannot reach this one
            _Port.node = node
            _Port.reopen_due = False
            return result

        result, log = _calls.call(open_port)
        if result != 0:
            raise _failure(f"opening {device}", device, log)
        self._closed = False

    def _holds(self, path: bytes) -> bool:
        """Whether this Module's lock is on the node ``path`` names."""
        try:
            named = os.stat(path)
            return self._lock is not None and _node(self._lock) == (named.st_dev, named.st_ino)
        except OSError:
            return False

    def _release(self) -> None:
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def _reopen(self) -> bool:
        """Opens the path again after the port failed, under the calls' lock;
        False when the library could not (its lines say why)."""
        self._release()
        self._lock = _lock_device(self._device)
        if int(lowlevel.module_init(self._path)) != 0:
            return False
        _Port.reopen_due = False
        return True

    def _ready(self) -> bool:
        """Does what the last failure left to do, under the calls' lock:
        opens the path again, discards what a late answer left. False when
        the path could not be opened again."""
        self._check_usable()
        if _Port.reopen_due and not self._reopen():
            return False
        if _Port.drain_due:
            _discard_until_quiet()
            _Port.drain_due = False
        return True

    @property
    def device(self) -> str:
        return self._device

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Marks the Module closed and releases the port's lock: later calls
        raise ``enrolink.Error``. The library has no way to close its port:
        the descriptor stays open until the process ends or another Module
        opens a port."""
        def release() -> None:
            self._closed = True
            self._release()
            if Module._owner is self:
                Module._owner = None

        _calls.call(release)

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
        if self._process != Module._process:
            raise Error(
                f"the Module for {self._device} was opened by the parent of this process (before "
                "os.fork()): parent and child would talk over the one port at once; open a "
                "Module of its own here"
            )
        owner = Module._owner
        if owner is not self:
            taker = f" by Module({owner._device!r})" if owner is not None else ""
            raise Error(f"the port of the Module for {self._device} was taken over{taker}")

    def _run(self, command: str, c_call: Callable[[], Any], **call_fill: int) -> int:
        """``c_call()`` under the lock; its non-negative result, or raises the
        exception for ``command`` (its name in protocol.json; ``call_fill``
        fills in its words)."""
        self._check_usable()
        failure = 0
        reopened = True

        def guarded() -> int:
            nonlocal failure, reopened
            reopened = self._ready()
            if not reopened:
                return -1
            result = int(c_call())
            if result < 0:
                _Port.failures += 1
                failure = _Port.failures
                _Port.drain_due = True
            return result

        result, log = _calls.call(guarded)
        if not reopened:
            raise _failure(f"opening {self._device}", self._device, log)
        if result < 0:
            error = _failure(_protocol.call_words(command, **call_fill), self._device, log)
            if isinstance(error, PortError):
                _Port.reopen_due = True  # an unplugged adapter: its node is gone or new
            # A refusal is a whole reply to this very command, and so is a
            # state from the status reply: nothing is left on the line.
            complete = isinstance(error, ModuleRefused) or (
                isinstance(error, NotReady) and not _protocol.command(command)["accepts_notice"]
            )
            if complete and _Port.failures == failure:
                _Port.drain_due = False
            raise error
        return result

    def drain(self) -> None:
        """Discards what the port holds and whatever arrives until the line
        has been quiet for 300 ms (at most 6 s on a line that never goes
        quiet). Every call after a failed one does this first by itself."""

        def drain_now() -> bool:
            if self._ready():
                _discard_until_quiet()
                return True
            return False

        reopened, log = _calls.call(drain_now)
        if not reopened:
            raise _failure(f"opening {self._device}", self._device, log)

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


def _after_fork_in_child() -> None:
    # The child shares the parent's port (the same open descriptor): every
    # Module of the parent is the parent's alone, and the port slot has no
    # owner in the child until it opens a Module of its own.
    Module._process += 1
    Module._owner = None


os.register_at_fork(after_in_child=_after_fork_in_child)
