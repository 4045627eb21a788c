"""The modules enrolinkd serves, over D-Bus (pure Python, with jeepney).

    from enrolink import bus
    with bus.Module("door1") as door:        # the system bus
        user = door.verify()
    for name, device, online in bus.modules():
        ...

``bus.Module`` has the methods of ``enrolink.Module`` and raises the same
exceptions with the same ``kind``, ``stage``, ``code``, ``state`` and
``sent``: the service's errors carry them as values (enrolinkd(8)). Besides
those, ``enrolink.Refused`` (kind ``refused``, a ``PermissionError`` too) when
the caller's role, or the bus's policy, does not allow the call, its message
naming the group to join; ``Busy`` (an ``enrolink.Error`` of kind ``unknown``) when the module's queue
is full, and an ``enrolink.Error`` of kind ``interrupted`` when the module's
session ended during the call. ``log`` is empty: the library's lines stay in
the service.

Everything this client knows of the service comes from protocol.json: the
names (its ``bus`` entry), and each method's name, arguments and results
(each command's ``bus`` entry). ``bus`` is ``"system"`` (the default),
``"session"`` or a D-Bus address.
"""

from __future__ import annotations

import functools
from collections.abc import Mapping
from types import TracebackType
from typing import Any, Callable, NamedTuple, TypeVar

try:
    from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call  # type: ignore[import]
    from jeepney.io.blocking import open_dbus_connection  # type: ignore[import]
except ImportError as missing:
    # python3-enrolink recommends jeepney rather than depending on it: the
    # rest of the package runs without it.
    raise ImportError(
        "enrolink.bus needs jeepney, which python3-enrolink recommends: "
        "apt install python3-jeepney (or pip install jeepney)",
        name=missing.name,
    ) from missing

from . import _protocol
from ._errors import Cancelled, Error, PortError, Refused, class_of
from ._module import _byte, _number, _user_data, _user_id
from ._user import User

_BUS: dict[str, Any] = _protocol.facts()["bus"]
BUS_NAME: str = _BUS["name"]
ROOT_PATH: str = _BUS["root_path"]
MODULES_PATH: str = _BUS["modules_path"]
INTERFACE: str = _BUS["interface"]
ERROR_PREFIX: str = _BUS["error_prefix"]
BUSY_ERROR: str = _BUS["busy_error"]
ACCESS_DENIED_ERROR: str = _BUS["access_denied_error"]
# A call waits its command's three budgets, and this much longer: the
# service's own wait past them.
MARGIN_S: float = _BUS["call_margin_ms"] / 1000

T = TypeVar("T")


class Busy(Error):
    """The module's queue was full: nothing was queued or sent."""


def _camel(kind: str) -> str:
    return "".join(part.capitalize() for part in kind.split("-"))


# The values a failure's dictionary holds, and the D-Bus type of each.
_FIELD_TYPES = {"kind": "s", "stage": "i", "sent": "b", "code": "u", "state": "u"}


def _fields(kind: str, fields: object) -> dict[str, Any] | None:
    """The values of a failure's dictionary (as jeepney reads a{sv}: each a
    (signature, value) pair) when it is one of ``kind``: its kind, a stage,
    sent, and code and state exactly where the kind has them. None when it
    is not. Keys of a later version are passed over."""
    if not isinstance(fields, Mapping):
        return None
    members = set(_protocol.kind(kind)["members"])
    wanted = {"kind", "stage", "sent"} | ({"code", "state"} & members)
    values: dict[str, Any] = {}
    for key, signature in _FIELD_TYPES.items():
        if key not in fields:
            if key in wanted:
                return None
            continue
        entry = fields[key]
        if key not in wanted or not (isinstance(entry, tuple) and len(entry) == 2 and entry[0] == signature):
            return None
        values[key] = entry[1]
    return values if values["kind"] == kind else None


