#!/usr/bin/env python3
"""The tool, the Python package, the C++ interface and the service agree on
every failure: the same command, run by `enrolink --json --device PTY
COMMAND`, by `enrolink.Module(PTY)`, by `enrolink::Module{PTY}` (a C++ host,
tests/cxx_host.cpp) and through enrolinkd on a private bus (`enrolink --json
--bus ADDRESS --module NAME COMMAND`, the tool's client of it, which reads
the error's dictionary) against the same kind of faulty module, fails with
the same kind, stage, code and state, and the Python and C++ exceptions are
of the class the kinds table of protocol/protocol.json gives for that kind.
When the request went out and no whole answer came, every one of them says
that the module may have carried the call out; otherwise none does.

The faulty modules: enrolink-sim with each fault its --help lists, a module
this test plays on a pty for the library's failures the simulator does not
make, and ports that are no module at all. Each side gets a module of its
own, and the cases run side by side, so the whole takes about as long as the
slowest case.

The service's side runs where the build has the service: ENROLINKD names
it, and one enrolinkd serves every case's module at once.

A refusal is a failure of the service alone (the C++ interface has no client
of it): a caller whose role does not allow a call gets kind refused, with
the same words naming the group to join, from the tool's bus client, from
enrolink.bus and on the wire (the error's name and dictionary), whether the
service refused it or the bus's own policy did.

Usage: ENROLINK_LIBRARY=LIB ENROLINKXX_HOST=HOST [ENROLINKD=SERVICE] test_contract.py SIM CLI [TEST]... | --list
"""
import concurrent.futures
import contextlib
import json
import os
import select
import subprocess
import sys
import threading
import unittest
from pathlib import Path
from typing import NamedTuple

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "support"))
import e2e_main  # noqa: E402
from private_bus import NOBODY, OWN_GROUP_FILES, PrivateBus, Service, as_user  # noqa: E402  (dbus-daemon and enrolinkd)
from simulator import Simulator, emulated  # noqa: E402  (enrolink-sim in its own process)

SIM = CLI = None

PROTOCOL = json.loads((CHECKOUT / "protocol" / "protocol.json").read_text())
FRAME = PROTOCOL["frame"]
COMMANDS = {command["name"]: command for command in PROTOCOL["commands"]}
PYTHON_CLASS = {kind["name"]: kind["python"] for kind in PROTOCOL["kinds"]}
ANSWERED = {kind["name"] for kind in PROTOCOL["kinds"] if kind["answered"]}
# How every layer's words end when the request went out and no whole
# answer came.
MAYBE_DONE = "; " + PROTOCOL["bus"]["maybe_done"]
# The arguments of the commands of the C interface that take any: (the
# tool's, the Python method's).
ARGUMENTS = {
    "enroll": (["--name", "x"], ["x"]),
    "delete": (["1"], [1]),
    "user": (["1"], [1]),
}
NUMBER_SIZES = {"number": 1, "code": 1, "code16": 2, "user_id": 2}
# The functions of the C library: its commands have methods of their own
# everywhere; any other command is run by its row (the tool's row made from
# the protocol's, command() in Python and C++).
C_FUNCTIONS = {line.split("@")[0].strip() for line in
               (CHECKOUT / "cmake" / "libenrolink1.symbols").read_text().splitlines() if line.startswith(" ")}


def by_row(command):
    return COMMANDS[command]["function"] not in C_FUNCTIONS


def request_values(command):
    """A value for each field of a command's request, by its key: 1 for a
    number, "x" for bytes."""
    return {field["key"]: 1 if field["type"] in NUMBER_SIZES else "x" for field in COMMANDS[command]["request"]}


def tool_arguments(command):
    """The tool's operands: its own, or one a request field (the tool's row
    made from the protocol's)."""
    if not by_row(command):
        return ARGUMENTS.get(command, ([], []))[0]
    return [str(value) for value in request_values(command).values()]


def python_arguments(command):
    """The Python method's arguments, or for a command of no method of its
    own the fields command() takes by key."""
    if not by_row(command):
        return ARGUMENTS.get(command, ([], []))[1]
    return request_values(command)


