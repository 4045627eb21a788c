"""The library's messages, read from the protocol's table (``messages`` in
protocol.json), and the exception for a failed call, made from the failure
its session recorded.

A row's ``text`` is the line as the library's format writes it: ``%x`` a hex
number, ``%u`` an unsigned and ``%d`` a signed decimal one, ``%s`` any text;
``values`` names each in order. The session records the row of the line it
logged as the cause, with its numbers in order; its texts are the device
path (``path``) and the system's words for the error number (``reason``).
The row's ``sentence`` says it in plain words. The lines themselves are not
read back: an exception's kind, stage, code and state are what the session
recorded, as ``enrolink --json`` reports them for the same failure.
"""

from __future__ import annotations

import errno
import functools
import os
import re
from dataclasses import dataclass

from . import _protocol
from ._errors import Cancelled, Error, NotReady, PortError, class_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._session import enrolink_failure

_CONVERSION = re.compile(r"%([xuds])")

_DIALOUT_HINT = (
    " (serial ports usually belong to the group 'dialout': "
    "run 'sudo usermod -aG dialout $USER', then log in again)"
)

Values = dict[str, "int | str"]


@dataclass(frozen=True)
class Row:
    """One row of the message table."""

    text: str
    conversions: tuple[str, ...]  # "x", "u", "d" or "s", one per value
    values: tuple[str, ...]  # the name of each value
    role: str  # "cause", "note" or "echo"
    stage: int  # the read stage the line names, 0 for none
    kind: str  # the failure kind's name in JSON
    sentence: str | None  # the exception's message, a str.format template
    logged_by: str = "library"  # "session": only the session library logs it


def _row(message: _protocol.Row) -> Row:
    text: str = message["text"]
    return Row(
        text=text,
        conversions=tuple(_CONVERSION.findall(text)),
        values=tuple(message.get("values", ())),
        role=message["role"],
        stage=message["stage"],
        kind=message["kind"],
        sentence=message.get("sentence"),
        logged_by=message.get("logged_by", "library"),
    )


@functools.lru_cache(maxsize=None)
def rows() -> tuple[Row, ...]:
    """The message table, in its order: the session names a row by its index."""
    return tuple(_row(message) for message in _protocol.messages())


def _signed(number: int) -> int:
    """A "%d" value, which the session records as its 32 bits."""
    return number - (1 << 32) if number >= 1 << 31 else number


def _values(row: Row, failure: enrolink_failure, device: str) -> Values:
    """The values of the cause's line by name, as its conversions wrote them."""
    numbers = iter(failure.values[: failure.value_count])
    values: Values = {}
    for name, conversion in zip(row.values, row.conversions):
        if conversion == "s":
            values[name] = device if name == "path" else os.strerror(failure.error_number)
            continue
        number = next(numbers, None)
        if number is not None:
            values[name] = _signed(number) if conversion == "d" else number
    return values


def _without_cause(what: str, log: tuple[str, ...]) -> str:
    if log:
        return f"{what} failed: {'; '.join(log)}"
    return f"{what} failed; the library recorded no reason"


def _cause(failure: enrolink_failure) -> Row | None:
    table = rows()
    return table[failure.message] if 0 <= failure.message < len(table) else None


def _class_of(kind: str) -> type[Error]:
    try:
        return class_of(kind)
    except LookupError:  # usage: the package's own checks come first; another library's kind
        return Error


def exception(what: str, device: str, kind: str, failure: enrolink_failure, log: tuple[str, ...]) -> Error:
    """The exception for a call (``what``: "the status query") on ``device``
    that failed as ``failure`` says, of the kind named ``kind``; ``log`` is
    its failure lines."""
    row = _cause(failure)
    stage = failure.stage
    sent = bool(failure.sent)
    unknown = Error(_protocol.told(_without_cause(what, log), "unknown", sent), log, stage=stage, sent=sent)
    if row is None or row.sentence is None:
        return unknown
    values = _values(row, failure, device)
    try:
        message = _protocol.told(row.sentence.format(what=what, device=device, **values), kind, sent)
    except (KeyError, ValueError):  # a value the session did not record
        return unknown
    cls = _class_of(kind)
    if issubclass(cls, PortError):
        # Opening is where the path is named; a refusal there is, on a
        # serial port, most often the missing group.
        if "path" in values and failure.error_number == errno.EACCES:
            message += _DIALOUT_HINT
        reason = os.strerror(failure.error_number) if failure.error_number else None
        return cls(message, log, device=device, reason=reason, stage=stage, sent=sent)
    if issubclass(cls, Cancelled):
        return cls(message, log, sent=sent, stage=stage)
    # The kind's members say which of the values it carries, as in the tool.
    members = _protocol.kind(kind)["members"] if cls is not Error else ()
    code = failure.code if "code" in members else None
    state = failure.state if "state" in members else None
    if issubclass(cls, NotReady):
        return cls(message, log, state=state, stage=stage, code=code, sent=sent)
    return cls(message, log, stage=stage, code=code, state=state, sent=sent)
