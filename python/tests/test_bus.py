"""enrolink.bus without a bus: the service's errors read back as the
exceptions a direct call raises, and the objects' paths as sd-bus makes them
(the service itself is tested in tests/e2e/test_service.py)."""

from __future__ import annotations

import pytest

import enrolink
from enrolink import bus


@pytest.mark.parametrize(
    "name, message, cls, fields",
    [
        ("org.enrolink1.Error.Port", "kind=port stage=0: '/dev/x' hung up", enrolink.PortError,
         ("port", 0, None, None)),
        ("org.enrolink1.Error.NoAnswer", "kind=no-answer stage=1: no answer from the module",
         enrolink.NoAnswer, ("no-answer", 1, None, None)),
        ("org.enrolink1.Error.BadFrame", "kind=bad-frame stage=3: cut", enrolink.BadFrame,
         ("bad-frame", 3, None, None)),
        ("org.enrolink1.Error.WrongAnswer", "kind=wrong-answer stage=0: no reply",
         enrolink.WrongAnswer, ("wrong-answer", 0, None, None)),
        ("org.enrolink1.Error.ModuleError", "kind=module-error stage=0 code=255: refused",
         enrolink.ModuleRefused, ("module-error", 0, 255, None)),
        ("org.enrolink1.Error.NotReady", "kind=not-ready stage=0 state=3: busy",
         enrolink.NotReady, ("not-ready", 0, None, 3)),
        ("org.enrolink1.Error.Unknown", "kind=unknown stage=0: odd", enrolink.Error,
         ("unknown", 0, None, None)),
        ("org.enrolink1.Error.Interrupted", "kind=interrupted stage=0: the worker ended",
         enrolink.Error, ("interrupted", 0, None, None)),
    ],
)
def test_kinds_read_back(name: str, message: str, cls: type, fields: tuple[object, ...]) -> None:
    error = bus.error_from(name, message)
    assert type(error) is cls
    assert isinstance(error, enrolink.Error)
    assert (error.kind, error.stage, error.code, error.state) == fields
    assert str(error) == message.split(": ", 1)[1]
    assert error.log == ()


def test_the_services_own_errors() -> None:
    assert type(bus.error_from("org.enrolink1.Error.Usage", "kind=usage stage=0: too long")) is ValueError
    denied = bus.error_from("org.freedesktop.DBus.Error.AccessDenied", "uid 7 may not ...")
    assert type(denied) is PermissionError and str(denied) == "uid 7 may not ..."
    busy = bus.error_from("org.enrolink1.Error.Busy", "door1 has 16 calls waiting")
    assert isinstance(busy, bus.Busy) and busy.kind == "unknown"
    other = bus.error_from("org.freedesktop.DBus.Error.ServiceUnknown", "no such name")
    assert type(other) is enrolink.Error and str(other) == "org.freedesktop.DBus.Error.ServiceUnknown: no such name"
    # A kind's name with another kind's message is not taken at its word.
    assert type(bus.error_from("org.enrolink1.Error.Port", "kind=no-answer stage=1: x")) is enrolink.Error


@pytest.mark.parametrize("name, path", [
    ("door1", "/org/enrolink1/modules/door1"),
    ("lobby-2", "/org/enrolink1/modules/lobby_2d2"),
    ("a_b", "/org/enrolink1/modules/a_5fb"),
])
def test_paths_as_sd_bus_escapes_them(name: str, path: str) -> None:
    assert bus._path_of(name) == path
