"""enrolink.bus without a bus: the service's errors (a name, words and a
dictionary of values) read back as the exceptions a direct call raises, from
the values and from the messages as they come off the wire; the client's
methods made from the commands' rows of protocol.json, each one's arguments
and results; and the objects' paths as sd-bus makes them (the service
itself is tested in tests/e2e/test_service.py)."""

from __future__ import annotations

import copy
import inspect
import os
import subprocess
import sys
from collections.abc import Iterator
from typing import Any

import pytest
from jeepney import DBusAddress, new_error, new_method_call, new_method_return, new_signal  # type: ignore[import]
from jeepney.low_level import Message, Parser  # type: ignore[import]

import enrolink
from enrolink import _protocol, bus
from enrolink.testing import emulated


def wire(message: Message) -> Message:
    """``message`` written out and read back, as a connection reads it."""
    parser = Parser()
    parser.add_data(message.serialise(serial=7))
    read = parser.get_next_message()
    assert read is not None
    return read


def a_call(member: str = "Status") -> Message:
    call = new_method_call(DBusAddress("/org/enrolink1/modules/door1", bus_name=bus.BUS_NAME,
                                       interface=bus.INTERFACE), member)
    call.header.serial = 3
    return call


def error_reply(name: str, signature: str, body: tuple[Any, ...]) -> Message:
    return wire(new_error(a_call(), name, signature, body))


def values(kind: str, stage: int = 0, sent: bool = True, **more: int) -> dict[str, tuple[str, Any]]:
    """A failure's dictionary as the service writes it."""
    found: dict[str, tuple[str, Any]] = {"kind": ("s", kind), "stage": ("i", stage), "sent": ("b", sent)}
    found.update((key, ("u", value)) for key, value in more.items())
    return found


def fields_of(error: BaseException) -> tuple[object, ...]:
    return tuple(getattr(error, name) for name in ("kind", "stage", "code", "state", "sent"))


KINDS = [
    # (error name, words, dictionary, class, (kind, stage, code, state, sent))
    ("org.enrolink1.Error.Port", "'/dev/x' hung up", values("port", sent=False), enrolink.PortError,
     ("port", 0, None, None, False)),
    ("org.enrolink1.Error.NoAnswer", "no answer from the module", values("no-answer", 1), enrolink.NoAnswer,
     ("no-answer", 1, None, None, True)),
    ("org.enrolink1.Error.BadFrame", "cut", values("bad-frame", 3), enrolink.BadFrame,
     ("bad-frame", 3, None, None, True)),
    ("org.enrolink1.Error.WrongAnswer", "no reply", values("wrong-answer"), enrolink.WrongAnswer,
     ("wrong-answer", 0, None, None, True)),
    ("org.enrolink1.Error.ModuleError", "refused", values("module-error", code=255), enrolink.ModuleRefused,
     ("module-error", 0, 255, None, True)),
    ("org.enrolink1.Error.NotReady", "busy", values("not-ready", state=3), enrolink.NotReady,
     ("not-ready", 0, None, 3, True)),
    ("org.enrolink1.Error.Unknown", "odd", values("unknown", sent=False), enrolink.Error,
     ("unknown", 0, None, None, False)),
    ("org.enrolink1.Error.Interrupted", "the session ended", values("interrupted"), enrolink.Error,
     ("interrupted", 0, None, None, True)),
    ("org.enrolink1.Error.Cancelled", "cancelled", values("cancelled", 2), enrolink.Cancelled,
     ("cancelled", 2, None, None, True)),
    ("org.enrolink1.Error.Refused", "uid 7 may not delete all users on door1 (the manage role: join enrolink-admin)",
     values("refused", sent=False), enrolink.Refused, ("refused", 0, None, None, False)),
    # a key of a later version is passed over
    ("org.enrolink1.Error.NoAnswer", "late", dict(values("no-answer", 2), waited=("u", 12000)),
     enrolink.NoAnswer, ("no-answer", 2, None, None, True)),
]


@pytest.mark.parametrize("name, words, fields, cls, expected", KINDS)
def test_kinds_read_back(name: str, words: str, fields: dict[str, Any], cls: type,
                         expected: tuple[object, ...]) -> None:
    for error in (bus.error_from(name, words, fields), bus.error_of(error_reply(name, "sa{sv}", (words, fields)))):
        assert type(error) is cls
        assert isinstance(error, enrolink.Error)
        assert fields_of(error) == expected
        assert str(error) == words
        assert error.log == ()


