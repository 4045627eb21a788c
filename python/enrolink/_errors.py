"""The exceptions: every failure is an ``enrolink.Error``.

Each carries ``log``, the library's own lines for the failed call (exact text,
without line ends; the blank separator lines of traces left out), and says in
plain words what went wrong.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any


class Error(Exception):
    """A call failed, or was made on a closed ``Module``."""

    def __init__(self, message: str, log: Iterable[str] = ()) -> None:
        super().__init__(message)
        self.log: tuple[str, ...] = tuple(log)

    def __reduce__(self) -> tuple[Any, ...]:
        # Keeps the keyword fields of the subclasses across pickling.
        return (type(self), (str(self), self.log), self.__dict__)


class PortError(Error):
    """The port would not open or set up, or reading or writing it failed.

    ``device`` is the path; ``reason`` the system's error text when the
    library gave one.
    """

    def __init__(
        self, message: str, log: Iterable[str] = (), *, device: str = "", reason: str | None = None
    ) -> None:
        super().__init__(message, log)
        self.device = device
        self.reason = reason


class NoAnswer(Error):
    """A read stage timed out: ``stage`` 1 (nothing came), 2 (nothing after
    the sync bytes) or 3 (nothing after the header)."""

    def __init__(self, message: str, log: Iterable[str] = (), *, stage: int = 0) -> None:
        super().__init__(message, log)
        self.stage = stage


class BadFrame(Error):
    """The answer was not a sound frame: wrong sync bytes, incomplete, wrong
    check byte, oversize, or too short or too long for the command."""


class WrongAnswer(Error):
    """A sound frame that does not answer the call: a reply to another
    command, a notice where none is accepted, or another user's record."""


class ModuleRefused(Error):
    """The module answered with a non-zero error ``code``, or, to an
    enrolment, with a notice of non-zero ``state``; the other is None."""

    def __init__(
        self, message: str, log: Iterable[str] = (), *, code: int | None = None, state: int | None = None
    ) -> None:
        super().__init__(message, log)
        self.code = code
        self.state = state


class NotReady(Error):
    """The status query was answered with a non-zero ``state``."""

    def __init__(self, message: str, log: Iterable[str] = (), *, state: int = 0) -> None:
        super().__init__(message, log)
        self.state = state
