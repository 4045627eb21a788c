"""Every method against enrolink-sim in its own process, and the checks that
come before anything is sent."""

from __future__ import annotations

import ctypes
from typing import Callable

import pytest

import enrolink
from enrolink import lowlevel

from conftest import ScriptedModule, Simulator, frame


def test_a_whole_session(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--version-text", "sim v2")
    with enrolink.Module(sim.device) as m:
        assert m.status() is None
        assert m.version() == b"sim v2" + bytes(26)
        assert m.version_text() == "sim v2"
        assert m.user_ids() == []
        assert m.enroll("alice", attr=3) == 1
        assert m.enroll(b"bob\xff", attr=255, param1=1, param2=2) == 2
        assert m.user_ids() == [1, 2]
        alice = m.user(1)
        assert alice == enrolink.User(id=1, data=b"alice" + bytes(27), attr=3)
        assert alice.name == "alice"
        bob = m.verify()  # the simulator recognises the last enrolled user
        assert (bob.id, bob.data, bob.attr) == (2, b"bob\xff" + bytes(28), 255)
        assert bob.name == "bob\ufffd"
        assert m.delete(1) is None
        assert m.user_ids() == [2]
        assert m.reset() is None
        assert m.delete_all() is None
        assert m.user_ids() == []
    assert m.closed


def test_arguments_on_the_wire(scripted: Callable[..., ScriptedModule]) -> None:
    data = "\u00e9" * 16  # 32 bytes once encoded: the most that fits
    peer = scripted(
        frame(0, bytes([0x1D, 0, 0x01, 0x2C])),
        frame(0, bytes([0x22, 0, 0x01, 0x02]) + b"z" * 32 + b"\x09"),
        frame(0, bytes([0x20, 0])),
    )
    with enrolink.Module(peer.device) as m:
        assert m.enroll(data, attr=7, param1=8, param2=9) == 0x012C
        assert m.user(0x0102) == enrolink.User(id=0x0102, data=b"z" * 32, attr=9)
        m.delete(0xABCD)
    assert peer.requests == [
        frame(0x1D, bytes([7]) + data.encode() + bytes([8, 9])),
        frame(0x22, bytes([0x01, 0x02])),
        frame(0x20, bytes([0xAB, 0xCD])),
    ]


def test_long_user_ids_list_and_full_user_data(sim: Simulator) -> None:
    with enrolink.Module(sim.device) as m:
        for n in range(1, 6):
            assert m.enroll(bytes([n]) * 32, attr=n) == n
        m.delete(3)
        assert m.user_ids() == [1, 2, 4, 5]
        assert m.user(5) == enrolink.User(id=5, data=bytes([5]) * 32, attr=5)
        assert m.user(5).name == "\x05" * 32


def test_checksum() -> None:
    assert enrolink.checksum(b"") == 0
    assert enrolink.checksum(bytes([0x00, 0x00, 0x03, 0x11, 0x00, 0x00])) == 0x12
    assert enrolink.checksum(bytearray(b"\xff\x0f")) == 0xF0
    with pytest.raises(TypeError):
        enrolink.checksum(5)  # type: ignore[arg-type]


BAD_ARGUMENTS: list[tuple[Callable[[enrolink.Module], object], type[Exception]]] = [
    (lambda m: m.enroll("x" * 33), ValueError),
    (lambda m: m.enroll("\u00e9" * 17), ValueError),  # 34 bytes once encoded
    (lambda m: m.enroll(b"ok", attr=256), ValueError),
    (lambda m: m.enroll(b"ok", attr=-1), ValueError),
    (lambda m: m.enroll(b"ok", param1=300), ValueError),
    (lambda m: m.enroll(b"ok", param2=-5), ValueError),
    (lambda m: m.enroll(42), TypeError),  # type: ignore[arg-type]
    (lambda m: m.user(65536), ValueError),
    (lambda m: m.user(-1), ValueError),
    (lambda m: m.user("7"), TypeError),  # type: ignore[arg-type]
    (lambda m: m.user(True), TypeError),
    (lambda m: m.delete(70000), ValueError),
    (lambda m: m.delete(1.0), TypeError),  # type: ignore[arg-type]
]


def test_any_command_by_its_name_and_fields(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--version-text", "sim v2")
    alice = b"alice" + bytes(27)
    with enrolink.Module(sim.device) as m:
        assert [
            m.command("status"),
            m.command("version"),
            m.command("enroll", attr=3, user_data="alice", param1=1),
            m.command("user_ids"),
            m.command("user", user_id=1, timeout=1),
            m.command("verify"),
            m.command("delete", user_id=1),
            m.command("user_ids"),
            m.command("reset"),
            m.command("delete_all"),
        ] == [
            {"state": 0},
            {"version": b"sim v2" + bytes(26)},
            {"user_id": 1},
            {"ids": [1]},
            {"user_id": 1, "user_data": alice, "attr": 3},
            {"user_id": 1, "user_data": alice, "attr": 3},
            {},
            {"ids": []},
            {},
            {},
        ]
        with pytest.raises(enrolink.ModuleRefused, match="^the module refused the query for user 9: error code 0x05$") as refused:
            m.command("user", user_id=9)
        assert refused.value.code == 5


def test_any_command_on_the_wire(scripted: Callable[..., ScriptedModule]) -> None:
    peer = scripted(frame(0, bytes([0x1D, 0, 0x01, 0x2C])), frame(0, bytes([0x20, 0])))
    with enrolink.Module(peer.device) as m:
        assert m.command("enroll", attr=7, user_data=b"z" * 32, param1=8, param2=9) == {"user_id": 0x012C}
        assert m.command("delete", user_id=0xABCD) == {}
    assert peer.requests == [frame(0x1D, bytes([7]) + b"z" * 32 + bytes([8, 9])), frame(0x20, bytes([0xAB, 0xCD]))]


BAD_COMMANDS: list[tuple[Callable[[enrolink.Module], object], type[Exception], str]] = [
    (lambda m: m.command("user_count"), LookupError, "protocol.json has no command 'user_count'"),
    (lambda m: m.command("user", id=7), TypeError, "user takes no id (its fields: user_id)"),
    (lambda m: m.command("status", user_id=7), TypeError, "status takes no user_id (its fields: none)"),
    (lambda m: m.command("user", user_id=65536), ValueError, "user_id must be from 0 to 65535, not 65536"),
    (lambda m: m.command("enroll", attr=256), ValueError, "attr must be from 0 to 255, not 256"),
    (lambda m: m.command("enroll", user_data="x" * 33), ValueError, "user_data is 33 bytes; at most 32 fit"),
    (lambda m: m.command("enroll", user_data=7), TypeError, "user_data must be bytes or str, not int"),
    (lambda m: m.command("delete", user_id=True), TypeError, "user_id must be an int, not bool"),
]


def test_bad_commands_send_nothing(sim: Simulator) -> None:
    with enrolink.Module(sim.device) as m:
        for call, error, words in BAD_COMMANDS:
            with pytest.raises(error) as raised:
                call(m)
            assert str(raised.value) == words
    assert sim.requests() == []


def test_bad_arguments_send_nothing(sim: Simulator) -> None:
    with enrolink.Module(sim.device) as m:
        for call, error in BAD_ARGUMENTS:
            with pytest.raises(error):
                call(m)
    assert sim.requests() == []


def test_bad_log_levels_and_paths() -> None:
    for level in (-1, 2**32):
        with pytest.raises(ValueError):
            enrolink.set_log_level(level)
    with pytest.raises(ValueError):
        enrolink.Module("/dev/tty\0S0")
    with pytest.raises(TypeError):
        enrolink.Module(b"/dev/ttyS0")  # type: ignore[arg-type]


def test_a_closed_module_refuses_calls(sim: Simulator) -> None:
    m = enrolink.Module(sim.device)
    m.close()
    m.close()
    with pytest.raises(enrolink.Error, match="is closed"):
        m.status()
    assert sim.requests() == []
    assert repr(m) == f"<enrolink.Module {sim.device!r} closed>"


def test_modules_on_two_ports_work_side_by_side(simulator: Callable[..., Simulator]) -> None:
    first_sim, second_sim = simulator(), simulator()
    first = enrolink.Module(first_sim.device)
    second = enrolink.Module(second_sim.device)
    first.status()
    second.status()
    with pytest.raises(enrolink.PortError):
        enrolink.Module("/nonexistent/port")  # a failed open leaves the others as they were
    second.status()
    assert first.version_text() == "enrolink-sim 1.0"
    assert len(first_sim.requests()) == 2
    assert len(second_sim.requests()) == 2


def test_user_name_and_version_text_edges(simulator: Callable[..., Simulator]) -> None:
    assert enrolink.User(id=1, data=b"ab\0cd" + bytes(27), attr=0).name == "ab"
    assert enrolink.User(id=1, data=b"\xc3" + bytes(31), attr=0).name == "\ufffd"
    with pytest.raises(AttributeError):
        enrolink.User(id=1, data=b"", attr=0).id = 2  # type: ignore[misc]
    sim = simulator("--version-text", "v" * 32)  # all 32 bytes are text: no NUL ends it
    with enrolink.Module(sim.device) as m:
        assert m.version() == b"v" * 32
        assert m.version_text() == "v" * 32


def test_lowlevel_is_the_c_interface() -> None:
    assert ctypes.sizeof(lowlevel.module_enroll_data) == 35
    assert ctypes.sizeof(lowlevel.module_user_info) == 35
    assert lowlevel.module_user_info.user_attr.offset == 34
    assert lowlevel.module_enroll_data.enroll_param2.offset == 34
    functions = [name for name in lowlevel.__all__ if name.startswith(("module_", "uart_", "log_", "set_"))]
    functions.remove("module_enroll_data")
    functions.remove("module_user_info")
    assert len(functions) == 17
    assert lowlevel.module_getStatus.argtypes == () and lowlevel.module_getStatus.restype is ctypes.c_int
    assert lowlevel.module_checksum.restype is ctypes.c_uint8
    assert lowlevel.module_enrollSingle.argtypes == (lowlevel.module_enroll_data,)
    assert lowlevel.module_deleteUser.argtypes == (ctypes.c_uint16,)
    assert lowlevel.uart_init.argtypes == (ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_char, ctypes.c_int)
    assert lowlevel.uart_clear.restype is None
    data = (ctypes.c_uint8 * 6)(0, 0, 3, 0x11, 0, 0)
    assert lowlevel.module_checksum(data, 6) == 0x12