def test_went_offline_carries_the_same_error() -> None:
    signal = wire(new_signal(DBusAddress("/org/enrolink1/modules/door1", interface=bus.INTERFACE),
                             "WentOffline", "ssa{sv}",
                             ("org.enrolink1.Error.Port", "'/dev/x' hung up", values("port", sent=False))))
    error = bus.error_of(signal)
    assert type(error) is enrolink.PortError
    assert (str(error), fields_of(error)) == ("'/dev/x' hung up", ("port", 0, None, None, False))
    with pytest.raises(ValueError, match="not a WentOffline signal: UsersChanged"):
        bus.error_of(wire(new_signal(DBusAddress("/org/enrolink1/modules/door1", interface=bus.INTERFACE),
                                     "UsersChanged")))


def test_the_services_own_errors() -> None:
    usage = bus.error_from("org.enrolink1.Error.Usage", "too long", values("usage", sent=False))
    assert type(usage) is ValueError and str(usage) == "too long"
    # The bus daemon's own refusal has words only, and so has the service's
    # refusal of a property (sd-bus makes the reply): both are refusals by
    # their names, a PermissionError as well.
    for denied in (bus.error_of(error_reply("org.freedesktop.DBus.Error.AccessDenied", "s", ("uid 7 may not ...",))),
                   bus.error_from("org.freedesktop.DBus.Error.AccessDenied", "uid 7 may not ...",
                                  values("unknown", sent=False)),
                   bus.error_of(error_reply("org.enrolink1.Error.Refused", "s", ("uid 7 may not ...",)))):
        assert type(denied) is enrolink.Refused and str(denied) == "uid 7 may not ..."
        assert isinstance(denied, PermissionError)
        assert fields_of(denied) == ("refused", 0, None, None, False)
    busy = bus.error_of(error_reply("org.enrolink1.Error.Busy", "sa{sv}",
                                    ("door1 has 16 calls waiting", values("unknown", sent=False))))
    assert type(busy) is bus.Busy and str(busy) == "door1 has 16 calls waiting"
    assert fields_of(busy) == ("unknown", 0, None, None, False)
    other = bus.error_of(error_reply("org.freedesktop.DBus.Error.ServiceUnknown", "s", ("no such name",)))
    assert type(other) is enrolink.Error and str(other) == "org.freedesktop.DBus.Error.ServiceUnknown: no such name"
    # A kind's name with another kind's dictionary is not taken at its word.
    port = bus.error_from("org.enrolink1.Error.Port", "x", values("no-answer", 1))
    assert type(port) is enrolink.Error and str(port) == "org.enrolink1.Error.Port: x"


MISMATCHED = [
    # (name, body's signature, body): none is one of the service's errors as it writes them
    ("org.enrolink1.Error.Port", "s", ("kind=port stage=0: '/dev/x' hung up",)),  # no dictionary
    ("org.enrolink1.Error.Port", "", ()),  # nothing at all
    ("org.enrolink1.Error.Port", "sa{sv}", ("x", values("no-answer"))),  # another kind's
    ("org.enrolink1.Error.Port", "sa{sv}", ("x", {"stage": ("i", 0), "sent": ("b", True)})),  # no kind
    ("org.enrolink1.Error.NoAnswer", "sa{sv}", ("x", {"kind": ("s", "no-answer"), "sent": ("b", True)})),
    ("org.enrolink1.Error.NoAnswer", "sa{sv}", ("x", {"kind": ("s", "no-answer"), "stage": ("i", 1)})),
    ("org.enrolink1.Error.NoAnswer", "sa{sv}", ("x", dict(values("no-answer"), stage=("u", 1)))),
    ("org.enrolink1.Error.NoAnswer", "sa{sv}", ("x", dict(values("no-answer"), sent=("i", 1)))),
    ("org.enrolink1.Error.NoAnswer", "sa{sv}", ("x", dict(values("no-answer"), kind=("i", 2)))),
    ("org.enrolink1.Error.NoAnswer", "sa{sv}", ("x", values("no-answer", code=5))),  # a code it has not
    ("org.enrolink1.Error.ModuleError", "sa{sv}", ("x", values("module-error"))),  # no code
    ("org.enrolink1.Error.ModuleError", "sa{sv}", ("x", dict(values("module-error"), code=("i", 5)))),
    ("org.enrolink1.Error.ModuleError", "sa{sv}", ("x", values("module-error", code=5, state=1))),
    ("org.enrolink1.Error.NotReady", "sa{sv}", ("x", values("not-ready"))),  # no state
    ("org.enrolink1.Error.Busy", "s", ("door1 has 16 calls waiting",)),
    ("org.enrolink1.Error.Busy", "sa{sv}", ("x", values("port"))),
    ("org.enrolink1.Error.File", "sa{sv}", ("x", values("file"))),  # the tool's kind, not the service's
    ("org.enrolink1.Error.Nothing", "sa{sv}", ("x", values("unknown"))),
]


