"""Every exception from a real fault of the line or the module, with the
library's exact lines in .log and the kind, stage, code and state that
enrolink --json reports for the same fault; the exception of each kind made
of the failure a session records; and every row of the message table met by
a line the real library wrote."""

from __future__ import annotations

import errno
import json
import logging
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import pytest

import enrolink
from enrolink import _errors, _messages, _protocol, _session, lowlevel

from enrolink.testing import emulated
from conftest import CHECKOUT, ScriptedModule, Simulator, child_environment, frame

# What a printf conversion of a row's text matches in a line the library wrote.
CONVERSIONS = {"x": "[0-9a-fA-F]+", "u": "[0-9]+", "d": "[-0-9]+", "s": ".+"}


def printf_pattern(text: str, conversions: dict[str, str] = CONVERSIONS) -> re.Pattern[str]:
    parts = re.split(r"%([xuds])", text)  # literal, conversion, literal, ...
    return re.compile("".join(re.escape(part) if i % 2 == 0 else conversions[part] for i, part in enumerate(parts)))


def is_trace(line: str) -> bool:
    """Whether ``line`` is one of the table's trace lines, or a frame's bytes."""
    lines = _protocol.trace_lines()
    byte = printf_pattern(lines["byte"], dict(CONVERSIONS, x="[0-9a-fA-F]{1,2}")).pattern
    patterns = [printf_pattern(text) for key, text in lines.items() if key != "byte"] + [re.compile(f"(?:{byte})+")]
    return any(pattern.fullmatch(line) for pattern in patterns)


USER_REPLY = bytes([0x22, 0, 0, 1]) + b"u" * 32 + b"\x01"  # user 1's record, 37 data bytes
# How a message ends when the request went out and no whole answer came.
MAYBE = "; the request was sent: the module may have carried it out"


@dataclass(frozen=True)
class Case:
    name: str
    call: tuple[Any, ...]  # a Module method's name (a command's in protocol.json), then its arguments
    error: type[enrolink.Error]
    log: tuple[str, ...]
    message: str
    fields: dict[str, Any] = field(default_factory=dict)
    faults: tuple[str, ...] = ()  # enrolink-sim options, or
    answers: tuple[bytes | None, ...] | None = None  # a scripted module's answers


