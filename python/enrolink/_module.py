"""The module on its serial port: ``Module``, ``User`` and the helpers."""

from __future__ import annotations

import _thread
import ctypes
import os

from . import _calls, _protocol, lowlevel
from ._errors import Error

# Only for the type checker: typing, collections.abc and types cost more to
# import than this module. The session library (_session), the making of
# exceptions (_messages) and User are loaded when first needed.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from types import TracebackType
    from typing import Any

    from ._session import Library, enrolink_failure
    from ._user import User

    Outcome = tuple["int | Error", _calls.Lines]  # a command's result, or its exception; its lines

_UINT32_MAX = 0xFFFFFFFF

# A late answer still on its way would be read as the next command's own
# answer: after a failure the next call reads and drops what arrives until
# the line has been quiet this long, giving up after this many checks on a
# line that never goes quiet (as the C++ interface and the tool do).
_QUIET_MS = 300
_MOST_QUIET_CHECKS = 20

_LONGEST_TIMEOUT_S = _UINT32_MAX / 1000


def _budget_ms(timeout: float | None) -> int:
    """A call's budget for the session, in whole milliseconds: 0, the
    command's own, for None."""
    if timeout is None:
        return 0
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    ms = timeout * 1000
    if not 0.5 <= ms < _UINT32_MAX + 0.5:  # NaN is neither
        raise ValueError(
            f"timeout must be from 0.001 to {_LONGEST_TIMEOUT_S} seconds, not {timeout!r} (the longest "
            "each read stage of the answer waits; the line is polled every 10 ms)"
        )
    return int(ms + 0.5)


def _may_leave_bytes(kind: str, failure: enrolink_failure, command: str) -> bool:
    """What a failure may have left on the line: the rest of a bad frame, or a
    late answer. A refusal is a whole reply to this very command, and so is a
    state from the status reply; a notice of state answering an enrolment may
    still be followed by the reply. A call cancelled before it was sent left
    nothing."""
    if kind == "module-error":
        return False
    if kind == "not-ready":
        return bool(_protocol.command(command)["accepts_notice"])
    if kind == "cancelled":
        return bool(failure.sent)
    return True