@pytest.mark.parametrize("name, signature, body", MISMATCHED)
def test_what_is_not_the_services_error_is_named_in_words(name: str, signature: str, body: tuple[Any, ...]) -> None:
    words = body[0] if body else ""
    error = bus.error_of(error_reply(name, signature, body))
    assert (type(error), str(error)) == (enrolink.Error, f"{name}: {words}")
    assert fields_of(error) == ("unknown", 0, None, None, None)


def test_a_dictionary_that_is_no_dictionary() -> None:
    error = bus.error_from("org.enrolink1.Error.NoAnswer", "x", ["kind", "no-answer"])  # type: ignore[arg-type]
    assert (type(error), str(error)) == (enrolink.Error, "org.enrolink1.Error.NoAnswer: x")


def test_the_names_are_the_tables() -> None:
    names = _protocol.facts()["bus"]
    assert (bus.BUS_NAME, bus.ROOT_PATH, bus.MODULES_PATH, bus.INTERFACE, bus.ERROR_PREFIX, bus.BUSY_ERROR,
            bus.ACCESS_DENIED_ERROR, bus.MARGIN_S) == (
        names["name"], names["root_path"], names["modules_path"], names["interface"], names["error_prefix"],
        names["busy_error"], names["access_denied_error"], names["call_margin_ms"] / 1000)
    assert (bus.BUS_NAME, bus.INTERFACE, bus.ERROR_PREFIX, bus.MARGIN_S) == (
        "org.enrolink1", "org.enrolink1.Module", "org.enrolink1.Error.", 5.0)


# enrolink.Module's methods that are no command of the module (command():
# any command by its name).
NOT_COMMANDS = {"close", "cancel", "drain", "command"}


def command_methods(cls: type) -> set[str]:
    return {name for name, value in vars(cls).items()
            if not name.startswith("_") and callable(value) and name not in NOT_COMMANDS}


def test_every_method_of_a_module_is_a_bus_method_of_its_row_and_no_other() -> None:
    rows = {entry["python"]: row["name"] for row in _protocol.commands() for entry in row["bus"]["methods"]
            if "python" in entry}
    # A command of no method of its own (the C interface's are the nine) is
    # called through command(), by its name.
    own = {python: name for python, name in rows.items() if hasattr(enrolink.Module, name)}
    assert command_methods(enrolink.Module) == set(own), "enrolink.Module and the rows' bus methods"
    assert command_methods(bus.Module) == set(own), "enrolink.bus.Module and the rows' bus methods"
    assert {row["name"] for row in _protocol.commands()} <= set(rows), "a command without its bus method"
    assert [method.python for method in bus.methods()] == list(rows)
    for python, command in rows.items():
        assert bus.method(python).command == command


@pytest.mark.parametrize("python", sorted(command_methods(enrolink.Module)))
def test_a_bus_method_takes_and_gives_what_the_direct_one_does(python: str) -> None:
    direct = inspect.signature(getattr(enrolink.Module, python))
    through_bus = inspect.signature(getattr(bus.Module, python))
    assert [parameter for name, parameter in direct.parameters.items() if name != "timeout"] == list(
        through_bus.parameters.values())
    assert through_bus.return_annotation == direct.return_annotation


