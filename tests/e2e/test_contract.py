#!/usr/bin/env python3
"""The tool, the Python package, the C++ interface and the service agree on
every failure: the same command, run by `enrolink --json --device PTY
COMMAND`, by `enrolink.Module(PTY)`, by `enrolink::Module{PTY}` (a C++ host,
tests/cxx_host.cpp) and through enrolinkd on a private bus (`enrolink --json
--bus ADDRESS --module NAME COMMAND`, the tool's client of it, which reads
the error's dictionary) against the same kind of faulty module, fails with
the same kind, stage, code and state, and the Python and C++ exceptions are
of the class the kinds table of protocol/protocol.json gives for that kind.

The faulty modules: enrolink-sim with each fault its --help lists, a module
this test plays on a pty for the library's failures the simulator does not
make, and ports that are no module at all. Each side gets a module of its
own, and the cases run side by side, so the whole takes about as long as the
slowest case.

The service's side runs where the build has the service: ENROLINKD names
it, and one enrolinkd serves every case's module at once.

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
from private_bus import PrivateBus, Service  # noqa: E402  (dbus-daemon and enrolinkd)
from simulator import Simulator, emulated  # noqa: E402  (enrolink-sim in its own process)

SIM = CLI = None

PROTOCOL = json.loads((CHECKOUT / "protocol" / "protocol.json").read_text())
FRAME = PROTOCOL["frame"]
COMMANDS = {command["name"]: command for command in PROTOCOL["commands"]}
PYTHON_CLASS = {kind["name"]: kind["python"] for kind in PROTOCOL["kinds"]}
# The arguments of the commands that take any: (the tool's, the Python method's).
ARGUMENTS = {
    "enroll": (["--name", "x"], ["x"]),
    "delete": (["1"], [1]),
    "user": (["1"], [1]),
}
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
    getattr(enrolink.Module(device), method)(*arguments)
except enrolink.Error as error:
    cls = type(error)
    exported = getattr(enrolink, cls.__name__, None) is cls
    seen = {name: getattr(error, name, "MISSING") for name in ("kind", "stage", "code", "state")}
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
    args = [COMMANDS[command]["word"], *ARGUMENTS.get(command, ([], []))[0]]
    done = subprocess.run(emulated([CLI, "--json", "--device", device, *args]), capture_output=True,
                          text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


def python_side(command, device):
    """The same command through the package: (exit status, stdout, stderr)
    of PYTHON_SIDE."""
    env = dict(os.environ, PYTHONPATH=str(CHECKOUT / "python"), PYTHONDONTWRITEBYTECODE="1")
    arguments = json.dumps(ARGUMENTS.get(command, ([], []))[1])
    done = subprocess.run(emulated([sys.executable, "-c", PYTHON_SIDE, device, command, arguments]),
                          capture_output=True, text=True, timeout=60, env=env)
    return done.returncode, done.stdout, done.stderr


def cxx_side(command, device):
    """The same command through the C++ interface: (exit status, stdout,
    stderr) of the C++ host, which prints what PYTHON_SIDE prints."""
    arguments = [str(argument) for argument in ARGUMENTS.get(command, ([], []))[1]]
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
            args = [COMMANDS[case.command]["word"], *ARGUMENTS.get(case.command, ([], []))[0]]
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
                # say the same.
                tool_view = {"class": PYTHON_CLASS[error["kind"]], "kind": error["kind"],
                             "stage": error.get("stage", 0), "code": error.get("code"),
                             "state": error.get("state")}
                for language, (side_status, side_out, side_err) in (
                        ("Python", python_side_result), ("C++", cxx_side_result)):
                    self.assertEqual(side_status, 0, side_err)
                    seen = json.loads(side_out)
                    self.assertIsNotNone(seen, f"the {language} call did not fail")
                    self.assertEqual(seen, tool_view, language)
                # The service: the same failure object, from the error's value.
                if case.name in through_bus:
                    bus_status, bus_out, bus_err = through_bus[case.name]
                    self.assertEqual(bus_status, 1, bus_err)
                    bus_error = json.loads(bus_out)["error"]
                    self.assertEqual({key: bus_error.get(key) for key in ("kind", "stage", "code", "state")},
                                     {key: error.get(key) for key in ("kind", "stage", "code", "state")},
                                     "the service")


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


def setUpModule():
    if not os.environ.get("ENROLINK_LIBRARY"):
        raise RuntimeError("set ENROLINK_LIBRARY to the library the Python package loads")
    if not os.environ.get("ENROLINKXX_HOST"):
        raise RuntimeError("set ENROLINKXX_HOST to the C++ host (tests/cxx_host.cpp)")


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI"])