CASES = [
    # enrolink-sim's faults
    Case("no answer", ("status",), enrolink.NoAnswer, ("56", "module_recv Error"),
         "no answer from the module to the status query" + MAYBE, {"stage": 1}, faults=("--fault", "drop")),
    Case("no answer to a deletion", ("delete", 1), enrolink.NoAnswer, ("56", "module_recv Error"),
         "no answer from the module to the deletion of user 1" + MAYBE, {"stage": 1}, faults=("--fault", "drop")),
    Case("garbage first", ("status",), enrolink.BadFrame, ("62", "module_recv Error"),
         "the answer to the status query did not start with the sync bytes EF AA" + MAYBE, {"stage": 1},
         faults=("--fault", "garbage")),
    Case("truncated after the header", ("status",), enrolink.BadFrame, ("83", "module_recv Error"),
         "the answer to the status query stopped after its header" + MAYBE, {"stage": 3}, faults=("--fault", "truncate")),
    Case("truncated data", ("version",), enrolink.BadFrame,
         ("incomplete frame: 20 of 40 bytes", "module_recv Error"),
         "the answer to the version query was incomplete: 20 of 40 bytes arrived" + MAYBE, {"stage": 0},
         faults=("--fault", "truncate")),
    Case("wrong check byte", ("status",), enrolink.BadFrame, ("check sum error", "module_recv Error"),
         "the answer to the status query had a wrong check byte" + MAYBE, faults=("--fault", "corrupt-checksum")),
    Case("a notice to the status query", ("status",), enrolink.WrongAnswer, ("msgId Error",),
         "the answer to the status query was not a reply to it", faults=("--fault", "notice-first")),
    Case("a busy notice to the enrolment", ("enroll", "ann"), enrolink.NotReady,
         ("state error = 0x1",), "the module refused the enrolment: state 0x0001", {"state": 1, "code": None},
         faults=("--fault", "notice-first")),
    Case("no such user", ("user", 42), enrolink.ModuleRefused, ("error code = 0x5",),
         "the module refused the query for user 42: error code 0x05", {"code": 5, "state": None}),
    Case("nobody to verify", ("verify",), enrolink.ModuleRefused, ("error code = 0x6",),
         "the module refused the verification: error code 0x06", {"code": 6}),
    # a scripted module, for what the simulator does not do
    Case("nothing after the sync bytes", ("status",), enrolink.BadFrame, ("72", "module_recv Error"),
         "the answer to the status query stopped after its sync bytes" + MAYBE, {"stage": 2}, answers=(b"\xef\xaa",)),
    Case("oversize", ("status",), enrolink.BadFrame, ("78", "module_recv Error"),
         "the answer to the status query announced more data than a frame can hold" + MAYBE, {"stage": 2},
         answers=(b"\xef\xaa\x00\x04\x00",)),
    Case("too short", ("status",), enrolink.WrongAnswer, ("answer too short: 2 data bytes",),
         "the answer to the status query was too short: 2 data bytes", answers=(frame(0, b"\x11\x00"),)),
    Case("too long", ("user", 1), enrolink.WrongAnswer, ("answer too long: 38 data bytes",),
         "the answer to the query for user 1 was too long: 38 data bytes", answers=(frame(0, USER_REPLY + b"x"),)),
    Case("a reply to another command", ("reset",), enrolink.WrongAnswer, ("msgId Error",),
         "the answer to the reset was not a reply to it", answers=(frame(0, b"\x11\x00\x00"),)),
    Case("another user", ("user", 2), enrolink.WrongAnswer, ("id error",),
         "the answer to the query for user 2 named another user", answers=(frame(0, USER_REPLY),)),
    Case("neither reply nor notice", ("enroll", "x"), enrolink.WrongAnswer, ("cmd Error",),
         "the answer to the enrolment was neither a reply nor a notice", answers=(frame(2, b"\x1d\x00"),)),
    Case("a notice with a wrong nid and a state", ("enroll", "x"), enrolink.NotReady,
         ("nid error = 0x2", "state error = 0x3"), "the module refused the enrolment: state 0x0003",
         {"state": 3, "code": None}, answers=(frame(1, b"\x02\x00\x03"),)),
    Case("refused status", ("status",), enrolink.ModuleRefused, ("error code = 0x5",),
         "the module refused the status query: error code 0x05", {"code": 5}, answers=(frame(0, b"\x11\x05\x00"),)),
    Case("not ready", ("status",), enrolink.NotReady, ("state code = 0x1",),
         "the module is not ready: state 0x01", {"state": 1, "code": None}, answers=(frame(0, b"\x11\x00\x01"),)),
    # codes and states above 9: the library writes them in hex
    Case("error code 0xa", ("status",), enrolink.ModuleRefused, ("error code = 0xa",),
         "the module refused the status query: error code 0x0a", {"code": 10, "state": None},
         answers=(frame(0, b"\x11\x0a\x00"),)),
    Case("error code 0x1f", ("user", 1), enrolink.ModuleRefused, ("error code = 0x1f",),
         "the module refused the query for user 1: error code 0x1f", {"code": 31}, answers=(frame(0, b"\x22\x1f"),)),
    Case("state code 0xa", ("status",), enrolink.NotReady, ("state code = 0xa",),
         "the module is not ready: state 0x0a", {"state": 10, "code": None}, answers=(frame(0, b"\x11\x00\x0a"),)),
    Case("state error 0x1f", ("enroll", "x"), enrolink.NotReady, ("state error = 0x1f",),
         "the module refused the enrolment: state 0x001f", {"state": 31}, answers=(frame(1, b"\x01\x00\x1f"),)),
]


def device_for(case: Case, simulator: Callable[..., Simulator], scripted: Callable[..., ScriptedModule]) -> str:
    """A fresh module that fails as the case says."""
    return scripted(*case.answers).device if case.answers is not None else simulator(*case.faults).device