def test_the_call_of_any_command_takes_and_gives_what_the_direct_one_does() -> None:
    direct = inspect.signature(enrolink.Module.command)
    through_bus = inspect.signature(bus.Module.command)
    assert [parameter for name, parameter in direct.parameters.items() if name != "timeout"] == list(
        through_bus.parameters.values())
    assert through_bus.return_annotation == direct.return_annotation


class Connection:
    """A connection that answers each call with the reply ``answer`` makes of
    it, written out and read back; ``calls`` has each call and its timeout."""

    def __init__(self, answer: Any) -> None:
        self.answer = answer
        self.calls: list[tuple[Message, float]] = []

    def send_and_get_reply(self, message: Message, timeout: float) -> Message:
        sent = wire(message)
        sent.header.serial = 3
        self.calls.append((sent, timeout))
        return wire(self.answer(sent))

    def close(self) -> None:
        pass


def client(answer: Any) -> tuple[bus.Module, Connection]:
    connection = Connection(answer)
    module = bus.Module.__new__(bus.Module)
    module.name = "door1"
    module._address = DBusAddress(bus._path_of("door1"), bus_name=bus.BUS_NAME, interface=bus.INTERFACE)
    module._connection = connection
    return module, connection


DATA = b"alice".ljust(32, b"\0")

METHODS = [
    # (method, its arguments, the call (member, signature, body), the reply (signature, body), the result)
    ("status", (), ("Status", None, ()), ("", ()), None),
    ("reset", (), ("Reset", None, ()), ("", ()), None),
    ("version", (), ("Version", None, ()), ("ay", (b"sim 1.0".ljust(32, b"\0"),)), b"sim 1.0".ljust(32, b"\0")),
    ("version_text", (), ("VersionText", None, ()), ("s", ("sim 1.0",)), "sim 1.0"),
    ("enroll", ("alice", 1, 2, 3), ("EnrollData", "ayyyy", (DATA, 1, 2, 3)), ("q", (7,)), 7),
    ("enroll", (b"alice",), ("EnrollData", "ayyyy", (DATA, 0, 0, 0)), ("q", (65535,)), 65535),
    ("verify", (), ("Verify", None, ()), ("qayy", (4, DATA, 1)), enrolink.User(4, DATA, 1)),
    ("user_ids", (), ("UserIds", None, ()), ("aq", ([1, 300, 65535],)), [1, 300, 65535]),
    ("user_ids", (), ("UserIds", None, ()), ("aq", ([],)), []),
    ("user", (300,), ("User", "q", (300,)), ("qayy", (300, DATA, 2)), enrolink.User(300, DATA, 2)),
    ("delete", (65535,), ("DeleteUser", "q", (65535,)), ("", ()), None),
    ("delete_all", (), ("DeleteAllUsers", None, ()), ("", ()), None),
]


def test_every_bus_method_is_in_the_table() -> None:
    # The methods of the commands without one of enrolink.Module's own are
    # called through command(): see the test after the table's.
    own = {method.python for method in bus.methods() if hasattr(bus.Module, method.python)}
    assert {case[0] for case in METHODS} == own


# The commands that bus.Module reaches only through command().
ROW_ONLY = [row for row in _protocol.commands() if not hasattr(bus.Module, row["name"])]


@pytest.mark.parametrize("row", ROW_ONLY, ids=[row["name"] for row in ROW_ONLY])
def test_a_command_without_a_method_of_its_own_is_called_by_its_row(row: dict[str, Any]) -> None:
    called = bus.method(row["name"])
    # Each number field 7 (the vocabulary's id is the user_id field).
    fields = {field["key"]: 7 for field in row["request"]}
    reply_signature = called.out_signature
    reply_body = tuple(7 for _ in called.out)
    module, connection = client(lambda sent: new_method_return(sent, reply_signature or None, reply_body))
    result = module.command(row["name"], **fields)
    [(sent, timeout)] = connection.calls
    sent_fields = sent.header.fields
    assert (sent_fields[bus.HeaderFields.member], sent_fields.get(bus.HeaderFields.signature), sent.body) == (
        called.name, called.signature or None, tuple(7 for _ in called.arguments))
    assert result == {bus._FIELD_OF.get(name, name): 7 for name in called.out}
    assert timeout == 3 * row["budget_ms"] / 1000 + 5