def error_from(name: str, words: str, fields: Mapping[str, Any] | None = None) -> Exception:
    """The exception for an error of the service: its name, its words (the
    first argument) and its dictionary (the second; see ``_fields``). An
    error that is not one of the service's, or whose dictionary is missing
    or does not agree with its name, is an ``enrolink.Error`` with both in
    its message; a refusal in words alone (the bus daemon's AccessDenied,
    the service's Refused for a property) is ``Refused`` by its name."""
    kinds = {ERROR_PREFIX + _camel(row["name"]): str(row["name"]) for row in _protocol.kinds()}
    kind = "unknown" if name == BUSY_ERROR else kinds.get(name)
    values = _fields(kind, fields) if kind is not None else None
    if values is None and (name == ACCESS_DENIED_ERROR or kind == "refused"):
        return Refused(words)
    if kind is None or values is None:
        return Error(f"{name}: {words}")
    stage, sent = int(values["stage"]), bool(values["sent"])
    if name == BUSY_ERROR:
        return Busy(words, stage=stage, sent=sent)
    if kind == "usage":
        return ValueError(words)
    if kind == "interrupted":
        error = Error(words, stage=stage, sent=sent)
        error.kind = kind
        return error
    try:
        cls = class_of(kind)
    except LookupError:  # a kind of the tool's own (file): never the service's
        return Error(f"{name}: {words}")
    if issubclass(cls, (PortError, Cancelled, Refused)):
        return cls(words, stage=stage, sent=sent)
    code, state = values.get("code"), values.get("state")
    return cls(words, stage=stage, sent=sent, code=None if code is None else int(code),
               state=None if state is None else int(state))


def error_of(message: Any) -> Exception:
    """The exception a message of the service carries: an error reply (its
    name, words and dictionary), or a ``WentOffline`` signal (the error's
    name, its words and dictionary as its three arguments)."""
    header = message.header
    body = tuple(message.body)
    if header.message_type == MessageType.signal:
        if header.fields.get(HeaderFields.member) != "WentOffline" or len(body) != 3:
            raise ValueError(f"not a WentOffline signal: {header.fields.get(HeaderFields.member)} {body!r}")
        return error_from(str(body[0]), str(body[1]), body[2])
    if header.message_type != MessageType.error:
        raise ValueError(f"not an error: {header.message_type}")
    name = str(header.fields.get(HeaderFields.error_name, ""))
    words = body[0] if body and isinstance(body[0], str) else ""
    return error_from(name, words, body[1] if len(body) > 1 else None)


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


def _reply_body(reply: Any) -> tuple[Any, ...]:
    """The reply's arguments; the exception of an error reply raised."""
    if reply.header.message_type == MessageType.error:
        raise error_of(reply)
    return tuple(reply.body)


def _text(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"name must be str, not {type(value).__name__}")
    return value


# The arguments' vocabulary (protocol.json's bus "about"): what each name
# carries, its D-Bus type, and the conversion of a Python value to it (in)
# or from it (out).
_IN: dict[str, tuple[str, Callable[[Any], Any]]] = {
    "name": ("s", _text),
    "data": ("ay", _user_data),
    "attr": ("y", lambda value: _byte(value, "attr")),
    "param1": ("y", lambda value: _byte(value, "param1")),
    "param2": ("y", lambda value: _byte(value, "param2")),
    "id": ("q", _user_id),
}
_OUT: dict[tuple[str, ...], tuple[tuple[str, ...], Callable[[dict[str, Any]], object]]] = {
    (): ((), lambda values: None),
    ("id",): (("q",), lambda values: int(values["id"])),
    ("id", "data", "attr"): (
        ("q", "ay", "y"),
        lambda values: User(id=int(values["id"]), data=bytes(values["data"]), attr=int(values["attr"])),
    ),
    ("ids",): (("aq",), lambda values: [int(uid) for uid in values["ids"]]),
    ("version",): (("ay",), lambda values: bytes(values["version"])),
    ("text",): (("s",), lambda values: str(values["text"])),
}


# The field of a command's row each argument of the vocabulary carries, where
# its name is not the field's key.
_FIELD_OF = {"id": "user_id", "data": "user_data", "name": "user_data"}


