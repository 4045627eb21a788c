"""Every exception from a real fault of the line or the module, with the
library's exact lines in .log, and every row of the message table met by a
line the real library wrote."""

from __future__ import annotations

import ctypes
import logging
import os
import pickle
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
from enrolink import _calls, _messages, lowlevel

from conftest import CHECKOUT, ScriptedModule, Simulator, frame

USER_REPLY = bytes([0x22, 0, 0, 1]) + b"u" * 32 + b"\x01"  # user 1's record, 37 data bytes


@dataclass(frozen=True)
class Case:
    name: str
    call: Callable[[enrolink.Module], object]
    error: type[enrolink.Error]
    log: tuple[str, ...]
    message: str
    fields: dict[str, Any] = field(default_factory=dict)
    faults: tuple[str, ...] = ()  # enrolink-sim options, or
    answers: tuple[bytes | None, ...] | None = None  # a scripted module's answers


CASES = [
    # enrolink-sim's faults
    Case("no answer", lambda m: m.status(), enrolink.NoAnswer, ("56", "module_recv Error"),
         "no answer from the module to the status query", {"stage": 1}, faults=("--fault", "drop")),
    Case("no answer to a deletion", lambda m: m.delete(1), enrolink.NoAnswer, ("56", "module_recv Error"),
         "no answer from the module to the deletion of user 1", {"stage": 1}, faults=("--fault", "drop")),
    Case("garbage first", lambda m: m.status(), enrolink.BadFrame, ("62", "module_recv Error"),
         "the answer to the status query did not start with the sync bytes EF AA", faults=("--fault", "garbage")),
    Case("truncated after the header", lambda m: m.status(), enrolink.NoAnswer, ("83", "module_recv Error"),
         "the answer to the status query stopped after its header", {"stage": 3}, faults=("--fault", "truncate")),
    Case("truncated data", lambda m: m.version(), enrolink.BadFrame,
         ("incomplete frame: 20 of 40 bytes", "module_recv Error"),
         "the answer to the version query was incomplete: 20 of 40 bytes arrived", faults=("--fault", "truncate")),
    Case("wrong check byte", lambda m: m.status(), enrolink.BadFrame, ("check sum error", "module_recv Error"),
         "the answer to the status query had a wrong check byte", faults=("--fault", "corrupt-checksum")),
    Case("a notice to the status query", lambda m: m.status(), enrolink.WrongAnswer, ("msgId Error",),
         "the answer to the status query was not a reply to it", faults=("--fault", "notice-first")),
    Case("a busy notice to the enrolment", lambda m: m.enroll("ann"), enrolink.ModuleRefused,
         ("state error = 0x1",), "the module refused the enrolment: state 0x0001", {"state": 1, "code": None},
         faults=("--fault", "notice-first")),
    Case("no such user", lambda m: m.user(42), enrolink.ModuleRefused, ("error code = 0x5",),
         "the module refused the query for user 42: error code 0x05", {"code": 5, "state": None}),
    Case("nobody to verify", lambda m: m.verify(), enrolink.ModuleRefused, ("error code = 0x6",),
         "the module refused the verification: error code 0x06", {"code": 6}),
    # a scripted module, for what the simulator does not do
    Case("nothing after the sync bytes", lambda m: m.status(), enrolink.NoAnswer, ("72", "module_recv Error"),
         "the answer to the status query stopped after its sync bytes", {"stage": 2}, answers=(b"\xef\xaa",)),
    Case("oversize", lambda m: m.status(), enrolink.BadFrame, ("78", "module_recv Error"),
         "the answer to the status query announced more data than a frame can hold",
         answers=(b"\xef\xaa\x00\x04\x00",)),
    Case("too short", lambda m: m.status(), enrolink.BadFrame, ("answer too short: 2 data bytes",),
         "the answer to the status query was too short: 2 data bytes", answers=(frame(0, b"\x11\x00"),)),
    Case("too long", lambda m: m.user(1), enrolink.BadFrame, ("answer too long: 38 data bytes",),
         "the answer to the query for user 1 was too long: 38 data bytes", answers=(frame(0, USER_REPLY + b"x"),)),
    Case("a reply to another command", lambda m: m.reset(), enrolink.WrongAnswer, ("msgId Error",),
         "the answer to the reset was not a reply to it", answers=(frame(0, b"\x11\x00\x00"),)),
    Case("another user", lambda m: m.user(2), enrolink.WrongAnswer, ("id error",),
         "the answer to the query for user 2 named another user", answers=(frame(0, USER_REPLY),)),
    Case("neither reply nor notice", lambda m: m.enroll("x"), enrolink.WrongAnswer, ("cmd Error",),
         "the answer to the enrolment was neither a reply nor a notice", answers=(frame(2, b"\x1d\x00"),)),
    Case("a notice with a wrong nid and a state", lambda m: m.enroll("x"), enrolink.ModuleRefused,
         ("nid error = 0x2", "state error = 0x3"), "the module refused the enrolment: state 0x0003",
         {"state": 3}, answers=(frame(1, b"\x02\x00\x03"),)),
    Case("refused status", lambda m: m.status(), enrolink.ModuleRefused, ("error code = 0x5",),
         "the module refused the status query: error code 0x05", {"code": 5}, answers=(frame(0, b"\x11\x05\x00"),)),
    Case("not ready", lambda m: m.status(), enrolink.NotReady, ("state code = 0x1",),
         "the module is not ready: state 0x01", {"state": 1}, answers=(frame(0, b"\x11\x00\x01"),)),
]


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_failures_raise_their_class_with_the_library_lines(
    case: Case,
    simulator: Callable[..., Simulator],
    scripted: Callable[..., ScriptedModule],
    records: Any,
) -> None:
    device = scripted(*case.answers).device if case.answers is not None else simulator(*case.faults).device
    with enrolink.Module(device) as m:
        with pytest.raises(case.error) as caught:
            case.call(m)
    error = caught.value
    assert type(error) is case.error
    assert error.log == case.log
    assert str(error) == case.message
    for name, value in case.fields.items():
        assert getattr(error, name) == value
    assert records.lines() == list(case.log)
    assert all(record.levelname == "WARNING" for record in records.records)