@pytest.mark.parametrize("python, args, call, reply, result", METHODS)
def test_each_method_sends_its_arguments_and_reads_its_result(
    python: str, args: tuple[Any, ...], call: tuple[str, str | None, tuple[Any, ...]],
    reply: tuple[str, tuple[Any, ...]], result: object,
) -> None:
    module, connection = client(lambda sent: new_method_return(sent, reply[0] or None, reply[1]))
    got = getattr(module, python)(*args)
    assert (type(got), got) == (type(result), result)
    [(sent, timeout)] = connection.calls
    fields = sent.header.fields
    assert (fields[bus.HeaderFields.member], fields.get(bus.HeaderFields.signature), sent.body) == call
    assert (fields[bus.HeaderFields.path], fields[bus.HeaderFields.interface],
            fields[bus.HeaderFields.destination]) == ("/org/enrolink1/modules/door1", bus.INTERFACE, bus.BUS_NAME)
    assert timeout == 3 * _protocol.command(bus.method(python).command)["budget_ms"] / 1000 + 5


COMMANDS = [
    # (command, its fields, the call (member, signature, body), the reply (signature, body), the result)
    ("status", {}, ("Status", None, ()), ("", ()), {}),
    ("version", {}, ("Version", None, ()), ("ay", (b"v".ljust(32, b"\0"),)), {"version": b"v".ljust(32, b"\0")}),
    ("enroll", {"user_data": "alice", "attr": 1, "param2": 3}, ("EnrollData", "ayyyy", (DATA, 1, 0, 3)),
     ("q", (7,)), {"user_id": 7}),
    ("verify", {}, ("Verify", None, ()), ("qayy", (4, DATA, 1)), {"user_id": 4, "user_data": DATA, "attr": 1}),
    ("user_ids", {}, ("UserIds", None, ()), ("aq", ([1, 300],)), {"ids": [1, 300]}),
    ("delete", {"user_id": 9}, ("DeleteUser", "q", (9,)), ("", ()), {}),
]


@pytest.mark.parametrize("name, fields, call, reply, result", COMMANDS)
def test_any_command_by_its_name_goes_through_its_method(
    name: str, fields: dict[str, Any], call: tuple[str, str | None, tuple[Any, ...]],
    reply: tuple[str, tuple[Any, ...]], result: object,
) -> None:
    module, connection = client(lambda sent: new_method_return(sent, reply[0] or None, reply[1]))
    assert module.command(name, **fields) == result
    [(sent, _)] = connection.calls
    fields_sent = sent.header.fields
    assert (fields_sent[bus.HeaderFields.member], fields_sent.get(bus.HeaderFields.signature), sent.body) == call


def test_any_command_refuses_a_field_it_has_not() -> None:
    module, connection = client(lambda sent: new_method_return(sent))
    with pytest.raises(TypeError, match="^delete takes no id$"):
        module.command("delete", id=7)
    assert connection.calls == []


@pytest.mark.parametrize("python, args, error", [
    ("enroll", ("x" * 33,), "user_data is 33 bytes; at most 32 fit"),
    ("enroll", ("x", 256), "attr must be from 0 to 255, not 256"),
    ("enroll", ("x", 0, -1), "param1 must be from 0 to 255, not -1"),
    ("enroll", ("x", 0, 0, 300), "param2 must be from 0 to 255, not 300"),
    ("user", (65536,), "user id must be from 0 to 65535, not 65536"),
    ("delete", (-1,), "user id must be from 0 to 65535, not -1"),
])
def test_arguments_are_checked_before_anything_is_sent(python: str, args: tuple[Any, ...], error: str) -> None:
    module, connection = client(lambda sent: new_method_return(sent))
    with pytest.raises(ValueError) as raised:
        getattr(module, python)(*args)
    assert str(raised.value) == error
    assert connection.calls == []


def test_a_failed_call_raises_its_error() -> None:
    module, connection = client(lambda sent: new_error(sent, "org.enrolink1.Error.ModuleError", "sa{sv}",
                                                       ("refused", values("module-error", code=5))))
    with pytest.raises(enrolink.ModuleRefused) as raised:
        module.user(5)
    assert (str(raised.value), fields_of(raised.value)) == ("refused", ("module-error", 0, 5, None, True))
    assert raised.value.__context__ is None and raised.value.__cause__ is None