def make_call(m: enrolink.Module, call: tuple[Any, ...]) -> object:
    return getattr(m, call[0])(*call[1:])


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_failures_raise_their_class_with_the_library_lines(
    case: Case,
    simulator: Callable[..., Simulator],
    scripted: Callable[..., ScriptedModule],
    records: Any,
) -> None:
    with enrolink.Module(device_for(case, simulator, scripted)) as m:
        with pytest.raises(case.error) as caught:
            make_call(m, case.call)
    error = caught.value
    assert type(error) is case.error
    assert error.log == case.log
    assert str(error) == case.message
    assert error.kind == _errors.kind_of(case.error)
    for name, value in case.fields.items():
        assert getattr(error, name) == value
    assert error.sent is True  # each failed after its whole request was written
    assert records.lines() == list(case.log)
    assert all(record.levelname == "WARNING" for record in records.records)


def tool_program() -> str:
    return os.environ.get("ENROLINK_TOOL", str(CHECKOUT / "build" / "cli" / "enrolink"))


def tool_words(call: tuple[Any, ...]) -> list[str]:
    """The tool's command line for a Module call: the command's word, then its arguments."""
    name, *arguments = call
    words = [_protocol.command(name)["word"]]
    if name == "enroll":
        return words + ["--name", *arguments]
    return words + [str(argument) for argument in arguments]


def tool_failure(device: str, *words: str) -> dict[str, Any]:
    """The failure object `enrolink --json` printed."""
    done = subprocess.run(emulated([tool_program(), "--json", "--device", device, *words]),
                          capture_output=True, text=True, timeout=30)
    assert done.returncode != 0, done
    printed = json.loads(done.stdout)
    assert printed["ok"] is False, printed
    failure: dict[str, Any] = printed["error"]
    return failure


def as_the_tool_reports(error: enrolink.Error) -> dict[str, Any]:
    return {"kind": error.kind, "stage": error.stage, "code": error.code, "state": error.state, "log": list(error.log)}


def tool_report(failure: dict[str, Any]) -> dict[str, Any]:
    # The tool leaves out a stage of 0 and a code or state it has not.
    return {"kind": failure["kind"], "stage": failure.get("stage", 0), "code": failure.get("code"),
            "state": failure.get("state"), "log": failure["log"]}


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_the_tool_reports_the_same_failure(
    case: Case, simulator: Callable[..., Simulator], scripted: Callable[..., ScriptedModule]
) -> None:
    with enrolink.Module(device_for(case, simulator, scripted)) as m:
        with pytest.raises(enrolink.Error) as caught:
            make_call(m, case.call)
    failure = tool_failure(device_for(case, simulator, scripted), *tool_words(case.call))
    assert tool_report(failure) == as_the_tool_reports(caught.value)


@pytest.mark.parametrize("device", ["/nonexistent/port", "plain-file"])
def test_the_tool_reports_the_same_failure_to_open(device: str, tmp_path: Path) -> None:
    if device == "plain-file":
        device = str(tmp_path / device)
        Path(device).write_text("not a serial port")
    with pytest.raises(enrolink.PortError) as caught:
        enrolink.Module(device)
    failure = tool_failure(device, "status")
    # The tool looks at the port itself before the library opens it, so its log may be empty.
    assert dict(tool_report(failure), log=None) == dict(as_the_tool_reports(caught.value), log=None)
    assert failure["device"] == caught.value.device == device


def test_a_failed_call_discards_what_the_port_still_holds(scripted: Callable[..., ScriptedModule]) -> None:
    """Two wrong bytes, then a whole status reply saying "not ready": the
    status query gives up at the wrong sync bytes, and the reply still queued
    must not become the answer to the next query."""
    left_over = frame(0, b"\x11\x00\x07")
    peer = scripted(b"\x00\x00" + left_over, frame(0, b"\x11\x00\x00"))
    with enrolink.Module(peer.device) as m:
        with pytest.raises(enrolink.BadFrame) as caught:
            m.status()
        assert caught.value.log == ("62", "module_recv Error")
        m.status()  # its own answer: ready
    assert len(peer.requests) == 2


def test_a_wrong_nid_alone_is_noted_and_the_enrolment_goes_on(
    scripted: Callable[..., ScriptedModule], records: Any
) -> None:
    peer = scripted(frame(1, b"\x02\x00\x00\x05"))
    with enrolink.Module(peer.device) as m:
        assert m.enroll("x") == 5
    assert records.lines(logging.WARNING) == ["nid error = 0x2"]


