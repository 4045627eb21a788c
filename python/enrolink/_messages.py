"""The library's messages, read from the protocol's table (``messages`` and
``trace_lines`` in protocol.json), and the exception for a failed call.

A row's ``text`` is the line as the library's format writes it: ``%x`` a hex
number, ``%u`` an unsigned and ``%d`` a signed decimal one, ``%s`` any text;
``values`` names each in order. Its ``role`` says what the line tells: a
``cause`` is why the call failed, a ``note`` is logged while the call goes on
(a wrong ``nid``), an ``echo`` repeats that the receive failed. The first
cause decides the exception, so the serial layer's error wins over the stage
number that follows it; the read stage is the first one a known line names.
This is how the tool reads a log (``common/library_messages.cpp``), so an
exception's ``kind``, ``stage``, ``code`` and ``state`` are what
``enrolink --json`` reports for the same lines. Trace lines (level 4) are
routed at DEBUG, every other line at WARNING.
"""

from __future__ import annotations

import errno
import functools
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Dict, Union

from . import _protocol
from ._errors import Error, PortError, class_of

# What each conversion matches: at least one character, as many as let the
# rest of the line match, as the tool's matcher takes them.
_CONVERSIONS = {"x": "[0-9a-fA-F]+", "u": "[0-9]+", "d": "[-0-9]+", "s": ".+"}
_CONVERSION = re.compile(r"%([xuds])")
# Longer lines (other C code's output captured with the library's) are no
# message: the tool does not try them either.
_LONGEST_MESSAGE = 2 * 4096

_DIALOUT_HINT = (
    " (serial ports usually belong to the group 'dialout': "
    "run 'sudo usermod -aG dialout $USER', then log in again)"
)

Values = Dict[str, Union[int, str]]


@dataclass(frozen=True)
class Call:
    """What a failed call was: in words (``"the status query"``) and on which port."""

    what: str
    device: str
    log: Sequence[str]


def _pattern(text: str, conversions: dict[str, str] = _CONVERSIONS) -> str:
    """The regular expression for a printf-like ``text``, a group per conversion."""
    parts = _CONVERSION.split(text)  # literal, conversion, literal, ...
    return "".join(
        re.escape(part) if i % 2 == 0 else f"({conversions[part]})" for i, part in enumerate(parts)
    )


def _value(conversion: str, text: str) -> int | str:
    """A value as its conversion wrote it: hex and decimal numbers as int."""
    if conversion == "x":
        return int(text, 16)
    if conversion in "ud":
        try:
            return int(text)
        except ValueError:  # "%d" matched a run of digits and signs that is no number
            return text
    return text


@dataclass(frozen=True)
class Row:
    """One row of the message table."""

    text: str
    pattern: re.Pattern[str]
    conversions: tuple[str, ...]  # "x", "u", "d" or "s", one per value
    values: tuple[str, ...]  # the name of each value
    role: str  # "cause", "note" or "echo"
    stage: int  # the read stage the line names, 0 for none
    kind: str  # the failure kind's name in JSON
    sentence: str | None  # the exception's message, a str.format template
    logged_by: str = "library"  # "session": only the session library logs it

    def read(self, line: str) -> Values | None:
        """The values ``line`` carries, by name; None when it is not this row's."""
        match = self.pattern.fullmatch(line)
        if match is None:
            return None
        return {
            name: _value(conversion, text)
            for name, conversion, text in zip(self.values, self.conversions, match.groups())
        }


def _row(message: _protocol.Row) -> Row:
    text: str = message["text"]
    return Row(
        text=text,
        pattern=re.compile(_pattern(text)),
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
    """The message table, in its order: the first row a line matches is its row."""
    return tuple(_row(message) for message in _protocol.messages())


@functools.lru_cache(maxsize=None)
def _trace_patterns() -> tuple[re.Pattern[str], ...]:
    lines = _protocol.trace_lines()
    whole = [re.compile(_pattern(text)) for key, text in lines.items() if key != "byte"]
    # A frame's bytes: one or more items, each byte one or two hex digits.
    byte = _pattern(lines["byte"], dict(_CONVERSIONS, x="[0-9a-fA-F]{1,2}"))
    return (*whole, re.compile(f"(?:{byte})+"))


def find(line: str) -> tuple[Row, Values] | None:
    """The row ``line`` is an instance of and the values it carries."""
    if len(line) > _LONGEST_MESSAGE:
        return None
    for row in rows():
        values = row.read(line)
        if values is not None:
            return row, values
    return None


def find_after_foreign_text(line: str) -> tuple[Row, Values] | None:
    """The row of the library's message that ends ``line`` after text of
    other C code, which wrote to ``stderr`` during the call without ending
    its line ("chatter" + "56" read as one line "chatter56")."""
    for start in range(1, len(line)):
        found = find(line[start:])
        if found is not None:
            return found
    return None


def is_trace(line: str) -> bool:
    return any(pattern.fullmatch(line) for pattern in _trace_patterns())


def _port_error(row: Row, values: Values, call: Call, stage: int) -> Error:
    reason = values.get("reason")
    message = _message(row, values, call)
    # Opening is the one row that names the path; a refusal there is, on a
    # serial port, most often the missing group.
    if "path" in values and reason == os.strerror(errno.EACCES):
        message += _DIALOUT_HINT
    return PortError(
        message, call.log, device=call.device, reason=reason if isinstance(reason, str) else None, stage=stage
    )


def _message(row: Row, values: Values, call: Call) -> str:
    if row.sentence is None:  # every cause has one (test_protocol.py checks)
        return f"{call.what} failed: {row.text}"
    return row.sentence.format(what=call.what, device=call.device, **values)


def _number(value: int | str | None) -> int | None:
    return value if isinstance(value, int) else None


def _exception(row: Row, values: Values, call: Call, stage: int) -> Error:
    """The exception for a call whose first cause is ``row``."""
    cls = class_of(row.kind)
    if issubclass(cls, PortError):
        return _port_error(row, values, call, stage)
    # The kind's members say which of the values it carries, as in the tool.
    members = _protocol.kind(row.kind)["members"]
    code = _number(values.get("code")) if "code" in members else None
    state = _number(values.get("state")) if "state" in members else None
    return cls(_message(row, values, call), call.log, stage=stage, code=code, state=state)


def classify(call: Call) -> Error:
    """The exception for a failed call, from the library's lines for it."""
    said = [line for line in call.log if not is_trace(line)]
    stage = 0
    cause: tuple[Row, Values] | None = None
    for line in said:
        found = find(line)
        if found is None:
            continue
        row, values = found
        stage = stage or row.stage
        if row.role == "cause" and cause is None:
            cause = found
    if cause is None:
        # Only when no line is the library's own: other C code may have
        # written part of a line just before the library's message.
        for line in said:
            found = find_after_foreign_text(line)
            if found is not None and found[0].role == "cause":
                cause = found
                stage = stage or found[0].stage
                break
    if cause is not None:
        return _exception(*cause, call, stage)
    if said:
        return Error(f"{call.what} failed: {'; '.join(said)}", call.log, stage=stage)
    error_level = _protocol.log_levels()["error"]
    return Error(f"{call.what} failed; the library logged no reason (its log level is below {error_level})", call.log)
