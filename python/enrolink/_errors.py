"""The exceptions: every failure is an ``enrolink.Error``.

There is one class per failure kind of the protocol's table (the ``python``
column of ``kinds`` in protocol.json), and every exception carries what the
tool's ``--json`` failure object carries:

- ``kind``: the kind's name in JSON ("no-answer", "bad-frame", ...);
- ``stage``: the read stage the failure named (1 the sync bytes, 2 the
  header, 3 the data and check byte), 0 when it named none;
- ``code``: the module's error code for ``module-error``, otherwise None;
- ``state``: the module's state for ``not-ready``, otherwise None;
- ``sent``: whether the whole request had been written before the call
  failed (then the module may have carried it out), None when not known (an
  exception made here rather than from a failed call);
- ``log``: the library's own failure lines (level 2) for the failed call
  (exact text, without line ends).

Its message says in plain words what went wrong.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs more to import than the package
    from collections.abc import Iterable
    from typing import Any

from . import _protocol


class Error(Exception):
    """Any failure; as itself, kind ``unknown``: the session recorded no
    reason the protocol's table has (another version of the library), or the
    call was made on a closed ``Module`` or on one of the parent process."""

    def __init__(
        self,
        message: str,
        log: Iterable[str] = (),
        *,
        stage: int = 0,
        code: int | None = None,
        state: int | None = None,
        sent: bool | None = None,
    ) -> None:
        super().__init__(message)
        self.log: tuple[str, ...] = tuple(log)
        self.kind: str = kind_of(type(self))
        self.stage = stage
        self.code = code
        self.state = state
        self.sent = sent

    def __reduce__(self) -> tuple[Any, ...]:
        # Keeps the keyword fields across pickling.
        return (type(self), (str(self), self.log), self.__dict__)


class PortError(Error):
    """Kind ``port``: the port would not open, was busy (another program or
    Module holds its lock) or is no serial port, or reading or writing it
    failed.

    ``device`` is the path; ``reason`` the system's error text when a system
    call failed, else None.
    """

    def __init__(
        self,
        message: str,
        log: Iterable[str] = (),
        *,
        device: str = "",
        reason: str | None = None,
        stage: int = 0,
        sent: bool | None = None,
    ) -> None:
        super().__init__(message, log, stage=stage, sent=sent)
        self.device = device
        self.reason = reason


class NoAnswer(Error):
    """Kind ``no-answer``: nothing came back within the command's budget
    (``stage`` 1)."""


class BadFrame(Error):
    """Kind ``bad-frame``: bytes came back, but not one whole, checked frame:
    wrong sync bytes, nothing after the sync bytes (``stage`` 2) or after the
    header (``stage`` 3), more data announced than a frame holds, cut short,
    or a wrong check byte."""


class WrongAnswer(Error):
    """Kind ``wrong-answer``: a whole, checked frame that does not answer the
    call: a reply to another command, a notice where none is accepted,
    another user's record, or too short or too long for what the command
    reads."""


class ModuleRefused(Error):
    """Kind ``module-error``: the module answered with a non-zero error
    ``code``."""


class NotReady(Error):
    """Kind ``not-ready``: the module answered with a non-zero ``state``: the
    status query's state, or the state of a notice answering an enrolment."""

    def __init__(
        self,
        message: str,
        log: Iterable[str] = (),
        *,
        state: int | None = 0,
        stage: int = 0,
        code: int | None = None,
        sent: bool | None = None,
    ) -> None:
        super().__init__(message, log, stage=stage, code=code, state=state, sent=sent)


class Cancelled(Error):
    """Kind ``cancelled``: the call was cancelled (``Module.cancel()`` from
    another thread, or its asyncio task cancelled) and ended at its next 10 ms
    step. ``sent`` says whether its request had been written: then the
    module may still carry it out."""

    def __init__(self, message: str, log: Iterable[str] = (), *, sent: bool = False, stage: int = 0) -> None:
        super().__init__(message, log, stage=stage, sent=sent)


class Refused(Error, PermissionError):
    """Kind ``refused``: enrolinkd's roles (or the bus's policy) do not
    allow the caller this call; nothing was sent. The message names the
    group to join. A ``PermissionError`` too, as it was before it had a kind
    of its own."""

    def __init__(self, message: str, log: Iterable[str] = (), *, stage: int = 0, sent: bool | None = False) -> None:
        super().__init__(message, log, stage=stage, sent=sent)


def kind_of(cls: type[Error]) -> str:
    """The kind whose ``python`` column names ``cls`` or the nearest of its
    bases in this module."""
    by_class = {row["python"]: row["name"] for row in _protocol.kinds()}
    for klass in cls.__mro__:
        if klass.__module__ == __name__ and klass.__name__ in by_class:
            return str(by_class[klass.__name__])
    raise LookupError(f"protocol.json names no failure kind for {cls.__name__}")


def class_of(kind: str) -> type[Error]:
    """The exception class for the failure kind called ``kind`` in JSON."""
    found = globals().get(_protocol.kind(kind)["python"])
    if not (isinstance(found, type) and issubclass(found, Error)):
        raise LookupError(f"the failure kind {kind!r} has no enrolink.Error class")
    return found