def test_port_rows(scripted: Callable[..., ScriptedModule], tmp_path: Path) -> None:
    with pytest.raises(enrolink.PortError) as missing:
        enrolink.Module("/nonexistent/port")
    assert missing.value.log == ("uart_init: unable to open device /nonexistent/port, error is No such file or directory",)
    assert str(missing.value) == "cannot open /nonexistent/port: No such file or directory"
    assert (missing.value.device, missing.value.reason) == ("/nonexistent/port", "No such file or directory")
    assert missing.value.sent is False

    plain = tmp_path / "plain-file"
    plain.write_text("not a serial port")
    with pytest.raises(enrolink.PortError) as not_a_line:
        enrolink.Module(str(plain))
    assert not_a_line.value.log == (f"enrolink_session_open: {plain} is not a serial port",)
    assert str(not_a_line.value) == f"{plain} is not a serial port"
    assert not_a_line.value.reason == os.strerror(errno.ENOTTY)

    peer = scripted()
    m = enrolink.Module(peer.device)
    peer.hang_up()
    with pytest.raises(enrolink.PortError) as hung_up:
        m.status()
    assert hung_up.value.log == ("uart write failed with error Input/output error", "56", "module_recv Error")
    assert str(hung_up.value) == f"writing to {peer.device} failed during the status query: Input/output error"
    assert (hung_up.value.kind, hung_up.value.stage) == ("port", 1)  # the stage the "56" after it names
    assert hung_up.value.sent is False  # the write itself failed


# The C library's own failures of the port, which no Module call meets: the
# 17 functions write them to standard error, as from C.
CHILD_C_LIBRARY_FAILURES = """
import ctypes, os, sys
from enrolink import lowlevel
device, peer = sys.argv[1].encode(), int(sys.argv[2])
lowlevel.module_init(None)
lowlevel.uart_init(device, 600, 8, b"N", 1)
lowlevel.module_init(device)
nowhere = ctypes.cast(1, ctypes.POINTER(ctypes.c_uint8))  # the kernel refuses it: EFAULT
lowlevel.uart_write(nowhere, 3, 0)
os.write(peer, b"\\x01\\x02\\x03")
lowlevel.uart_read(nowhere, ctypes.byref(ctypes.c_uint32(3)), 1000)
# No real port makes fcntl fail after it opened: the library's own log
# function writes the line, with the format its serial layer uses.
lowlevel.log_print(2, b"%s: fcntl failed with error %s\\n", ctypes.c_char_p(b"uart_init"),
                   ctypes.c_char_p(b"Bad file descriptor"))
"""

C_LIBRARY_FAILURES = [
    "uart_init: no device path given",
    "Baudrate fail!current = 600",
    "uart_init: set uart parameter failed",
    "uart write failed with error Bad address",
    "uart read failed with error Bad address",
    "uart_init: fcntl failed with error Bad file descriptor",
]


def test_lowlevel_writes_the_c_librarys_lines_to_standard_error(scripted: Callable[..., ScriptedModule]) -> None:
    peer = scripted()
    done = subprocess.run(
        emulated([sys.executable, "-c", CHILD_C_LIBRARY_FAILURES, peer.device, str(peer.master)]), capture_output=True,
        text=True, timeout=30, pass_fds=(peer.master,), env=child_environment(),
    )
    assert (done.returncode, done.stderr.splitlines()) == (0, C_LIBRARY_FAILURES)


def recorded(text: str, *values: int, error_number: int = 0, sent: int = 0, stage: int = 0, code: int = -1,
             state: int = -1) -> _session.enrolink_failure:
    """A failure as a session records it, its cause the message row of ``text``."""
    row = [message["text"] for message in _protocol.messages()].index(text)
    failure = _session.enrolink_failure(stage=stage, message=row, code=code, state=state, value_count=len(values),
                                        error_number=error_number, sent=sent)
    failure.values[: len(values)] = values
    return failure