def test_an_answer_of_other_arguments_is_an_error() -> None:
    module, _ = client(lambda sent: new_method_return(sent, "s", ("7",)))
    with pytest.raises(enrolink.Error) as raised:
        module.enroll("x")
    assert str(raised.value) == "EnrollData answered (s), not (q)"


@pytest.fixture
def table(monkeypatch: pytest.MonkeyPatch) -> Iterator[dict[str, Any]]:
    """A copy of the protocol's table for the test to change; the package's
    own again after it."""
    changed = copy.deepcopy(_protocol.facts())
    bus.method.cache_clear()
    monkeypatch.setattr(_protocol, "facts", lambda: changed)
    yield changed
    monkeypatch.undo()
    bus.method.cache_clear()


def bus_method(table: dict[str, Any], python: str) -> dict[str, Any]:
    [found] = [entry for row in table["commands"] for entry in row["bus"]["methods"] if entry.get("python") == python]
    return found


def test_a_method_without_its_row_fails_loudly(table: dict[str, Any]) -> None:
    del bus_method(table, "verify")["python"]
    module, connection = client(lambda sent: new_method_return(sent, "qayy", (4, DATA, 1)))
    with pytest.raises(LookupError) as raised:
        module.verify()
    assert str(raised.value) == "protocol.json has 0 bus methods for enrolink.bus.Module.verify, not one"
    assert connection.calls == []


@pytest.mark.parametrize("row, change, message", [
    ("delete", {"python": "user"}, "protocol.json has 2 bus methods for enrolink.bus.Module.user, not one"),
    ("user", {"in": ["u id"]}, "protocol.json: User takes 'u id', which enrolink.bus cannot give"),
    ("user", {"in": ["q who"]}, "protocol.json: User takes 'q who', which enrolink.bus cannot give"),
    ("user", {"out": ["q id", "ay data"]}, "protocol.json: User answers ['q id', 'ay data'], which enrolink.bus cannot read"),
    ("user", {"out": ["q id", "s data", "y attr"]},
     "protocol.json: User answers ['q id', 's data', 'y attr'], which enrolink.bus cannot read"),
])
def test_a_row_the_client_cannot_follow_fails_loudly(table: dict[str, Any], row: str, change: dict[str, Any],
                                                     message: str) -> None:
    bus_method(table, row).update(change)
    module, connection = client(lambda sent: new_method_return(sent))
    with pytest.raises(LookupError) as raised:
        module.user(1)
    assert str(raised.value) == message
    assert connection.calls == []


def test_the_rows_arguments_go_by_their_names(table: dict[str, Any]) -> None:
    """A row that lists the enrolment's arguments in another order: the
    client sends them in the row's order."""
    bus_method(table, "enroll")["in"] = ["y param2", "y attr", "ay data", "y param1"]
    module, connection = client(lambda sent: new_method_return(sent, "q", (9,)))
    assert module.enroll("alice", 1, 2, 3) == 9
    [(sent, _)] = connection.calls
    assert (sent.header.fields[bus.HeaderFields.signature], sent.body) == ("yyayy", (3, 1, DATA, 2))


@pytest.mark.parametrize("name, path", [
    ("door1", "/org/enrolink1/modules/door1"),
    ("lobby-2", "/org/enrolink1/modules/lobby_2d2"),
    ("a_b", "/org/enrolink1/modules/a_5fb"),
])
def test_paths_as_sd_bus_escapes_them(name: str, path: str) -> None:
    assert bus._path_of(name) == path


def test_without_jeepney_the_import_names_the_package_to_install() -> None:
    # A fresh interpreter in which jeepney cannot be imported (None in
    # sys.modules stops an import): the rest of the package imports still.
    program = (
        "import sys\n"
        "sys.modules['jeepney'] = None\n"
        "import enrolink\n"
        "try:\n"
        "    import enrolink.bus\n"
        "except ImportError as error:\n"
        "    print(error.name, error, sep='\\n')\n"
    )
    done = subprocess.run(emulated([sys.executable, "-c", program]), capture_output=True, text=True,
                          check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.stdout, done.stderr) == (
        "jeepney\nenrolink.bus needs jeepney, which python3-enrolink recommends: "
        "apt install python3-jeepney (or pip install jeepney)\n", "")