class Method(NamedTuple):
    """A method of the service, as a command's row has it."""

    python: str  # the bus.Module method that calls it
    name: str  # its name on the bus
    command: str  # its command's name (the row's, for the budget)
    budget_ms: int
    signature: str  # of its arguments
    arguments: tuple[str, ...]  # their names, in order
    result: Callable[[dict[str, Any]], object]  # its result from its out arguments by name
    out: tuple[str, ...]  # the names of its out arguments
    out_signature: str
    converters: tuple[Callable[[Any], Any], ...] = ()  # each argument's, in order


def _split(argument: str) -> tuple[str, str]:
    signature, _, name = argument.partition(" ")
    return signature, name


def _number_fields(fields: list[dict[str, Any]]) -> dict[str, str]:
    """The number fields of a layout by key, with the D-Bus type the service
    gives an argument of that name ("y" for one byte, "q" for two): an
    argument beyond the vocabulary carries the field its name is the key of."""
    sizes = {"number": "y", "code": "y", "code16": "q", "user_id": "q"}
    return {field["key"]: sizes[field["type"]] for field in fields if field["type"] in sizes}


def _field_in(name: str, signature: str) -> Callable[[Any], Any]:
    return lambda value: _byte(value, name) if signature == "y" else _number(value, name, 0xFFFF)


@functools.lru_cache(maxsize=None)
def method(python: str) -> Method:
    """The method whose ``python`` name is ``python``, from its command's row.
    LookupError when no row or more than one has it, or when its arguments
    are not of the vocabulary."""
    found = [(row, entry) for row in _protocol.commands() for entry in row["bus"]["methods"]
             if entry.get("python") == python]
    if len(found) != 1:
        raise LookupError(f"protocol.json has {len(found)} bus methods for enrolink.bus.Module.{python}, not one")
    row, entry = found[0]
    ins = [_split(argument) for argument in entry["in"]]
    outs = [_split(argument) for argument in entry["out"]]
    own_in, own_out = _number_fields(row["request"]), _number_fields(row["reply"])
    converters = []
    for signature, name in ins:
        if _IN.get(name, ("",))[0] == signature:
            converters.append(_IN[name][1])
        elif own_in.get(name) == signature:
            converters.append(_field_in(name, signature))
        else:
            raise LookupError(f"protocol.json: {entry['name']} takes '{signature} {name}', which enrolink.bus cannot give")
    out_names = tuple(name for _, name in outs)
    out_signatures = tuple(signature for signature, _ in outs)
    shape = _OUT.get(out_names)
    if shape is None and outs and all(own_out.get(name) == signature for signature, name in outs):
        # Number fields of the command's own: a dict of them by key.
        shape = (out_signatures, lambda values: {name: int(values[name]) for name in out_names})
    if shape is None or shape[0] != out_signatures:
        raise LookupError(f"protocol.json: {entry['name']} answers {entry['out']}, which enrolink.bus cannot read")
    return Method(python, entry["name"], row["name"], int(row["budget_ms"]),
                  "".join(signature for signature, _ in ins), tuple(name for _, name in ins), shape[1], out_names,
                  "".join(shape[0]), tuple(converters))


def methods() -> list[Method]:
    """Every method of the rows that has a ``python`` name, in their order."""
    return [method(entry["python"]) for row in _protocol.commands() for entry in row["bus"]["methods"]
            if "python" in entry]


def _typed(cls: type[T], value: object) -> T:
    if not isinstance(value, cls):
        raise TypeError(f"the method's row gave {type(value).__name__}, not {cls.__name__}")
    return value