@dataclass(frozen=True)
class Recorded:
    kind: str
    failure: _session.enrolink_failure
    error: type[enrolink.Error]
    message: str
    fields: dict[str, Any] = field(default_factory=dict)
    log: tuple[str, ...] = ()


DIALOUT = (" (serial ports usually belong to the group 'dialout': run 'sudo usermod -aG dialout $USER', "
           "then log in again)")
RECORDED = [
    Recorded("port", recorded("uart_init: unable to open device %s, error is %s", error_number=errno.EACCES),
             enrolink.PortError, f"cannot open /dev/ttyX: Permission denied{DIALOUT}",
             {"device": "/dev/ttyX", "reason": "Permission denied", "stage": 0}),
    Recorded("port", recorded("uart_init: no device path given"), enrolink.PortError,
             "cannot open /dev/ttyX: no device path given", {"reason": None}),
    Recorded("port", recorded("Baudrate fail!current = %d", 600), enrolink.PortError,
             "/dev/ttyX cannot be set to 600 baud", {"reason": None}),
    Recorded("port", recorded("uart_init: fcntl failed with error %s", error_number=errno.EBADF), enrolink.PortError,
             "cannot open /dev/ttyX: fcntl failed with error Bad file descriptor",
             {"device": "/dev/ttyX", "reason": "Bad file descriptor"}),
    Recorded("port", recorded("uart read failed with error %s", error_number=errno.EFAULT, sent=1, stage=1),
             enrolink.PortError, "reading from /dev/ttyX failed during the status query: Bad address" + MAYBE,
             {"reason": "Bad address", "stage": 1}),
    Recorded("no-answer", recorded("56", stage=1, sent=1), enrolink.NoAnswer,
             "no answer from the module to the status query" + MAYBE, {"stage": 1, "code": None, "state": None}),
    Recorded("bad-frame", recorded("incomplete frame: %u of %u bytes", 20, 40, sent=1), enrolink.BadFrame,
             "the answer to the status query was incomplete: 20 of 40 bytes arrived" + MAYBE, {"stage": 0}),
    Recorded("wrong-answer", recorded("answer too short: %u data bytes", 2, sent=1), enrolink.WrongAnswer,
             "the answer to the status query was too short: 2 data bytes"),
    Recorded("module-error", recorded("error code = 0x%x", 0x1F, code=0x1F, sent=1), enrolink.ModuleRefused,
             "the module refused the status query: error code 0x1f", {"code": 31, "state": None}),
    Recorded("not-ready", recorded("state error = 0x%x", 3, state=3, sent=1), enrolink.NotReady,
             "the module refused the status query: state 0x0003", {"state": 3, "code": None}),
    Recorded("cancelled", recorded("enrolink_session: the call was cancelled after its request was sent", sent=1),
             enrolink.Cancelled, "the status query was cancelled while it waited for its answer; the request was sent: "
             "the module may have carried it out", {"sent": True}),
    Recorded("cancelled", recorded("enrolink_session: the call was cancelled before its request was sent"),
             enrolink.Cancelled, "the status query was cancelled before its request was sent: nothing was sent",
             {"sent": False}),
    Recorded("usage", recorded("enrolink_session: opened by process %d, used in process %d", 100, 200),
             enrolink.Error, "the session for /dev/ttyX was opened by process 100, the parent of this one (before "
             "fork()): open a session of its own here", {"kind": "unknown"}),
    Recorded("unknown", _session.enrolink_failure(message=-1), enrolink.Error,
             "the status query failed; the library recorded no reason"),
    Recorded("unknown", _session.enrolink_failure(message=-1), enrolink.Error,
             "the status query failed: something else", log=("something else",)),
    Recorded("unknown", _session.enrolink_failure(message=-1, sent=1), enrolink.Error,
             "the status query failed; the library recorded no reason" + MAYBE),
]


@pytest.mark.parametrize("case", RECORDED, ids=[f"{case.kind}: {case.message}" for case in RECORDED])
def test_the_exception_is_made_of_the_failure_the_session_recorded(case: Recorded) -> None:
    error = _messages.exception("the status query", "/dev/ttyX", case.kind, case.failure, case.log)
    assert (type(error), str(error), error.log) == (case.error, case.message, case.log)
    for name, value in case.fields.items():
        assert getattr(error, name) == value, name
    assert error.sent is bool(case.failure.sent)