class _Session:
    """A Module's session and what its calls share: its lock (one call at a
    time), the call in progress (which ``cancel`` ends), and what the last
    failure left to do. It holds no reference to its Module, so that the
    Module's finaliser can close it."""

    def __init__(self, library: Library, device: str) -> None:
        from ._session import log_sink

        self.library = library
        self.device = device
        self.opener = os.getpid()  # the process whose session it is
        self.lock = _thread.allocate_lock()
        self.handle: int | None = None  # None while not open
        self.closed = False
        self.drain_due = False  # a call failed: an answer may still be on its way
        self.reopen_due = False  # the port itself failed: open the path again
        self._close_due = False  # the finaliser came during a call
        self._log = _calls.CallLog()
        take = self._log.take  # the sink holds the log, not the session
        self._sink = log_sink(lambda context, level, text: take(level, (text or b"").decode("utf-8", "replace")))
        # cancel() comes from any thread: what it reads, under a lock of its own.
        self._cancelling = _thread.allocate_lock()
        self._in_call = False
        self._cancel_sent = False  # cancel() reached the session during this call

    def open(self) -> enrolink_failure | None:
        """Opens the path with its lock: None, or why it did not open."""
        from ._session import enrolink_failure

        failure = enrolink_failure()
        handle = self.library.open(os.fsencode(self.device), self._sink, None, ctypes.byref(failure))
        if not handle:
            return failure
        self._replace(handle)
        return None

    def finish_log(self) -> _calls.Lines:
        return self._log.finish()

    def exception(self, what: str, failure: enrolink_failure, lines: _calls.Lines) -> Error:
        from ._messages import exception

        return exception(what, self.device, self.library.kind(failure), failure, _calls.failure_lines(lines))

    # For _calls: the end of a turn, and the call in progress, entered and
    # left under the lock.

    def release(self) -> None:
        """Ends a turn: gives the lock back, once the session is closed when
        the finaliser came meanwhile."""
        try:
            if self._close_due:
                self._close_now()
        finally:
            self.lock.release()

    def enter(self) -> None:
        with self._cancelling:
            self._in_call = True
            self._cancel_sent = False

    def leave(self) -> None:
        with self._cancelling:
            self._in_call = False
            # A cancel that came as the call ended is not the next call's.
            if self._cancel_sent and self.handle is not None:
                self.library.withdraw_cancel(self.handle)

    def cancel(self) -> None:
        with self._cancelling:
            if not self._in_call:
                return
            self._cancel_sent = True
            if self.handle is not None:  # else the path is being opened again: see _replace
                self.library.cancel(self.handle)

    def _replace(self, handle: int | None) -> None:
        """Makes ``handle`` the session's and closes the one it had."""
        with self._cancelling:
            old, self.handle = self.handle, handle
            if handle is not None and self._in_call and self._cancel_sent:
                self.library.cancel(handle)  # cancelled while the path was opened again
        if old is not None:
            self.library.close(old)

    # Under the lock, as the call in progress.

    def _discard_until_quiet(self, handle: int) -> enrolink_failure | None:
        """Drops what the port holds and what arrives until the line has been
        quiet; the failure when that was cancelled."""
        self.library.discard(handle)
        size = _protocol.frame()["receive_buffer"]
        dropped = (ctypes.c_uint8 * size)()
        for _ in range(_MOST_QUIET_CHECKS):
            count = ctypes.c_uint32(size)
            if self.library.read(handle, dropped, ctypes.byref(count), _QUIET_MS) != 0:
                failure = self.library.failure_of(handle)
                return failure if self.library.kind(failure) == "cancelled" else None
            if count.value == 0:
                break
        return None

    def _ready(self, discard: bool) -> enrolink_failure | None:
        """Does what the last failure left to do: opens the path again, and
        discards what a late answer left (also when ``discard``). None, or
        why it could not: then the handle is None when the path did not open
        again."""
        if self.closed:
            raise Error(f"the Module for {self.device} is closed")
        if self.reopen_due:
            self._replace(None)
            failure = self.open()
            if failure is not None:
                return failure
            self.reopen_due = False
        assert self.handle is not None  # open, and not closed
        self.library.set_log_level(self.handle, _calls.session_threshold())
        if discard or self.drain_due:
            failure = self._discard_until_quiet(self.handle)
            if failure is not None:
                return failure
            self.drain_due = False
        return None

    def _outcome(self, result: int, failure: enrolink_failure | None, what: Callable[[], str]) -> Outcome:
        lines = self._log.finish()
        if failure is None:
            return result, lines
        if self.handle is None:  # the path would not open again
            return self.exception(f"opening {self.device}", failure, lines), lines
        return self.exception(what(), failure, lines), lines

    def run(self, command: str, c_call: Callable[[int], Any], call_fill: dict[str, int]) -> Outcome:
        """``c_call(handle)`` for ``command`` (its name in protocol.json;
        ``call_fill`` fills in its words) once the session is ready: its
        result, or its exception, and the call's lines."""
        failure = self._ready(discard=False)
        result = -1
        if failure is None:
            handle = self.handle
            assert handle is not None
            result = int(c_call(handle))
            if result < 0:
                failure = self.library.failure_of(handle)
                kind = self.library.kind(failure)
                self.drain_due = _may_leave_bytes(kind, failure, command)
                self.reopen_due = kind == "port"  # an unplugged adapter: its node is gone, or new
        return self._outcome(result, failure, lambda: _protocol.call_words(command, **call_fill))

    def drain(self) -> Outcome:
        """Discards what the port holds and what arrives until it is quiet."""
        failure = self._ready(discard=True)
        return self._outcome(0, failure, lambda: "discarding what the port holds")

    def _close_now(self) -> None:
        self.closed = True
        self.reopen_due = False
        self._replace(None)

    def _close_in_child(self) -> bool:
        """In a child made by fork(): gives back only the child's copy of the
        descriptor (the parent keeps the port and its lock), without the
        locks, which a thread of the parent may have held when it forked.
        False in the process that opened the session."""
        if os.getpid() == self.opener:
            return False
        self.closed = True
        handle, self.handle = self.handle, None
        if handle is not None:
            self.library.close(handle)
        return True

    def close(self) -> None:
        """Closes the session, which gives back the port's lock, once a call
        in progress has ended."""
        if not self._close_in_child():
            with self.lock:
                self._close_now()

    def finalise(self) -> None:
        """close() for the Module's finaliser, which never waits: it may run
        in any thread, even in the one making a call. With a call in
        progress, the call closes the session as its turn ends."""
        if self._close_in_child():
            return
        self._close_due = True
        if self.lock.acquire(blocking=False):
            self.release()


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
    from . import _fields

    return _fields.text_or_bytes("user_data", value, _protocol.sizes()["user_data_size"])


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
    reasons: the sessions' own threshold is kept at 2 or more. (Calls
    through ``enrolink.lowlevel`` keep the C library's own level.)"""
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
    else ``/dev/enrolink``), opened at 115200 baud 8N1, in a session of its
    own: any number of Modules on different ports work in one process, from
    any threads at once.

    The Module holds an exclusive flock(2) on the port until it is closed
    (``close()``, leaving ``with``, or once it is garbage), the lock the tool
    and the C++ interface take: another Module or program that tries, under
    whatever path, gets ``PortError`` saying the port is busy, at once.

    ``timeout`` (seconds) bounds each of the three read stages of every
    answer (the sync bytes; the header; the data and check byte) instead of
    the command's own budget, so a call may take up to three times it; a
    call's own ``timeout=`` comes before it. None keeps the command's own.

    A Module belongs to the process that opened it: in a child made by
    ``os.fork()`` (``multiprocessing``'s fork start method) it raises
    ``enrolink.Error``, since parent and child would share the one port; the
    child opens a Module of its own.

    One call at a time per Module, through a lock of its own; calls release
    the GIL while they wait. A failed call raises ``enrolink.Error`` (one of
    its subclasses saying why); the next call first discards what the port
    holds and whatever arrives until the line has been quiet for 300 ms, so
    a late answer is not taken for its own. After the port itself failed
    (an unplugged adapter) the next call opens the path again: it fails at
    once while the device is gone and works once it is back. ``ValueError``
    and ``TypeError`` for bad arguments come before anything is sent.

    ``cancel()``, from any thread, ends the call in progress at its next
    10 ms step with ``enrolink.Cancelled``. Ctrl-C (``KeyboardInterrupt``)
    reaches a call made from the main thread at once, and cancels it in the
    same way (an enrolment interrupted after it was sent may still enrol the
    user on the module). A program that ends after the interrupt ends at
    once.
    """

    def __init__(self, device: str | None = None, timeout: float | None = None) -> None:
        device = checked_device(device)
        self._budget = _budget_ms(timeout)
        self._device = device
        from ._session import library

        session = _Session(library(), device)
        self._session = session
        import weakref

        # Once the Module is garbage, even if this opening fails in routing a
        # line. Not at exit: an interrupted call may still be ending then,
        # and the process's end gives the lock back all the same.
        weakref.finalize(self, session.finalise).atexit = False
        failure = session.open()
        lines = session.finish_log()
        _calls.route(lines, _calls.level())
        if failure is not None:
            raise session.exception(f"opening {device}", failure, lines)

    @property
    def device(self) -> str:
        return self._device

    @property
    def closed(self) -> bool:
        return self._session.closed

    def close(self) -> None:
        """Closes the port, which gives back its lock, once a call in progress
        has ended: later calls raise ``enrolink.Error``."""
        self._session.close()

    def cancel(self) -> None:
        """Ends the call in progress, made from another thread, at its next
        10 ms step: it raises ``enrolink.Cancelled``, whose ``sent`` says
        whether the module had the request (and may still carry it out). With
        no call in progress it does nothing: no later call is cancelled."""
        self._session.cancel()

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
        return f"<enrolink.Module {self._device!r} {'closed' if self.closed else 'open'}>"

    def _check_usable(self) -> None:
        if self._session.closed:
            raise Error(f"the Module for {self._device} is closed")
        if self._session.opener != os.getpid():
            raise Error(
                f"the Module for {self._device} was opened by the parent of this process (before "
                "os.fork()): parent and child would talk over the one port at once; open a "
                "Module of its own here"
            )

    def _run(self, command: str, c_call: Callable[[int, int], Any], timeout: float | None, **call_fill: int) -> int:
        """``c_call(session, budget)`` as this Module's call; its non-negative
        result, or raises the exception for ``command`` (its name in
        protocol.json; ``call_fill`` fills in its words)."""
        budget = self._budget if timeout is None else _budget_ms(timeout)
        self._check_usable()
        session = self._session
        outcome = _calls.call(session, lambda: session.run(command, lambda handle: c_call(handle, budget), call_fill))
        if isinstance(outcome, Error):
            raise outcome
        return outcome

    def drain(self) -> None:
        """Discards what the port holds and whatever arrives until the line
        has been quiet for 300 ms (at most 6 s on a line that never goes
        quiet). Every call after a failed one does this first by itself."""
        self._check_usable()
        outcome = _calls.call(self._session, self._session.drain)
        if isinstance(outcome, Error):
            raise outcome

    def command(self, name: str, *, timeout: float | None = None, **fields: Any) -> dict[str, Any]:
        """Any command of protocol.json by its name (``"user"``), its request's
        fields by their keys (``user_id=7``; a number for a number, bytes or str
        for bytes, zero padded; a field not given is 0) and its reply's as a
        dict (an int for a number, bytes for bytes, a list for a list of ids).
        The methods above run as they do there (the verification sends its own
        two bytes). A name the table does not have raises LookupError, a key
        the request has no field of TypeError."""
        from . import _fields

        row = _protocol.command(name)
        data = _fields.request(row, fields)
        request = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))
        reply = (ctypes.c_uint8 * _protocol.frame()["max_answer_data"])()
        size = ctypes.c_uint32(0)
        library = self._session.library
        self._run(
            name,
            lambda session, ms: library.command(session, row["id"], request, len(data), reply, ctypes.byref(size), ms),
            timeout,
            **_fields.user_asked(row, fields),
        )
        return _fields.reply(row, bytes(reply[: size.value]))

    def status(self, *, timeout: float | None = None) -> None:
        """Queries the module's state; raises ``NotReady`` unless it is 0."""
        self._run("status", self._session.library.status, timeout)

    def reset(self, *, timeout: float | None = None) -> None:
        """Resets the module."""
        self._run("reset", self._session.library.reset, timeout)

    def version(self, *, timeout: float | None = None) -> bytes:
        """The module's 32 version bytes, as they are."""
        buffer = (ctypes.c_uint8 * _protocol.sizes()["version_size"])()
        library = self._session.library
        self._run("version", lambda session, ms: library.version(session, buffer, ms), timeout)
        return bytes(buffer)

    def version_text(self, *, timeout: float | None = None) -> str:
        """The version bytes up to the first NUL, as UTF-8 (undecodable bytes
        replaced)."""
        return self.version(timeout=timeout).split(b"\0", 1)[0].decode("utf-8", "replace")

    def enroll(
        self, user_data: bytes | str, attr: int = 0, param1: int = 0, param2: int = 0, *, timeout: float | None = None
    ) -> int:
        """Enrols a user; the new user id. ``user_data`` is at most 32 bytes (a
        str is UTF-8 encoded) and is zero padded; ``attr``, ``param1`` and
        ``param2`` are bytes (0..255). Waits up to the command's budget (or
        ``timeout``) for each part of the answer."""
        request = lowlevel.module_enroll_data(
            _byte(attr, "attr"),
            (ctypes.c_uint8 * lowlevel.USER_DATA_SIZE).from_buffer_copy(_user_data(user_data)),
            _byte(param1, "param1"),
            _byte(param2, "param2"),
        )
        library = self._session.library
        return self._run("enroll", lambda session, ms: library.enroll(session, ctypes.byref(request), ms), timeout)

    def verify(self, *, timeout: float | None = None) -> User:
        """Verifies a user; the user the module recognised. Waits up to the
        command's budget (or ``timeout``) for each part of the answer."""
        record = lowlevel.module_user_info()
        library = self._session.library
        self._run("verify", lambda session, ms: library.verify(session, ctypes.byref(record), ms), timeout)
        return _user_from(record)

    def user_ids(self, *, timeout: float | None = None) -> list[int]:
        """The ids of every stored user, in the module's order."""
        buffer = (ctypes.c_uint8 * _protocol.sizes()["user_list_size"])()
        library = self._session.library
        count = self._run("user_ids", lambda session, ms: library.user_ids(session, buffer, ms), timeout)
        return [buffer[1 + 2 * i] << 8 | buffer[2 + 2 * i] for i in range(count)]

    def user(self, user_id: int, *, timeout: float | None = None) -> User:
        """The stored record of user ``user_id`` (0..65535)."""
        uid = _user_id(user_id)
        record = lowlevel.module_user_info(id_high=uid >> 8, id_low=uid & 0xFF)
        library = self._session.library
        self._run("user", lambda session, ms: library.user(session, ctypes.byref(record), ms), timeout, user=uid)
        return _user_from(record)

    def delete(self, user_id: int, *, timeout: float | None = None) -> None:
        """Deletes user ``user_id`` (0..65535)."""
        uid = _user_id(user_id)
        library = self._session.library
        self._run("delete", lambda session, ms: library.delete_user(session, uid, ms), timeout, user=uid)

    def delete_all(self, *, timeout: float | None = None) -> None:
        """Deletes every stored user."""
        self._run("delete_all", self._session.library.delete_all, timeout)