def cxx_arguments(command):
    """The C++ host's argument: the method's, or the request's bytes in hex
    for a command it calls by its name."""
    if not by_row(command):
        return [str(argument) for argument in ARGUMENTS.get(command, ([], []))[1]]
    request = b""
    for field in COMMANDS[command]["request"]:
        size = NUMBER_SIZES.get(field["type"])
        request += (1).to_bytes(size, "big") if size else b"x".ljust(field["width"], b"\0")
    return [request.hex()]
# A command of the longest budget waits it out when no whole answer comes:
# the simulator's faults are shown on the others.
LONGEST_BUDGET_MS = max(command["budget_ms"] for command in PROTOCOL["commands"])
QUICK_COMMANDS = [name for name, command in COMMANDS.items()
                  if command["budget_ms"] < LONGEST_BUDGET_MS]

# The Python side, in a process of its own (as the tool is): the library holds
# one port per process, and so the cases can run side by side. Prints what the
# enrolink.Error raised carries: its class by the name the package exports it
# under, an attribute it lacks as MISSING; null when the call succeeded.
PYTHON_SIDE = """
import json, sys
import enrolink
device, method, arguments = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
try:
    module = enrolink.Module(device)
    if isinstance(arguments, dict):
        module.command(method, **arguments)
    else:
        getattr(module, method)(*arguments)
except enrolink.Error as error:
    cls = type(error)
    exported = getattr(enrolink, cls.__name__, None) is cls
    seen = {name: getattr(error, name, "MISSING") for name in ("kind", "stage", "code", "state", "sent")}
    seen["message"] = str(error)
    print(json.dumps({"class": cls.__name__ if exported else repr(cls), **seen}))
else:
    print(json.dumps(None))
"""