def test_every_kind_a_session_records_is_made_an_exception() -> None:
    made = {case.kind for case in RECORDED}
    # interrupted and file are the tool's own, refused the service's
    assert made == {kind["name"] for kind in _protocol.kinds()} - {"interrupted", "file", "refused"}


@pytest.fixture
def shared() -> Iterator[Path]:
    """A folder that every user can read."""
    with tempfile.TemporaryDirectory(prefix="enrolink-") as folder:
        os.chmod(folder, 0o755)
        yield Path(folder)


def test_permission_denied_names_the_dialout_group(shared: Path, scripted: Callable[..., ScriptedModule]) -> None:
    """Run as an ordinary user (nobody, when the tests run as root) from a copy
    of the package that such a user can read, on a serial port it may not open."""
    shutil.copytree(CHECKOUT / "python" / "enrolink", shared / "enrolink")
    shutil.copy(lowlevel.library_path, shared / "libenrolink.so.1")
    shutil.copy(_session.library().path, shared / "libenrolink-session.so.1")  # found beside it
    port = scripted().device
    os.chmod(port, 0)
    script = (
        "import enrolink\n"
        "try:\n"
        f"    enrolink.Module({str(port)!r})\n"
        "except enrolink.PortError as e:\n"
        "    print(e); print(e.log[0])\n"
    )
    user = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
    done = subprocess.run(
        emulated([sys.executable, "-c", script]), capture_output=True, text=True, timeout=30, cwd=shared,
        env={"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(shared), "PYTHONDONTWRITEBYTECODE": "1",
             "ENROLINK_LIBRARY": str(shared / "libenrolink.so.1")},
        **user,
    )
    assert done.stdout.splitlines() == [
        f"cannot open {port}: Permission denied (serial ports usually belong to the group 'dialout': "
        "run 'sudo usermod -aG dialout $USER', then log in again)",
        f"uart_init: unable to open device {port}, error is Permission denied",
    ], done.stderr