def test_a_wrong_nid_alone_is_noted_and_the_enrolment_goes_on(
    scripted: Callable[..., ScriptedModule], records: Any
) -> None:
    peer = scripted(frame(1, b"\x02\x00\x00\x05"))
    with enrolink.Module(peer.device) as m:
        assert m.enroll("x") == 5
    assert records.lines(logging.WARNING) == ["nid error = 0x2"]


def failed_call(c_call: Callable[[], int], what: str, device: str) -> enrolink.Error:
    """A lowlevel call run as the package runs its own, and its exception."""
    result, log = _calls.call(c_call)
    assert result == -1
    return _messages.classify(_messages.Call(what, device, log))


def test_port_rows(scripted: Callable[..., ScriptedModule], tmp_path: Path) -> None:
    with pytest.raises(enrolink.PortError) as missing:
        enrolink.Module("/nonexistent/port")
    assert missing.value.log == ("uart_init: unable to open device /nonexistent/port, error is No such file or directory",)
    assert str(missing.value) == "cannot open /nonexistent/port: No such file or directory"
    assert (missing.value.device, missing.value.reason) == ("/nonexistent/port", "No such file or directory")

    plain = tmp_path / "plain-file"
    plain.write_text("not a serial port")
    with pytest.raises(enrolink.PortError) as not_a_line:
        enrolink.Module(str(plain))
    assert not_a_line.value.log == ("uart_init: set uart parameter failed",)
    assert str(not_a_line.value) == f"{plain} could not be set up as a serial line (is it a serial port?)"

    peer = scripted()
    error = failed_call(lambda: lowlevel.module_init(None), f"opening {peer.device}", peer.device)
    assert (type(error), error.log) == (enrolink.PortError, ("uart_init: no device path given",))
    error = failed_call(lambda: lowlevel.uart_init(peer.device.encode(), 600, 8, b"N", 1), "opening", peer.device)
    assert type(error) is enrolink.PortError
    assert error.log == ("Baudrate fail!current = 600", "uart_init: set uart parameter failed")

    m = enrolink.Module(peer.device)
    nowhere = ctypes.cast(1, ctypes.POINTER(ctypes.c_uint8))  # the kernel refuses it: EFAULT
    error = failed_call(lambda: lowlevel.uart_write(nowhere, 3, 0), "a write", peer.device)
    assert (type(error), error.log) == (enrolink.PortError, ("uart write failed with error Bad address",))
    os.write(peer.master, b"\x01\x02\x03")
    count = ctypes.c_uint32(3)
    error = failed_call(lambda: lowlevel.uart_read(nowhere, ctypes.byref(count), 1000), "a read", peer.device)
    assert (type(error), error.log) == (enrolink.PortError, ("uart read failed with error Bad address",))
    assert str(error) == f"reading from {peer.device} failed during a read: Bad address"

    peer.hang_up()
    with pytest.raises(enrolink.PortError) as hung_up:
        m.status()
    assert hung_up.value.log == ("uart write failed with error Input/output error", "56", "module_recv Error")
    assert str(hung_up.value) == f"writing to {peer.device} failed during the status query: Input/output error"