def frame(msg_id, data):
    """A whole frame, written out here from protocol.json's frame layout."""
    body = bytes([msg_id, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    check = 0
    for byte in body:
        check ^= byte
    return bytes(FRAME["sync"]) + body + bytes([check])


def reply(command, error_code, *data):
    return frame(FRAME["msg_reply"], bytes([COMMANDS[command]["id"], error_code, *data]))


def notice(nid, state, *data):
    return frame(FRAME["msg_notice"], bytes([nid, state >> 8, state & 0xFF, *data]))


USER_1 = [0, 1, *b"u" * 32, 1]  # user 1's record: id, 32 data bytes, attr


class ScriptedModule:
    """A module played by this test on a real pty: each request frame it
    reads is answered with the next of the given answers' bytes."""

    def __init__(self, *answers):
        self._master, self._slave = os.openpty()
        self.device = os.ttyname(self._slave)
        self._answers = list(answers)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = b""
        header = len(FRAME["sync"]) + 3
        while not self._stop.is_set():
            if not select.select([self._master], [], [], 0.02)[0]:
                continue
            pending += os.read(self._master, 4096)
            while len(pending) >= header:
                size = header + (pending[3] << 8 | pending[4]) + FRAME["check_size"]
                if len(pending) < size:
                    break
                pending = pending[size:]
                if self._answers:
                    os.write(self._master, self._answers.pop(0))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        os.close(self._master)
        os.close(self._slave)


class Port:
    """A path that is no module's port."""

    def __init__(self, path):
        self.device = path

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def tool_side(command, device):
    """enrolink --json on the device: (exit status, stdout, stderr)."""
    args = [COMMANDS[command]["word"], *tool_arguments(command)]
    done = subprocess.run(emulated([CLI, "--json", "--device", device, *args]), capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def python_side(command, device):
    """The same command through the package: (exit status, stdout, stderr)
    of PYTHON_SIDE."""
    env = dict(os.environ, PYTHONPATH=str(CHECKOUT / "python"), PYTHONDONTWRITEBYTECODE="1")
    arguments = json.dumps(python_arguments(command))
    done = subprocess.run(emulated([sys.executable, "-c", PYTHON_SIDE, device, command, arguments]),
                          capture_output=True, text=True, timeout=60, env=env)
    return done.returncode, done.stdout, done.stderr


def cxx_side(command, device):
    """The same command through the C++ interface: (exit status, stdout,
    stderr) of the C++ host, which prints what PYTHON_SIDE prints."""
    arguments = cxx_arguments(command)
    done = subprocess.run(emulated([os.environ["ENROLINKXX_HOST"], device, command, *arguments]),
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def bus_sides(cases):
    """{case name: (exit status, stdout, stderr)} of the tool's bus client,
    each case's module served by one enrolinkd on a private bus; {} where
    the build has no service."""
    if not os.environ.get("ENROLINKD"):
        return {}
    names = {case.name: f"m{number}" for number, case in enumerate(cases)}
    with contextlib.ExitStack() as stack:
        devices = {names[case.name]: stack.enter_context(case.module()).device for case in cases}
        bus = stack.enter_context(PrivateBus(str(CHECKOUT / "service" / "dbus" / "org.enrolink1.conf"),
                                             loose=True))
        stack.enter_context(Service(os.environ["ENROLINKD"], bus, devices))

        def call(case):
            args = [COMMANDS[case.command]["word"], *tool_arguments(case.command)]
            done = subprocess.run(emulated([CLI, "--json", "--bus", bus.address, "--module",
                                            names[case.name], *args]),
                                  capture_output=True, text=True, timeout=60)
            return done.returncode, done.stdout, done.stderr

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            futures = {case.name: pool.submit(call, case) for case in cases}
            return {name: future.result() for name, future in futures.items()}


class Case(NamedTuple):
    name: str
    command: str  # its name in protocol.json, as the Python method is named
    module: object  # makes the faulty module: a context manager with .device
    lines: tuple = ()  # the library's lines the case is about, when they are known


def run_all(cases):
    """{case name: (tool side, Python side, C++ side)}, each side against its
    own module, the cases side by side."""
    def one_side(case, side):
        with case.module() as peer:
            return side(case.command, peer.device)

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        futures = {case.name: [pool.submit(one_side, case, side)
                               for side in (tool_side, python_side, cxx_side)]
                   for case in cases}
        return {name: tuple(side.result() for side in sides) for name, sides in futures.items()}


def error_members(error):
    """The members the tool's error object may have, in the order
    cli/output.cpp writes them: device for a port, stage, code and state only
    when there is one."""
    optional = [name for name in ("stage", "code", "state") if name in error]
    return ["kind", *(["device"] if error["kind"] == "port" else []), *optional, "message", "log"]


class Agreement(unittest.TestCase):
    """The check the classes below make of their cases."""

    def check(self, cases):
        self.assertEqual(len({case.name for case in cases}), len(cases), "case names repeat")
        results = run_all(cases)
        through_bus = bus_sides(cases)
        for case in cases:
            (status, stdout, stderr), python_side_result, cxx_side_result = results[case.name]
            with self.subTest(case=case.name):
                # The tool: exit 1 and one failure object.
                self.assertEqual(status, 1, stderr)
                out = json.loads(stdout)
                self.assertEqual((out["ok"], out["command"]),
                                 (False, COMMANDS[case.command]["word"]))
                error = out["error"]
                self.assertEqual(list(error), error_members(error))
                self.assertNotEqual(error.get("stage"), 0, "a stage of 0 is left out")
                for line in case.lines:
                    self.assertIn(line, error["log"], "the case meets the line it is about")
                # Python and C++: an enrolink.Error, an enrolink::Error, that
                # say the same, and whether the request had been sent.
                tool_view = {"class": PYTHON_CLASS[error["kind"]], "kind": error["kind"],
                             "stage": error.get("stage", 0), "code": error.get("code"),
                             "state": error.get("state")}
                sent = {}
                for language, (side_status, side_out, side_err) in (
                        ("Python", python_side_result), ("C++", cxx_side_result)):
                    self.assertEqual(side_status, 0, side_err)
                    seen = json.loads(side_out)
                    self.assertIsNotNone(seen, f"the {language} call did not fail")
                    sent[language], message = seen.pop("sent"), seen.pop("message")
                    self.assertEqual(seen, tool_view, language)
                    self.assertEqual(message.endswith(MAYBE_DONE),
                                     sent[language] and error["kind"] not in ANSWERED,
                                     f"{language}: {message}")
                self.assertEqual(sent["Python"], sent["C++"])
                # Each says the module may have carried the call out, or
                # none does: the request went out and no whole answer came.
                maybe = sent["Python"] and error["kind"] not in ANSWERED
                self.assertEqual(error["message"].endswith(MAYBE_DONE), maybe, error["message"])
                self.assertEqual(stderr.rstrip("\n").endswith(MAYBE_DONE), maybe, stderr)
                # The service: the same failure object, from the error's value.
                if case.name in through_bus:
                    bus_status, bus_out, bus_err = through_bus[case.name]
                    self.assertEqual(bus_status, 1, bus_err)
                    bus_error = json.loads(bus_out)["error"]
                    self.assertEqual({key: bus_error.get(key) for key in ("kind", "stage", "code", "state")},
                                     {key: error.get(key) for key in ("kind", "stage", "code", "state")},
                                     "the service")
                    self.assertEqual(bus_error["message"].endswith(MAYBE_DONE), maybe,
                                     bus_error["message"])


def simulator(*options):
    return lambda: Simulator(SIM, "--quiet", *options)


def help_faults():
    """The faults enrolink-sim --help lists."""
    text = subprocess.run(emulated([SIM, "--help"]), capture_output=True, text=True, check=True).stdout
    section = text.split("\nFaults (--fault):\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in section.splitlines()]


class SimulatorFaults(Agreement):
    def test_every_fault_on_every_quick_command(self):
        faults = help_faults()
        self.assertGreater(len(faults), 0)
        self.check([Case(f"{fault} on {command}", command, simulator("--fault", fault))
                    for fault in faults for command in QUICK_COMMANDS])

    def test_the_simulator_refusing(self):
        # Its own error codes: no such user, nobody to verify.
        self.check([Case("no such user", "user", simulator(), ("error code = 0x5",)),
                    Case("nobody to verify", "verify", simulator(), ("error code = 0x6",))])


def scripted(*answers):
    return lambda: ScriptedModule(*answers)


class ScriptedAnswers(Agreement):
    """The library's failures the simulator cannot produce (an unknown line
    of the library cannot be produced at all)."""

    def test_every_failure_of_an_answer(self):
        too_big = FRAME["max_answer_data"] + 1
        sync = bytes(FRAME["sync"])
        self.check([Case(name, command, module, tuple(lines))
                    for name, command, module, *lines in [
            ("the sync bytes only", "status", scripted(sync), "72"),
            ("a header announcing more than a frame holds", "status",
             scripted(sync + bytes([FRAME["msg_reply"], too_big >> 8, too_big & 0xFF])), "78"),
            ("a status reply without its state", "status", scripted(reply("status", 0)),
             "answer too short: 2 data bytes"),
            ("fewer user ids than their count", "user_ids", scripted(reply("user_ids", 0, 2, 0, 1)),
             "answer too short: 5 data bytes"),
            ("a user record and a byte more", "user", scripted(reply("user", 0, *USER_1, 0)),
             "answer too long: 38 data bytes"),
            ("a reply to another command", "reset", scripted(reply("status", 0, 0)),
             "msgId Error"),
            ("a notice to the status query", "status", scripted(notice(1, 0)), "msgId Error"),
            ("another user's record", "user", scripted(reply("user", 0, 0, 2, *USER_1[2:])),
             "id error"),
            ("neither reply nor notice", "enroll",
             scripted(frame(2, bytes([COMMANDS["enroll"]["id"], 0]))), "cmd Error"),
            ("a notice of a wrong nid and a state", "enroll", scripted(notice(2, 3)),
             "nid error = 0x2", "state error = 0x3"),
            ("a busy notice", "enroll", scripted(notice(1, 1)), "state error = 0x1"),
            ("state 0x1", "status", scripted(reply("status", 0, 1)), "state code = 0x1"),
            ("state 0xff", "status", scripted(reply("status", 0, 0xFF)), "state code = 0xff"),
            ("error code 0x1", "reset", scripted(reply("reset", 0x01)), "error code = 0x1"),
            ("error code 0xa", "status", scripted(reply("status", 0x0A, 0)), "error code = 0xa"),
            ("error code 0x1f", "delete", scripted(reply("delete", 0x1F)), "error code = 0x1f"),
            ("error code 0xff", "version", scripted(reply("version", 0xFF)), "error code = 0xff"),
            ("error code 0x4 to an enrolment", "enroll", scripted(reply("enroll", 0x04)),
             "error code = 0x4"),
        ]])


class PortFailures(Agreement):
    def test_paths_that_are_no_module(self):
        self.check([Case("a path that does not exist", "status", lambda: Port("/nonexistent/port")),
                    Case("not a serial line", "status", lambda: Port("/dev/null"))])


# A refused caller's side through enrolink.bus, in a process of the caller's
# uid: what the exception carries, as PYTHON_SIDE prints it, with its words.
PYTHON_BUS_SIDE = """
import json, sys
import enrolink
from enrolink import bus
address, module, method, arguments = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
try:
    if method == "modules":
        bus.modules(bus=address)
    else:
        getattr(bus.Module(module, bus=address), method)(*arguments)
except enrolink.Error as error:
    cls = type(error)
    exported = getattr(enrolink, cls.__name__, None) is cls
    print(json.dumps({"class": cls.__name__ if exported else repr(cls), "kind": error.kind,
                      "sent": error.sent, "message": str(error),
                      "permission": isinstance(error, PermissionError)}))
else:
    print(json.dumps(None))
"""
# The same call on the wire, in a process of the caller's uid: the error's
# name, its words and its dictionary (a{sv}, each value as (type, value)).
WIRE_SIDE = """
import json, sys
from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call
from jeepney.io.blocking import open_dbus_connection
address, path, member = sys.argv[1], sys.argv[2], sys.argv[3]
connection = open_dbus_connection(bus=address)
interface = "org.freedesktop.DBus.ObjectManager" if member == "GetManagedObjects" else "org.enrolink1.Module"
reply = connection.send_and_get_reply(new_method_call(
    DBusAddress(path, bus_name="org.enrolink1", interface=interface), member), timeout=40)
body = list(reply.body)
print(json.dumps({"name": reply.header.fields.get(HeaderFields.error_name),
                  "words": body[0] if body else None,
                  "fields": {key: list(value) for key, value in body[1].items()} if len(body) > 1 else None}))
"""


@unittest.skipUnless(os.environ.get("ENROLINKD"), "the build has no service")
@unittest.skipUnless(OWN_GROUP_FILES, "a caller of another uid and a group file of the test's own "
                     "need root and a mount namespace")
class Refusals(unittest.TestCase):
    """uid 65534 in no group, or in a group below the call's role, calls on
    one module; enrolinkd refuses (a bus that lets everyone through), or
    the shipped policy does (the bus daemon's AccessDenied, in words only):
    kind refused for the tool, the package and the wire alike."""

    GROUPS = {"observe": "enrolink-observe", "verify": "enrolink", "manage": "enrolink-admin"}

    def run_refusals(self, loose):
        """{(case, side): what the side said} for each case of CASES."""
        with contextlib.ExitStack() as stack:
            sim = stack.enter_context(Simulator(SIM, "--quiet"))
            bus = stack.enter_context(PrivateBus(
                str(CHECKOUT / "service" / "dbus" / "org.enrolink1.conf"), loose=loose))
            stack.enter_context(Service(os.environ["ENROLINKD"], bus, {"door1": sim.device}))
            gids = {"none": [], "observe": [bus.groups.observe_gid], "verify": [bus.groups.verify_gid]}
            env = dict(os.environ, PYTHONPATH=str(CHECKOUT / "python"), PYTHONDONTWRITEBYTECODE="1")
            seen = {}
            for who, command, member, *_ in self.CASES:
                user = as_user(NOBODY, gids[who])
                word = "modules" if command == "modules" else COMMANDS[command]["word"]
                tool = subprocess.run(
                    emulated([CLI, "--json", "--bus", bus.address,
                              *([] if command == "modules" else ["--module", "door1"]), word,
                              *ARGUMENTS.get(command, ([], []))[0]]),
                    capture_output=True, text=True, timeout=60, preexec_fn=user)
                python = subprocess.run(
                    emulated([sys.executable, "-c", PYTHON_BUS_SIDE, bus.address, "door1", command,
                              json.dumps(ARGUMENTS.get(command, ([], []))[1])]),
                    capture_output=True, text=True, timeout=60, env=env, preexec_fn=user)
                path = "/org/enrolink1" if command == "modules" else "/org/enrolink1/modules/door1"
                wire = subprocess.run(emulated([sys.executable, "-c", WIRE_SIDE, bus.address, path, member]),
                                      capture_output=True, text=True, timeout=60, env=env,
                                      preexec_fn=user)
                seen[who, command] = (tool, python, wire)
            return seen

    # (who, command, its method on the wire, the role it needs, the words
    # enrolinkd refuses it in): "modules" reads every module's properties.
    CASES = [
        ("none", "status", "Status", "observe", "uid 65534 may not query the status on door1"),
        ("none", "delete_all", "DeleteAllUsers", "manage", "uid 65534 may not delete all users on door1"),
        ("observe", "verify", "Verify", "verify", "uid 65534 may not verify a user on door1"),
        ("verify", "user_ids", "UserIds", "manage", "uid 65534 may not list the users on door1"),
        ("none", "modules", "GetManagedObjects", "observe", "uid 65534 may not observe door1"),
    ]

    def check_sides(self, seen, words_of, wire_of, told=lambda words: words):
        """Each side's refusal against the words expected (`words_of(deed,
        role)`), each side's words taken as `told` reads them."""
        for who, command, member, role, deed in self.CASES:
            tool, python, wire = seen[who, command]
            words = words_of(deed, role)
            with self.subTest(who=who, command=command):
                self.assertEqual(tool.returncode, 1, tool.stderr)
                error = json.loads(tool.stdout)["error"]
                self.assertEqual((error["kind"], told(error["message"])), ("refused", words))
                self.assertEqual(python.returncode, 0, python.stderr)
                exception = json.loads(python.stdout)
                exception["message"] = told(exception["message"])
                self.assertEqual(exception,
                                 {"class": PYTHON_CLASS["refused"], "kind": "refused", "sent": False,
                                  "message": words, "permission": True})
                self.assertEqual(wire.returncode, 0, wire.stderr)
                on_the_wire = json.loads(wire.stdout)
                on_the_wire["words"] = told(on_the_wire["words"])
                self.assertEqual(on_the_wire, wire_of(words, command))

    def test_refused_by_the_service(self):
        refused = "org.enrolink1.Error." + PYTHON_CLASS["refused"]

        def on_the_wire(words, command):
            # A property's refusal carries the words only: sd-bus makes it.
            fields = None if command == "modules" else {
                "kind": ["s", "refused"], "stage": ["i", 0], "sent": ["b", False]}
            return {"name": refused, "words": words, "fields": fields}

        self.check_sides(self.run_refusals(loose=True),
                         lambda deed, role: f"{deed} (the {role} role: join {self.GROUPS[role]})",
                         on_the_wire)

    def test_refused_by_the_policy(self):
        # The daemon's words name the connection and the rules, not a group;
        # each side passes them on as they came.
        self.check_sides(self.run_refusals(loose=False),
                         lambda deed, role: "Rejected send message",
                         lambda words, command: {"name": "org.freedesktop.DBus.Error.AccessDenied",
                                                 "words": words, "fields": None},
                         told=lambda words: words.split(",")[0])


def setUpModule():
    if not os.environ.get("ENROLINK_LIBRARY"):
        raise RuntimeError("set ENROLINK_LIBRARY to the library the Python package loads")
    if not os.environ.get("ENROLINKXX_HOST"):
        raise RuntimeError("set ENROLINKXX_HOST to the C++ host (tests/cxx_host.cpp)")


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI"])
