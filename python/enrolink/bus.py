"""The modules enrolinkd serves, over D-Bus (pure Python, with jeepney).

    from enrolink import bus
    with bus.Module("door1") as door:        # the system bus
        user = door.verify()
    for name, device, online in bus.modules():
        ...

``bus.Module`` has the methods of ``enrolink.Module`` and raises the same
exceptions with the same ``kind``, ``stage``, ``code`` and ``state``: the
service's error names and messages carry them (enrolinkd(8)). Besides
those, ``PermissionError`` when the caller's role does not allow the call,
``Busy`` (an ``enrolink.Error`` of kind ``unknown``) when the module's queue
is full, and an ``enrolink.Error`` of kind ``interrupted`` when the worker
serving the module ended during the call. ``log`` is empty: the library's
lines stay in the service.

``bus`` is ``"system"`` (the default), ``"session"`` or a D-Bus address.
"""

from __future__ import annotations

import re
from types import TracebackType
from typing import Any

from jeepney import DBusAddress, new_method_call  # type: ignore[import]
from jeepney.io.blocking import open_dbus_connection  # type: ignore[import]
from jeepney.wrappers import DBusErrorResponse, unwrap_msg  # type: ignore[import]

from . import _protocol
from ._errors import Error, PortError, class_of
from ._module import _byte, _user_data, _user_id
from ._user import User

BUS_NAME = "org.enrolink1"
ROOT_PATH = "/org/enrolink1"
MODULES_PATH = "/org/enrolink1/modules"
INTERFACE = "org.enrolink1.Module"
ERROR_PREFIX = "org.enrolink1.Error."
# A call waits its command's three budgets, and longer than the service
# waits for a worker past them (2 s) before it calls the worker hung.
MARGIN_S = 5.0

_MESSAGE = re.compile(r"kind=(\S+) stage=(\d+)(?: code=(\d+))?(?: state=(\d+))?: (.*)", re.S)


class Busy(Error):
    """The module's queue was full: nothing was queued or sent."""


def _camel(kind: str) -> str:
    return "".join(part.capitalize() for part in kind.split("-"))


def error_from(name: str, message: str) -> Exception:
    """The exception for an error of the service: its name and message."""
    if name == "org.freedesktop.DBus.Error.AccessDenied":
        return PermissionError(message)
    if name == ERROR_PREFIX + "Busy":
        return Busy(message)
    kinds = {ERROR_PREFIX + _camel(row["name"]): str(row["name"]) for row in _protocol.kinds()}
    found = _MESSAGE.fullmatch(message)
    if name not in kinds or found is None:
        return Error(f"{name}: {message}")
    kind, stage, code, state, words = found.groups()
    if kinds[name] != kind:
        return Error(f"{name}: {message}")
    if kind == "usage":
        return ValueError(words)
    if kind == "interrupted":
        error = Error(words, stage=int(stage))
        error.kind = kind
        return error
    cls = class_of(kind)
    if cls is PortError:
        return PortError(words, stage=int(stage))
    return cls(
        words,
        stage=int(stage),
        code=int(code) if code is not None else None,
        state=int(state) if state is not None else None,
    )


def _path_of(name: str) -> str:
    # sd-bus's escaping of a path element: letters and digits as they are,
    # every other byte as _XX.
    escaped = "".join(
        c if c.isascii() and c.isalnum() else "".join(f"_{b:02x}" for b in c.encode())
        for c in name
    )
    return f"{MODULES_PATH}/{escaped}"


def _connect(bus: str) -> Any:
    return open_dbus_connection(bus={"system": "SYSTEM", "session": "SESSION"}.get(bus, bus))


class Module:
    """The module called ``name`` in the service's configuration."""

    def __init__(self, name: str, bus: str = "system") -> None:
        self.name = name
        self._address = DBusAddress(_path_of(name), bus_name=BUS_NAME, interface=INTERFACE)
        self._connection: Any = _connect(bus)
        self._budgets = {row["name"]: row["budget_ms"] for row in _protocol.commands()}

    def close(self) -> None:
        self._connection.close()

    def __enter__(self) -> Module:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def _call(self, command: str, method: str, signature: str = "", *body: Any) -> Any:
        message = new_method_call(self._address, method, signature or None, body)
        timeout = 3 * self._budgets[command] / 1000 + MARGIN_S
        reply = self._connection.send_and_get_reply(message, timeout=timeout)
        try:
            return unwrap_msg(reply)
        except DBusErrorResponse as failure:
            text = failure.data[0] if failure.data else ""
            raise error_from(failure.name, text) from None

    def _property(self, name: str) -> Any:
        properties = DBusAddress(
            self._address.object_path, bus_name=BUS_NAME, interface="org.freedesktop.DBus.Properties"
        )
        reply = self._connection.send_and_get_reply(
            new_method_call(properties, "Get", "ss", (INTERFACE, name)), timeout=5
        )
        try:
            return unwrap_msg(reply)[0][1]
        except DBusErrorResponse as failure:
            raise error_from(failure.name, failure.data[0] if failure.data else "") from None

    @property
    def device(self) -> str:
        return str(self._property("Device"))

    @property
    def online(self) -> bool:
        return bool(self._property("Online"))

    def status(self) -> None:
        self._call("status", "Status")

    def reset(self) -> None:
        self._call("reset", "Reset")

    def version(self) -> bytes:
        return bytes(self._call("version", "Version")[0])

    def version_text(self) -> str:
        return str(self._call("version", "VersionText")[0])

    def enroll(self, user_data: bytes | str, attr: int = 0, param1: int = 0, param2: int = 0) -> int:
        args = (_user_data(user_data), _byte(attr, "attr"), _byte(param1, "param1"), _byte(param2, "param2"))
        return int(self._call("enroll", "EnrollData", "ayyyy", *args)[0])

    def verify(self) -> User:
        uid, data, attr = self._call("verify", "Verify")
        return User(id=int(uid), data=bytes(data), attr=int(attr))

    def user_ids(self) -> list[int]:
        return [int(uid) for uid in self._call("user_ids", "UserIds")[0]]

    def user(self, user_id: int) -> User:
        uid, data, attr = self._call("user", "User", "q", _user_id(user_id))
        return User(id=int(uid), data=bytes(data), attr=int(attr))

    def delete(self, user_id: int) -> None:
        self._call("delete", "DeleteUser", "q", _user_id(user_id))

    def delete_all(self) -> None:
        self._call("delete_all", "DeleteAllUsers")


def modules(bus: str = "system") -> list[tuple[str, str, bool]]:
    """Every module the service serves: its name, device and whether it is
    online, in the order of their object paths."""
    connection = _connect(bus)
    try:
        manager = DBusAddress(ROOT_PATH, bus_name=BUS_NAME, interface="org.freedesktop.DBus.ObjectManager")
        reply = connection.send_and_get_reply(new_method_call(manager, "GetManagedObjects"), timeout=5)
        try:
            objects = unwrap_msg(reply)[0]
        except DBusErrorResponse as failure:
            raise error_from(failure.name, failure.data[0] if failure.data else "") from None
    finally:
        connection.close()
    found = []
    for path in sorted(objects):
        properties = objects[path].get(INTERFACE)
        if properties is not None:
            found.append((str(properties["Name"][1]), str(properties["Device"][1]), bool(properties["Online"][1])))
    return found