@pytest.fixture
def shared() -> Iterator[Path]:
    """A folder that every user can read."""
    with tempfile.TemporaryDirectory(prefix="enrolink-") as folder:
        os.chmod(folder, 0o755)
        yield Path(folder)


def test_permission_denied_names_the_dialout_group(shared: Path) -> None:
    """Run as an ordinary user (nobody, when the tests run as root) from a copy
    of the package that such a user can read."""
    shutil.copytree(CHECKOUT / "python" / "enrolink", shared / "enrolink")
    shutil.copy(lowlevel.library_path, shared / "libenrolink.so.1")
    port = shared / "port"
    port.write_text("")
    port.chmod(0)
    script = (
        "import enrolink\n"
        "try:\n"
        f"    enrolink.Module({str(port)!r})\n"
        "except enrolink.PortError as e:\n"
        "    print(e); print(e.log[0])\n"
    )
    user = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=30, cwd=shared,
        env={"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(shared), "PYTHONDONTWRITEBYTECODE": "1",
             "ENROLINK_LIBRARY": str(shared / "libenrolink.so.1")},
        **user,
    )
    assert done.stdout.splitlines() == [
        f"cannot open {port}: Permission denied (serial ports usually belong to the group 'dialout': "
        "run 'sudo usermod -aG dialout $USER', then log in again)",
        f"uart_init: unable to open device {port}, error is Permission denied",
    ], done.stderr


def test_without_a_reason_the_error_still_says_what_failed(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop")
    with enrolink.Module(sim.device) as m:
        lowlevel.set_log_level(0)  # bypasses enrolink.set_log_level's floor
        with pytest.raises(enrolink.Error) as silent:
            m.status()
        enrolink.set_log_level(2)
    assert type(silent.value) is enrolink.Error
    assert silent.value.log == ()
    assert str(silent.value) == "the status query failed; the library logged no reason (its log level is below 2)"
    error = failed_call(lambda: lowlevel.log_print(2, b"something else\n") or -1, "a call", "")
    assert (type(error), str(error)) == (enrolink.Error, "a call failed: something else")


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
    assert all(_messages.is_trace(line) for line in records.lines() if line != "error code = 0x5")
    assert [r.getMessage() for r in records.records if r.levelname == "WARNING"] == ["error code = 0x5"]
    assert refused.value.log[-1] == "error code = 0x5" and refused.value.log[0] == "cmd = module_getUserInfo"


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
    unmet = [row.pattern.pattern for row in _messages.MESSAGES
             if not any(row.pattern.fullmatch(line) for line in seen)]
    assert unmet == []


NOTED_LINES = [
    "nid error = 0x2",  # test_a_wrong_nid_alone_is_noted_and_the_enrolment_goes_on
    "uart_init: unable to open device /nonexistent/port, error is No such file or directory",  # test_port_rows
    "uart_init: set uart parameter failed",
    "uart_init: no device path given",
    "Baudrate fail!current = 600",
    "uart write failed with error Bad address",
    "uart read failed with error Bad address",
]


def test_errors_survive_pickling() -> None:
    error = enrolink.NoAnswer("no answer", ("56", "module_recv Error"), stage=1)
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), str(copy), copy.log, copy.stage) == (enrolink.NoAnswer, "no answer", error.log, 1)
    assert issubclass(enrolink.PortError, enrolink.Error) and issubclass(enrolink.NotReady, enrolink.Error)
