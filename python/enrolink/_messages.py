"""The library's messages: one table of its fixed texts and what each means.

Every line the library writes for a call is one of these. A row's ``reason``
turns the line into the exception for the failed call; rows without one are
traces (level 4, routed at DEBUG) or notes that come beside a reason (level 2,
routed at WARNING, like every line that is not a trace). The first line with
a reason decides, so the serial layer's error wins over the stage number that
follows it, and a wrong ``nid`` (only noted) leaves the decision to the state.
"""

from __future__ import annotations

import errno
import os
import re
from collections.abc import Callable, Sequence
from dataclasses import dataclass

from ._errors import BadFrame, Error, ModuleRefused, NoAnswer, NotReady, PortError, WrongAnswer


@dataclass(frozen=True)
class Call:
    """What a failed call was: in words (``"the status query"``) and on which port."""

    what: str
    device: str
    log: Sequence[str]


Reason = Callable[["re.Match[str]", Call], Error]

_DIALOUT_HINT = (
    " (serial ports usually belong to the group 'dialout': "
    "run 'sudo usermod -aG dialout $USER', then log in again)"
)


def _cannot_open(match: re.Match[str], call: Call) -> Error:
    reason = match["reason"]
    hint = _DIALOUT_HINT if reason == os.strerror(errno.EACCES) else ""
    return PortError(f"cannot open {call.device}: {reason}{hint}", call.log, device=call.device, reason=reason)


def _not_a_line(match: re.Match[str], call: Call) -> Error:
    return PortError(
        f"{call.device} could not be set up as a serial line (is it a serial port?)", call.log, device=call.device
    )


def _port(doing: str) -> Reason:
    def reason(match: re.Match[str], call: Call) -> Error:
        return PortError(
            f"{doing} {call.device} failed during {call.what}: {match['reason']}",
            call.log,
            device=call.device,
            reason=match["reason"],
        )

    return reason


def _no_answer(stage: int, words: str) -> Reason:
    def reason(match: re.Match[str], call: Call) -> Error:
        return NoAnswer(words.format(what=call.what), call.log, stage=stage)

    return reason


def _bad_frame(words: str) -> Reason:
    def reason(match: re.Match[str], call: Call) -> Error:
        return BadFrame(words.format(what=call.what, **match.groupdict()), call.log)

    return reason


def _wrong_answer(words: str) -> Reason:
    def reason(match: re.Match[str], call: Call) -> Error:
        return WrongAnswer(words.format(what=call.what), call.log)

    return reason


def _refused_code(match: re.Match[str], call: Call) -> Error:
    code = int(match["code"], 16)
    return ModuleRefused(f"the module refused {call.what}: error code 0x{code:02x}", call.log, code=code)


def _refused_state(match: re.Match[str], call: Call) -> Error:
    state = int(match["state"], 16)
    return ModuleRefused(f"the module refused {call.what}: state 0x{state:04x}", call.log, state=state)


def _not_ready(match: re.Match[str], call: Call) -> Error:
    state = int(match["state"], 16)
    return NotReady(f"the module is not ready: state 0x{state:02x}", call.log, state=state)


@dataclass(frozen=True)
class _Row:
    pattern: re.Pattern[str]
    trace: bool
    reason: Reason | None


def _trace(text: str) -> _Row:
    return _Row(re.compile(text), True, None)


def _note(text: str) -> _Row:
    return _Row(re.compile(text), False, None)


def _reason(text: str, reason: Reason) -> _Row:
    return _Row(re.compile(text), False, reason)


_HEX = "[0-9a-f]+"

MESSAGES: tuple[_Row, ...] = (
    # Traces: the command's name and every frame byte sent and received.
    _trace(r"cmd = \w+"),
    _trace(r"-------------send start ------------"),
    _trace(r"-------------send end -------------"),
    _trace(r"-------------recv start-------------"),
    _trace(r"-------------recv end -------------"),
    _trace(r"(?:0x[0-9a-f]{1,2}\t)+"),
    # The serial port.
    _reason(r"uart_init: unable to open device .*, error is (?P<reason>.*)", _cannot_open),
    _reason(r"uart_init: set uart parameter failed", _not_a_line),
    _reason(r"uart_init: (?P<reason>.*)", _cannot_open),
    _note(r"Baudrate fail!current = -?\d+"),
    _reason(r"uart write failed with error (?P<reason>.*)", _port("writing to")),
    _reason(r"uart read failed with error (?P<reason>.*)", _port("reading from")),
    # Reading the answer frame, stage by stage.
    _reason(r"56", _no_answer(1, "no answer from the module to {what}")),
    _reason(r"62", _bad_frame("the answer to {what} did not start with the sync bytes EF AA")),
    _reason(r"72", _no_answer(2, "the answer to {what} stopped after its sync bytes")),
    _reason(r"78", _bad_frame("the answer to {what} announced more data than a frame can hold")),
    _reason(r"83", _no_answer(3, "the answer to {what} stopped after its header")),
    _reason(
        r"incomplete frame: (?P<got>\d+) of (?P<want>\d+) bytes",
        _bad_frame("the answer to {what} was incomplete: {got} of {want} bytes arrived"),
    ),
    _reason(r"check sum error", _bad_frame("the answer to {what} had a wrong check byte")),
    _note(r"module_recv Error"),
    # Judging the answer.
    _reason(
        r"answer too short: (?P<size>\d+) data bytes",
        _bad_frame("the answer to {what} was too short: {size} data bytes"),
    ),
    _reason(
        r"answer too long: (?P<size>\d+) data bytes",
        _bad_frame("the answer to {what} was too long: {size} data bytes"),
    ),
    _reason(r"msgId Error", _wrong_answer("the answer to {what} was not a reply to it")),
    _reason(r"cmd Error", _wrong_answer("the answer to {what} was neither a reply nor a notice")),
    _reason(r"id error", _wrong_answer("the answer to {what} named another user")),
    _note(rf"nid error = 0x{_HEX}"),
    _reason(rf"error code = 0x(?P<code>{_HEX})", _refused_code),
    _reason(rf"state error = 0x(?P<state>{_HEX})", _refused_state),
    _reason(rf"state code = 0x(?P<state>{_HEX})", _not_ready),
)


def row_of(line: str) -> tuple[_Row, re.Match[str]] | None:
    for row in MESSAGES:
        match = row.pattern.fullmatch(line)
        if match is not None:
            return row, match
    return None


def is_trace(line: str) -> bool:
    found = row_of(line)
    return found is not None and found[0].trace


def classify(call: Call) -> Error:
    """The exception for a failed call, from the library's lines for it."""
    for line in call.log:
        found = row_of(line)
        if found is not None:
            row, match = found
            if row.reason is not None:
                return row.reason(match, call)
    said = [line for line in call.log if not is_trace(line)]
    if said:
        return Error(f"{call.what} failed: {'; '.join(said)}", call.log)
    return Error(f"{call.what} failed; the library logged no reason (its log level is below 2)", call.log)