class Module:
    """The module called ``name`` in the service's configuration."""

    def __init__(self, name: str, bus: str = "system") -> None:
        self.name = name
        self._address = DBusAddress(_path_of(name), bus_name=BUS_NAME, interface=INTERFACE)
        self._connection: Any = _connect(bus)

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

    def _call(self, python: str, **args: Any) -> object:
        """Calls the method ``python`` names (see ``method``) with ``args``
        by their names in its row (each converted as its name says); its
        result made from its out arguments."""
        called = method(python)
        return called.result(self._send(called, args))

    def _send(self, called: Method, args: dict[str, Any]) -> dict[str, Any]:
        """The method's call with ``args``: its out arguments by name."""
        if set(args) != set(called.arguments):
            raise TypeError(f"{called.name} takes {list(called.arguments)}, not {list(args)}")
        values = tuple(convert(args[name]) for convert, name in zip(called.converters, called.arguments))
        message = new_method_call(self._address, called.name, called.signature or None, values)
        timeout = 3 * called.budget_ms / 1000 + MARGIN_S
        reply = self._connection.send_and_get_reply(message, timeout=timeout)
        body = _reply_body(reply)
        signature = reply.header.fields.get(HeaderFields.signature, "")
        if signature != called.out_signature:
            raise Error(f"{called.name} answered ({signature}), not ({called.out_signature})")
        return dict(zip(called.out, body))

    def _property(self, name: str) -> Any:
        properties = DBusAddress(
            self._address.object_path, bus_name=BUS_NAME, interface="org.freedesktop.DBus.Properties"
        )
        reply = self._connection.send_and_get_reply(
            new_method_call(properties, "Get", "ss", (INTERFACE, name)), timeout=5
        )
        return _reply_body(reply)[0][1]

    @property
    def device(self) -> str:
        return str(self._property("Device"))

    @property
    def online(self) -> bool:
        return bool(self._property("Online"))

    def command(self, name: str, **fields: Any) -> dict[str, Any]:
        """Any command of protocol.json by its name, as
        ``enrolink.Module.command``: its request's fields by their keys, its
        reply's as a dict, through the method its bus entry names for it
        (whose arguments carry the fields their names say)."""
        called = method(name)
        row = _protocol.command(name)
        unknown = sorted(set(fields) - {field["key"] for field in row["request"]})
        if unknown:
            raise TypeError(f"{name} takes no {', '.join(unknown)}")
        args = {argument: fields.get(_FIELD_OF.get(argument, argument), b"" if argument in _FIELD_OF else 0)
                for argument in called.arguments}
        values = self._send(called, args)
        return {_FIELD_OF.get(argument, argument): value if argument != "data" else bytes(value)
                for argument, value in values.items()} if values else {}

    # The methods of enrolink.Module, each its row's (protocol.json).
    def status(self) -> None:
        self._call("status")

    def reset(self) -> None:
        self._call("reset")

    def version(self) -> bytes:
        return _typed(bytes, self._call("version"))

    def version_text(self) -> str:
        return _typed(str, self._call("version_text"))

    def enroll(self, user_data: bytes | str, attr: int = 0, param1: int = 0, param2: int = 0) -> int:
        return _typed(int, self._call("enroll", data=user_data, attr=attr, param1=param1, param2=param2))

    def verify(self) -> User:
        return _typed(User, self._call("verify"))

    def user_ids(self) -> list[int]:
        return _typed(list, self._call("user_ids"))

    def user(self, user_id: int) -> User:
        return _typed(User, self._call("user", id=user_id))

    def delete(self, user_id: int) -> None:
        self._call("delete", id=user_id)

    def delete_all(self) -> None:
        self._call("delete_all")


def modules(bus: str = "system") -> list[tuple[str, str, bool]]:
    """Every module the service serves: its name, device and whether it is
    online, in the order of their object paths."""
    connection = _connect(bus)
    try:
        manager = DBusAddress(ROOT_PATH, bus_name=BUS_NAME, interface="org.freedesktop.DBus.ObjectManager")
        reply = connection.send_and_get_reply(new_method_call(manager, "GetManagedObjects"), timeout=5)
        objects = _reply_body(reply)[0]
    finally:
        connection.close()
    found = []
    for path in sorted(objects):
        properties = objects[path].get(INTERFACE)
        if properties is not None:
            found.append((str(properties["Name"][1]), str(properties["Device"][1]), bool(properties["Online"][1])))
    return found