def test_the_c_librarys_log_level_leaves_a_modules_reasons_alone(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop")
    with enrolink.Module(sim.device) as m:
        lowlevel.set_log_level(0)  # the 17 functions' own: a session has a threshold of its own
        try:
            with pytest.raises(enrolink.NoAnswer) as caught:
                m.status()
        finally:
            lowlevel.set_log_level(2)
    assert caught.value.log == ("56", "module_recv Error")


TRACED_STATUS = [
    "cmd = module_getStatus",
    "-------------send start ------------",
    "0xef\t0xaa\t0x11\t0x0\t0x0\t0x11\t",
    "-------------send end -------------",
    "-------------recv start-------------",
    "0xef\t0xaa\t0x0\t0x0\t0x3\t0x11\t0x0\t0x0\t0x12\t",
    "-------------recv end -------------",
]


def test_traces_go_to_debug_and_every_traced_line_is_known(sim: Simulator, records: Any) -> None:
    enrolink.set_log_level(4)
    with enrolink.Module(sim.device) as m:
        m.status()
        assert records.lines() == TRACED_STATUS
        assert {record.levelname for record in records.records} == {"DEBUG"}
        uid = m.enroll("t", attr=1)
        m.verify(), m.user_ids(), m.user(uid), m.version(), m.reset(), m.delete(uid), m.delete_all()
        with pytest.raises(enrolink.ModuleRefused) as refused:
            m.user(uid)
    names = [line for line in records.lines() if line.startswith("cmd = ")]
    assert names == ["cmd = " + n for n in ("module_getStatus", "module_enrollSingle", "module_verify",
                     "module_getAllUserId", "module_getUserInfo", "module_getVersion", "module_reset",
                     "module_deleteUser", "module_deleteAll", "module_getUserInfo")]
    assert all(is_trace(line) for line in records.lines() if line != "error code = 0x5")
    assert [r.getMessage() for r in records.records if r.levelname == "WARNING"] == ["error code = 0x5"]
    assert refused.value.log == ("error code = 0x5",)  # the failure's lines, not the traces


def test_log_levels_decide_what_reaches_the_logger(simulator: Callable[..., Simulator], records: Any) -> None:
    sim = simulator("--fault", "drop")
    with enrolink.Module(sim.device) as m:
        for level, routed in ((0, []), (1, []), (2, ["56", "module_recv Error"])):
            enrolink.set_log_level(level)
            records.records.clear()
            with pytest.raises(enrolink.NoAnswer) as caught:
                m.status()
            assert caught.value.log == ("56", "module_recv Error")  # the reason, whatever is routed
            assert records.lines() == routed


def test_every_row_of_the_table_is_met_by_a_real_line() -> None:
    """The expected lines above are all checked against the real library, so
    a row none of them matches would be a row nothing tests."""
    seen = [line for case in CASES for line in case.log] + TRACED_STATUS + NOTED_LINES
    unmet = [row.text for row in _messages.rows()
             if row.logged_by == "library" and not any(printf_pattern(row.text).fullmatch(line) for line in seen)]
    assert unmet == []


NOTED_LINES = [
    "nid error = 0x2",  # test_a_wrong_nid_alone_is_noted_and_the_enrolment_goes_on
    "uart_init: unable to open device /nonexistent/port, error is No such file or directory",  # test_port_rows
    *C_LIBRARY_FAILURES,  # test_lowlevel_writes_the_c_librarys_lines_to_standard_error
]


ERRORS = [
    enrolink.NoAnswer("no answer", ("56", "module_recv Error"), stage=1),
    enrolink.BadFrame("stopped", ("72", "module_recv Error"), stage=2),
    enrolink.ModuleRefused("refused", ("error code = 0x5",), code=5),
    enrolink.ModuleRefused("refused", (), code=None, state=3),  # the keyword of earlier versions
    enrolink.NotReady("not ready", ("state code = 0x1",), state=1),
    enrolink.PortError("cannot open", (), device="/dev/x", reason="No such file or directory"),
    enrolink.WrongAnswer("wrong"),
    enrolink.Error("closed"),
]


@pytest.mark.parametrize("error", ERRORS, ids=[f"{type(e).__name__} {e}" for e in ERRORS])
def test_errors_keep_their_members_across_pickling(error: enrolink.Error) -> None:
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error)
    assert (str(copy), copy.log, copy.__dict__) == (str(error), error.log, error.__dict__)
    assert set(vars(error)) >= {"kind", "stage", "code", "state", "log", "sent"}


@pytest.mark.parametrize("error, sent", [
    (enrolink.Error("closed"), None),  # not from a call: not known
    (enrolink.NoAnswer("no answer", stage=1, sent=True), True),
    (enrolink.PortError("cannot open", device="/dev/x", sent=False), False),
    (enrolink.NotReady("not ready", state=1, sent=True), True),
    (enrolink.ModuleRefused("refused", code=5), None),
    (enrolink.Cancelled("cancelled"), False),
    (enrolink.Cancelled("cancelled", sent=True), True),
])
def test_sent_as_given_and_across_pickling(error: enrolink.Error, sent: bool | None) -> None:
    assert error.sent is sent
    assert pickle.loads(pickle.dumps(error)).sent is sent


def test_members_of_the_constructors() -> None:
    no_answer, bad_frame, refused, old_refused, not_ready, port, wrong, plain = ERRORS
    assert isinstance(port, enrolink.PortError)
    assert (no_answer.kind, no_answer.stage, no_answer.code, no_answer.state) == ("no-answer", 1, None, None)
    assert (bad_frame.kind, bad_frame.stage) == ("bad-frame", 2)
    assert (refused.kind, refused.code, refused.state, refused.stage) == ("module-error", 5, None, 0)
    assert (old_refused.code, old_refused.state) == (None, 3)
    assert (not_ready.kind, not_ready.state, not_ready.code) == ("not-ready", 1, None)
    assert enrolink.NotReady("not ready").state == 0  # as before
    assert (port.kind, port.device, port.reason, port.stage) == ("port", "/dev/x", "No such file or directory", 0)
    assert (wrong.kind, plain.kind, plain.stage, plain.code, plain.state) == ("wrong-answer", "unknown", 0, None, None)
