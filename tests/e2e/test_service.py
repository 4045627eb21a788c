#!/usr/bin/env python3
"""enrolinkd on a private bus (tests/support/private_bus.py), its modules
on enrolink-sim, through three independent clients: busctl, gdbus and
the package's own (enrolink.bus, over jeepney). Results are compared with
direct use of the same module (the tool, on a twin simulator with the same
users), the running service's interface with the XML it ships.

The access tests run clients as uid 65534 with and without the roles'
groups and need root (CI runs as root) and a mount namespace for the group
file (tests/support/private_bus.py); without either they are skipped, and
the service gives the test's own group the manage role so that the other
tests still run.

Usage: [ENROLINK_HOST_PYTHON=PYTHON] test_service.py SIM CLI ENROLINKD SHARE [TEST]... | --list
  SHARE: the folder of the service's shipped files (service/dbus)
  ENROLINK_HOST_PYTHON: this machine's python3 with jeepney, for the clients
    of the bus's credentials tests (default: the one running this file)
"""
import ast
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support"), os.path.join(HERE, "..", "..", "python")]
import e2e_main  # noqa: E402
from private_bus import (  # noqa: E402
    BUS_NAME, INTERFACE, NOBODY, OWN_GROUP_FILES, PrivateBus, Service, as_user)
from simulator import Simulator, emulated  # noqa: E402

import enrolink  # noqa: E402
from enrolink import bus as enrolink_bus  # noqa: E402
from jeepney import DBusAddress, HeaderFields, MatchRule, MessageType, new_method_call  # noqa: E402
from jeepney.bus_messages import message_bus  # noqa: E402
from jeepney.io.blocking import open_dbus_connection  # noqa: E402

SIM = CLI = ENROLINKD = SHARE = None
# The bus clients of the tests of the bus's credentials and of the audit log:
# this machine's python3 (jeepney only), whatever machine the service is
# built for, so that the kernel and the bus daemon see a client as any
# program of this machine (a setgid one too) and not through an emulator.
HOST_PYTHON = os.environ.get("ENROLINK_HOST_PYTHON") or sys.executable


MODULES = "/org/enrolink1/modules/"


def policy():
    return os.path.join(SHARE, "org.enrolink1.conf")


def gvariant(text):
    """gdbus's printed reply as Python values: "(uint16 1, [byte 0x61], true)"."""
    for annotation in ("uint16 ", "uint32 ", "uint64 ", "byte ", "@aq ", "@ay ", "@a{sv} "):
        text = text.replace(annotation, "")
    return ast.literal_eval(text.replace("true", "True").replace("false", "False"))


class ServiceCase(unittest.TestCase):
    """A private bus per test, and simulators and a service on it."""

    loose = False

    def setUp(self):
        self.bus = self.private_bus()
        self.folder = tempfile.mkdtemp(prefix="enrolink-svc-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def private_bus(self):
        bus = PrivateBus(policy(), loose=self.loose)
        self.addCleanup(bus.stop)
        return bus

    def sim(self, *options, link=None, users=None):
        args = list(options)
        if link is not None:
            args += ["--link", link]
        if users is not None:
            args += ["--users", users]
        sim = Simulator(SIM, *args)
        self.addCleanup(sim.stop)
        return sim

    def scenario(self, *statements):
        """A scenario file for the simulator: its --scenario option."""
        path = os.path.join(self.folder, f"scenario{len(os.listdir(self.folder))}")
        with open(path, "w") as file:
            file.write("".join(line + "\n" for line in statements))
        return ["--scenario", path]

    def service(self, modules, *options, settings=""):
        service = Service(ENROLINKD, self.bus, modules, options, settings)
        self.addCleanup(service.close)
        return service

    def link(self, name):
        return os.path.join(self.folder, name)

    # The three clients.
    def busctl(self, *args, user=None):
        return subprocess.run(["busctl", f"--address={self.bus.address}", "--timeout=40", *args],
                              capture_output=True, text=True, timeout=60, preexec_fn=user)

    def busctl_call(self, module, method, *args, user=None):
        done = self.busctl("--json=short", "call", BUS_NAME, MODULES + module, INTERFACE, method,
                           *args, user=user)
        if done.returncode != 0:
            raise AssertionError(f"busctl {method}: {done.stderr.strip()}")
        return json.loads(done.stdout)["data"] if done.stdout.strip() else []

    def gdbus(self, module, method, *args, user=None):
        return subprocess.run(
            ["gdbus", "call", "--address", self.bus.address, "--dest", BUS_NAME, "--timeout", "40",
             "--object-path", MODULES + module, "--method", f"{INTERFACE}.{method}", *args],
            capture_output=True, text=True, timeout=60, preexec_fn=user)

    def gdbus_call(self, module, method, *args):
        done = self.gdbus(module, method, *args)
        if done.returncode != 0:
            raise AssertionError(f"gdbus {method}: {done.stderr.strip()}")
        return list(gvariant(done.stdout.strip()))

    def pipelined(self, module, calls):
        """One client's calls sent at once without waiting for their
        replies (a PipelinedClient): `.replies()` waits for them."""
        client = PipelinedClient(self.bus.address, module)
        self.addCleanup(client.close)
        client.send(calls)
        return client

    def get_property(self, module, name):
        done = self.busctl("--json=short", "get-property", BUS_NAME, MODULES + module, INTERFACE,
                           name)
        if done.returncode != 0:
            raise AssertionError(f"busctl get-property {name}: {done.stderr.strip()}")
        return json.loads(done.stdout)["data"]

    def own(self, module):
        client = enrolink_bus.Module(module, bus=self.bus.address)
        self.addCleanup(client.close)
        return client

    def direct(self, sim, *args):
        """The tool on the module itself: its JSON."""
        done = subprocess.run([CLI, "--device", sim.device, "--json", *args],
                              capture_output=True, text=True, timeout=60)
        return json.loads(done.stdout)


def store_with_users(case):
    """A user store with two users (made through the tool), copied twice."""
    first = case.sim(users=os.path.join(case.folder, "made"))
    case.direct(first, "enroll", "--name", "alice", "--attr", "1")
    case.direct(first, "enroll", "--name", "Jos\u00e9 M\u00fcller", "--attr", "2")
    first.stop()
    copies = []
    for name in ("direct", "bus"):
        copy = os.path.join(case.folder, name)
        shutil.copy(os.path.join(case.folder, "made"), copy)
        copies.append(copy)
    return copies


def record_of(json_record):
    return (json_record["id"], bytes.fromhex(json_record["data_hex"]), json_record["attr"])


class Methods(ServiceCase):
    """Every method through busctl, gdbus and enrolink.bus, each result the
    bytes direct use gives on a twin module with the same users."""

    def test_reading_methods_are_byte_exact(self):
        direct_store, bus_store = store_with_users(self)
        twin = self.sim("--verify-user", "2", users=direct_store)
        served = self.sim("--verify-user", "2", users=bus_store)
        self.service({"door1": served.device})
        own = self.own("door1")

        version = bytes.fromhex(self.direct(twin, "version")["version_hex"])
        ids = self.direct(twin, "users")["ids"]
        records = {uid: record_of(self.direct(twin, "info", str(uid))) for uid in ids}
        verified = record_of(self.direct(twin, "verify"))
        self.assertEqual(self.direct(twin, "status"), {"ok": True, "state": 0})

        self.assertEqual(bytes(self.busctl_call("door1", "Version")[0]), version)
        self.assertEqual(bytes(self.gdbus_call("door1", "Version")[0]), version)
        self.assertEqual(own.version(), version)
        text = version.split(b"\0")[0].decode()
        self.assertEqual(self.busctl_call("door1", "VersionText"), [text])
        self.assertEqual(self.gdbus_call("door1", "VersionText"), [text])
        self.assertEqual(own.version_text(), text)

        self.assertEqual(self.busctl_call("door1", "UserIds"), [ids])
        self.assertEqual(self.gdbus_call("door1", "UserIds"), [ids])
        self.assertEqual(own.user_ids(), ids)
        for uid, (rid, data, attr) in records.items():
            self.assertEqual(self.busctl_call("door1", "User", "q", str(uid)), [rid, list(data), attr])
            self.assertEqual(self.gdbus_call("door1", "User", str(uid)), [rid, list(data), attr])
            self.assertEqual(own.user(uid), enrolink.User(rid, data, attr))
        rid, data, attr = verified
        self.assertEqual(self.busctl_call("door1", "Verify"), [rid, list(data), attr])
        self.assertEqual(self.gdbus_call("door1", "Verify"), [rid, list(data), attr])
        self.assertEqual(own.verify(), enrolink.User(rid, data, attr))
        self.assertEqual(own.verify().name, "Jos\u00e9 M\u00fcller")

        self.assertEqual(self.busctl_call("door1", "Status"), [])
        self.assertEqual(self.gdbus_call("door1", "Status"), [])
        self.assertIsNone(own.status())

    def test_changing_methods_do_what_direct_use_does(self):
        direct_store, bus_store = store_with_users(self)
        twin = self.sim(users=direct_store)
        served = self.sim(users=bus_store)
        self.service({"door1": served.device})
        own = self.own("door1")

        # Enrol the same users both ways: the same ids, the same records.
        self.assertEqual(self.direct(twin, "enroll", "--name", "carol", "--attr", "3"), {"ok": True, "id": 3})
        self.assertEqual(self.busctl_call("door1", "Enroll", "syyy", "carol", "3", "0", "0"), [3])
        self.assertEqual(self.direct(twin, "enroll", "--name", "dave"), {"ok": True, "id": 4})
        self.assertEqual(self.gdbus_call("door1", "Enroll", "dave", "0", "0", "0"), [4])
        self.assertEqual(self.direct(twin, "enroll", "--name", "eve", "--attr", "5"), {"ok": True, "id": 5})
        self.assertEqual(own.enroll(b"eve", attr=5), 5)
        self.assertEqual(self.direct(twin, "enroll", "--name", "fay"), {"ok": True, "id": 6})
        self.assertEqual(self.busctl_call("door1", "EnrollData", "ayyyy", "3", "102", "97", "121",
                                          "0", "0", "0"), [6])
        for uid in range(1, 7):
            self.assertEqual(own.user(uid), enrolink.User(*record_of(self.direct(twin, "info", str(uid)))))

        # Delete both ways; the stores end alike.
        self.assertEqual(self.direct(twin, "delete", "2"), {"ok": True})
        self.assertEqual(self.busctl_call("door1", "DeleteUser", "q", "2"), [])
        self.assertEqual(self.direct(twin, "delete", "3"), {"ok": True})
        self.assertEqual(self.gdbus_call("door1", "DeleteUser", "3"), [])
        self.assertEqual(self.direct(twin, "delete", "4"), {"ok": True})
        own.delete(4)
        self.assertEqual(own.user_ids(), self.direct(twin, "users")["ids"])
        self.assertEqual(self.direct(twin, "reset"), {"ok": True})
        self.assertEqual(self.gdbus_call("door1", "Reset"), [])
        own.reset()
        self.assertEqual(self.direct(twin, "delete-all"), {"ok": True})
        self.assertEqual(self.gdbus_call("door1", "DeleteAllUsers"), [])
        self.assertEqual(own.user_ids(), [])
        own.delete_all()
        self.assertEqual(self.busctl_call("door1", "DeleteAllUsers"), [])
        with open(direct_store) as a, open(bus_store) as b:
            self.assertEqual(a.read(), b.read())

    def test_properties_and_the_object_manager(self):
        first = self.sim()
        second = self.sim()
        before = time.time()
        self.service({"door1": first.device, "lobby-2": second.device})
        own = self.own("door1")
        own.status()
        after = time.time()
        get = self.busctl("--json=short", "get-property", BUS_NAME, MODULES + "door1", INTERFACE,
                          "Name", "Device", "Online", "QueueLimit", "LastAnswer")
        values = [json.loads(line)["data"] for line in get.stdout.splitlines()]
        self.assertEqual(values[:4], ["door1", first.device, True, 16])
        self.assertLessEqual(before * 1e6, values[4])
        self.assertLessEqual(values[4], after * 1e6)
        self.assertEqual(enrolink_bus.modules(self.bus.address),
                         [("door1", first.device, True), ("lobby-2", second.device, True)])
        # A name that is not a path element is escaped as sd-bus escapes it.
        self.assertEqual(self.busctl_call("lobby_2d2", "VersionText"), ["enrolink-sim 1.0"])
        tree = self.busctl("tree", "--list", BUS_NAME).stdout.split()
        self.assertEqual(sorted(tree), ["/", "/org", "/org/enrolink1", "/org/enrolink1/modules",
                                        "/org/enrolink1/modules/door1",
                                        "/org/enrolink1/modules/lobby_2d2"])

    def test_users_changed_after_each_change_and_only_then(self):
        sim = self.sim()
        self.service({"door1": sim.device})
        signals = Signals(self.bus.address)
        self.addCleanup(signals.stop)
        time.sleep(0.3)  # gdbus monitor has subscribed
        own = self.own("door1")
        expected = 0
        for change, reads in ((lambda: own.enroll("amy"), lambda: own.user(1)),
                              (lambda: own.enroll(b"ben"), own.user_ids),
                              (lambda: own.delete(1), own.version),
                              (own.delete_all, own.status)):
            change()
            expected += 1
            signals.wait_for_count("org.enrolink1.Module.UsersChanged", expected)
            reads()  # a read changes nothing
        with self.assertRaises(enrolink.ModuleRefused):
            own.delete(1)  # refused: nothing changed
        own.reset()
        time.sleep(0.3)
        changed = [line for line in signals.lines if "UsersChanged" in line]
        self.assertEqual(len(changed), 4, signals.lines)
        self.assertTrue(all(line.endswith("org.enrolink1.Module.UsersChanged ()") for line in changed),
                        changed)


def interface_of(xml_text):
    """The module interface of an introspection document, as comparable data."""
    root = ET.fromstring(xml_text)
    found = [node for node in root.iter("interface") if node.get("name") == INTERFACE]
    assert len(found) == 1, "one org.enrolink1.Module interface"

    def described(node):
        return (node.tag, tuple(sorted(node.attrib.items())),
                tuple(described(child) for child in node))

    return described(found[0])


class Introspection(ServiceCase):
    def test_the_running_service_matches_the_shipped_xml(self):
        sim = self.sim()
        self.service({"door1": sim.device})
        with open(os.path.join(SHARE, "org.enrolink1.Module.xml")) as file:
            shipped = interface_of(file.read())
        through_busctl = self.busctl("--json=short", "call", BUS_NAME, MODULES + "door1",
                                     "org.freedesktop.DBus.Introspectable", "Introspect")
        self.assertEqual(interface_of(json.loads(through_busctl.stdout)["data"][0]), shipped)
        through_gdbus = subprocess.run(["gdbus", "introspect", "--address", self.bus.address, "--dest",
                                        BUS_NAME, "--object-path", MODULES + "door1", "--xml"],
                                       capture_output=True, text=True, timeout=30)
        self.assertEqual(interface_of(through_gdbus.stdout), shipped)


    def test_the_shipped_xml_is_protocol_json_s_bus_entries(self):
        # Every command's methods, in the rows' order, with their arguments'
        # types and names: a command or an argument added to protocol.json
        # without its XML fails here (and the service serves the rows).
        with open(os.path.join(HERE, "..", "..", "protocol", "protocol.json")) as file:
            rows = json.load(file)["commands"]
        with open(os.path.join(SHARE, "org.enrolink1.Module.xml")) as file:
            (interface,) = [node for node in ET.fromstring(file.read()).iter("interface")
                            if node.get("name") == INTERFACE]

        def arguments(method, direction):
            return [f"{arg.get('type')} {arg.get('name')}" for arg in method.iter("arg")
                    if arg.get("direction") == direction]

        shipped = [(method.get("name"), arguments(method, "in"), arguments(method, "out"))
                   for method in interface.iter("method")]
        from_rows = [(method["name"], method["in"], method["out"])
                     for row in rows for method in row["bus"]["methods"]]
        # The commands' methods, then the service's own.
        self.assertEqual(shipped, from_rows + [("GetCallerAccess", [], ["as roles", "a{ss} groups"]),
                                               ("Cancel", [], ["u cancelled"])])


class Failures(ServiceCase):
    """A failure of the module is the D-Bus error of its kind, with the
    kind, stage, code and state that direct use reports."""

    def test_each_kind_as_direct_use_reports_it(self):
        cases = [
            # (simulator options, tool command, method and its arguments for gdbus)
            (["--fault", "drop"], ["status"], ("Status",)),
            (["--fault", "corrupt-checksum"], ["version"], ("Version",)),
            (["--fault", "truncate"], ["version"], ("Version",)),
            (["--fault", "notice-first"], ["status"], ("Status",)),
            ([], ["info", "9"], ("User", "9")),
            (["--not-ready", "5"], ["status"], ("Status",)),
            (["--fail-verify", "6"], ["verify"], ("Verify",)),
        ]
        for options, command, call in cases:
            with self.subTest(options=options, command=command):
                twin = self.sim(*options)
                served = self.sim(*options)
                with Service(ENROLINKD, self.bus, {"m": served.device}):
                    self.check_failure(twin, command, call)

    # Said of a call whose request went out and whose whole answer never
    # came: the module may have carried it out.
    MAYBE = "; the request was sent: the module may have carried it out"

    def check_failure(self, twin, command, call):
        expected = self.direct(twin, *command)["error"]
        # Direct use says so as the service does.
        words = expected["message"]
        self.assertEqual(words.endswith(self.MAYBE), expected["kind"] in ("no-answer", "bad-frame"),
                         words)
        done = self.gdbus("m", *call)
        self.assertEqual(done.returncode, 1)
        name = "org.enrolink1.Error." + "".join(
            part.capitalize() for part in expected["kind"].split("-"))
        # GLib takes an error's words only from a body of one string: gdbus
        # names the error and the body's type.
        self.assertEqual(done.stderr.strip(),
                         f"Error: GDBus.Error:{name}: Error return with body of type \u201c(sa{{sv}})\u201d:")
        # The error's value, as a program reads it: every one of these came
        # after the whole request was written.
        fields = {"kind": ("s", expected["kind"]), "stage": ("i", expected.get("stage", 0)),
                  "sent": ("b", True)}
        for key in ("code", "state"):
            if key in expected:
                fields[key] = ("u", expected[key])
        connection = open_dbus_connection(bus=self.bus.address)
        self.addCleanup(connection.close)
        reply = connection.send_and_get_reply(new_method_call(
            DBusAddress(MODULES + "m", bus_name=BUS_NAME, interface=INTERFACE), call[0],
            "q" if call[1:] else None, tuple(map(int, call[1:]))), timeout=40)
        self.assertEqual((reply.header.message_type, reply.header.fields[HeaderFields.error_name],
                          reply.header.fields[HeaderFields.signature], reply.body),
                         (MessageType.error, name, "sa{sv}", (words, fields)))
        with self.assertRaises(enrolink.Error) as raised:
            getattr(self.own("m"), {"Status": "status", "Version": "version", "User": "user",
                                    "Verify": "verify"}[call[0]])(*map(int, call[1:]))
        self.assertEqual(type(raised.exception).__name__, enrolink._errors.class_of(
            expected["kind"]).__name__)
        self.assertEqual((raised.exception.kind, raised.exception.stage, raised.exception.code,
                          raised.exception.state, raised.exception.sent, str(raised.exception)),
                         (expected["kind"], expected.get("stage", 0), expected.get("code"),
                          expected.get("state"), True, words))

    def test_a_change_that_may_have_happened(self):
        # The deletion went out and no answer came: the module may have
        # deleted the user, so the caller, the audit and UsersChanged say so.
        sim = self.sim(*self.scenario("delete fault drop"))
        service = self.service({"door1": sim.device})
        self.busctl_call("door1", "Status")
        signals = Signals(self.bus.address)
        self.addCleanup(signals.stop)
        time.sleep(0.3)  # gdbus monitor has subscribed
        since = signals.mark()
        done = self.busctl("call", BUS_NAME, MODULES + "door1", INTERFACE, "DeleteUser", "q", "1")
        self.assertEqual(done.stderr, "Call failed: no answer from the module" + self.MAYBE + "\n")
        signals.wait_for("org.enrolink1.Module.UsersChanged", since)
        self.assertEqual(service.audit()[-1].split(") ", 1)[1],
                         "may have deleted user 1 on door1: no answer from the module")

    def test_bad_arguments_send_nothing(self):
        sim = self.sim()
        self.service({"door1": sim.device})
        cases = [
            (["User", "s", "seven"], "Invalid argument"),
            (["User", "u", "70000"], "Invalid argument"),
            (["DeleteUser", "u", "3"], "Invalid argument"),
            (["Enroll", "syyy", "x" * 33, "0", "0", "0"],
             "the name holds at most 32 bytes, not 33"),
            (["EnrollData", "ayyyy", "40000", *(["1"] * 40000), "0", "0", "0"],
             "the user data holds at most 32 bytes, not 40000"),
            (["Enroll", "sy", "x", "0"], "Invalid argument"),
            (["Status", "y", "1"], "Invalid argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:3]):
                done = self.busctl("call", BUS_NAME, MODULES + "door1", INTERFACE, *args)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
        done = self.busctl("call", BUS_NAME, MODULES + "door1", INTERFACE, "Enroll", "syyy",
                           "\u00e9" * 17, "0", "0", "0")
        self.assertEqual(done.stderr, "Call failed: the name holds at most 32 bytes, not 34\n")
        with self.assertRaises(ValueError):
            self.own("door1").user(65536)
        self.assertEqual(sim.requests(), [])
        # The module is still served, and the next call is the first it sees.
        self.assertEqual(self.busctl_call("door1", "Status"), [])
        self.assertEqual(len(sim.requests()), 1)


class PipelinedClient:
    """A connection of its own that sends calls without waiting for their
    replies, and collects the replies by the calls' serials."""

    def __init__(self, address, module):
        self.connection = open_dbus_connection(bus=address)
        self.door = DBusAddress(MODULES + module, bus_name=BUS_NAME, interface=INTERFACE)
        self.serials = []
        self.got = {}

    def send(self, calls):
        """Sends (method, signature, arguments) each; their serials."""
        sent = []
        for method, signature, args in calls:
            serial = 1000 + len(self.serials)
            self.connection.send(new_method_call(self.door, method, signature, args), serial=serial)
            self.serials.append(serial)
            sent.append(serial)
        return sent

    def replies(self, serials=None):
        """The replies to `serials` (every call sent so far), in their order."""
        serials = list(self.serials if serials is None else serials)
        while any(serial not in self.got for serial in serials):
            message = self.connection.receive(timeout=30)
            if message.header.fields.get(HeaderFields.reply_serial) is not None:
                self.got[message.header.fields[HeaderFields.reply_serial]] = message
        return [self.got[serial] for serial in serials]

    def close(self):
        self.connection.close()


class Queue(ServiceCase):
    """One call at a time, each client's in its order and the clients taking
    turns, at most QueueLimit of one client waiting;
    a waiting call whose client went is never sent."""

    def call_in_background(self, module, method, *args):
        """busctl making the call in its own process; a list that gets
        (exit status, output) when it ends."""
        proc = subprocess.Popen(["busctl", f"--address={self.bus.address}", "--timeout=40", "call",
                                 BUS_NAME, MODULES + module, INTERFACE, method, *args],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(proc.communicate)
        return proc

    def test_each_client_has_its_own_bound(self):
        sim = self.sim(*self.scenario("users delay 400"))
        self.service({"door1": sim.device}, "--queue", "2")
        # One in progress, two waiting: the fourth is beyond this client's bound.
        started = time.monotonic()
        first = self.pipelined("door1", [("UserIds", None, ()), *[("Status", None, ())] * 3])
        time.sleep(0.1)
        # Another client's call still waits its turn.
        other = self.pipelined("door1", [("VersionText", None, ())])
        replies = first.replies()
        self.assertEqual([reply.header.message_type for reply in replies[:3]],
                         [MessageType.method_return] * 3)
        busy = replies[3]
        self.assertEqual((busy.header.fields[HeaderFields.error_name], busy.body),
                         ("org.enrolink1.Error.Busy",
                          ("you have 2 calls waiting for door1, your bound: try again later",
                           {"kind": ("s", "unknown"), "stage": ("i", 0), "sent": ("b", False)})))
        self.assertEqual(other.replies()[0].body, ("enrolink-sim 1.0",))
        self.assertLess(time.monotonic() - started, 5)

    def test_clients_take_turns(self):
        sim = self.sim(*self.scenario("users delay 300"))
        self.service({"door1": sim.device})
        greedy = self.pipelined("door1", [("UserIds", None, ()),
                                          *[("User", "q", (uid,)) for uid in range(11, 16)]])
        time.sleep(0.1)  # all five wait behind the first
        late = self.pipelined("door1", [("User", "q", (99,))])
        greedy.replies()
        late.replies()
        # The late client's first call runs after one call of the other, not
        # after all five.
        self.assertEqual([request.split(" -> ")[0].split(") ", 1)[1] if ") " in request else request
                          for request in sim.requests()],
                         ["[]", "[00 0b]", "[00 63]", "[00 0c]", "[00 0d]", "[00 0e]", "[00 0f]"])

    def test_a_client_cancels_its_own_calls(self):
        sim = self.sim(*self.scenario("verify delay 3000"))
        self.service({"door1": sim.device})
        mine = self.pipelined("door1", [("Verify", None, ()), ("Status", None, ()),
                                        ("Status", None, ())])
        time.sleep(0.2)
        other = self.pipelined("door1", [("VersionText", None, ())])
        time.sleep(0.1)
        # The Cancel goes on the same connection as the calls it cancels.
        started = time.monotonic()
        calls = list(mine.serials)
        (cancel,) = mine.send([("Cancel", None, ())])
        self.assertEqual(mine.replies([cancel])[0].body, (3,))
        replies = mine.replies(calls)
        self.assertLess(time.monotonic() - started, 0.5)  # not the 3 s of the verification
        self.assertEqual([(reply.header.fields[HeaderFields.error_name], reply.body[1]["sent"])
                          for reply in replies],
                         [("org.enrolink1.Error.Cancelled", ("b", True)),
                          ("org.enrolink1.Error.Cancelled", ("b", False)),
                          ("org.enrolink1.Error.Cancelled", ("b", False))])
        # Another client's call is not touched: it runs next (whatever the
        # module, still busy with the verification, makes of it).
        self.assertNotEqual(other.replies()[0].header.fields.get(HeaderFields.error_name),
                            "org.enrolink1.Error.Cancelled")
        # The cancelled waiting calls never reached the module.
        self.assertEqual([request.split()[1] for request in sim.requests()][:1], ["verify"])
        self.assertNotIn("status", [request.split()[1] for request in sim.requests()])

    def test_a_client_that_leaves_has_its_waiting_call_dropped(self):
        sim = self.sim(*self.scenario("users delay 400"))
        service = self.service({"door1": sim.device})
        first = self.call_in_background("door1", "UserIds")
        time.sleep(0.1)
        leaving = self.call_in_background("door1", "DeleteUser", "q", "7")
        time.sleep(0.1)
        leaving.kill()
        leaving.wait()
        after = self.call_in_background("door1", "VersionText")
        self.assertEqual(first.wait(timeout=10), 0)
        self.assertEqual(after.wait(timeout=10), 0)
        self.assertEqual([request.split()[1] for request in sim.requests()], ["users", "version"])
        self.assertTrue(any(line.endswith("left before: delete user 7 on door1 (not sent)")
                            for line in service.audit()), service.audit())


class Signals:
    """The service's signals on a connection of its own, in the background."""

    def __init__(self, address):
        self.proc = subprocess.Popen(
            ["gdbus", "monitor", "--address", address, "--dest", BUS_NAME],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def mark(self):
        """Where the signals from now on begin, for wait_for."""
        return len(self.lines)

    def wait_for(self, text, since=0, timeout=10):
        """Waits for a signal of `text` after the mark `since`; when it came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.lines[since:]):
                return time.monotonic()
            time.sleep(0.01)
        raise AssertionError(f"no signal {text!r} in {self.lines}")

    def wait_for_count(self, text, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sum(1 for line in self.lines if text in line) >= count:
                return
            time.sleep(0.01)
        raise AssertionError(f"not {count} signals {text!r} in {self.lines}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join(timeout=5)
        self.proc.stdout.close()


class Faults(ServiceCase):
    def signals(self):
        signals = Signals(self.bus.address)
        self.addCleanup(signals.stop)
        time.sleep(0.3)  # gdbus monitor has subscribed
        return signals

    def test_unplug_and_replug_at_the_same_path(self):
        door = self.link("door1")
        sim = self.sim(*self.scenario("verify delay 3000"), link=door)
        self.service({"door1": door})
        own = self.own("door1")
        own.status()  # online
        signals = self.signals()
        connection = open_dbus_connection(bus=self.bus.address)
        self.addCleanup(connection.close)
        replies = []
        slow = threading.Thread(target=lambda: replies.append(connection.send_and_get_reply(
            new_method_call(DBusAddress(MODULES + "door1", bus_name=BUS_NAME, interface=INTERFACE),
                            "Verify"), timeout=40)))
        slow.start()
        time.sleep(0.3)
        since = signals.mark()
        unplugged = time.monotonic()
        sim.stop()
        went = signals.wait_for("org.enrolink1.Module.WentOffline", since)
        self.assertLess(went - unplugged, 1.0)
        slow.join(timeout=10)
        self.assertLess(time.monotonic() - unplugged, 1.5)  # not the 36 s of a verification
        (reply,) = replies
        self.assertEqual(reply.header.fields[HeaderFields.error_name], "org.enrolink1.Error.Port")
        words, fields = reply.body
        self.assertEqual(words, f"'{door}' hung up (the device went away); the request was sent: "
                                "the module may have carried it out")
        # The request had gone out: the module may have acted on it.
        self.assertEqual(fields, {"kind": ("s", "port"), "stage": ("i", 0), "sent": ("b", True),
                                  "device": ("s", door)})
        started = time.monotonic()
        with self.assertRaises(enrolink.PortError) as raised:
            own.status()
        self.assertLess(time.monotonic() - started, 0.2)
        self.assertEqual((str(raised.exception), raised.exception.stage, raised.exception.sent),
                         (f"cannot open {door}: No such file or directory", 0, False))
        self.assertFalse(own.online)

        back = self.sim(link=door)
        signals.wait_for("org.enrolink1.Module.WentOnline", since)
        self.assertTrue(own.online)
        own.status()
        self.assertEqual(len(back.requests()), 1)

    def test_hang_up_and_return_through_the_simulator(self):
        door = self.link("door1")
        sim = self.sim(link=door)
        service = self.service({"door1": door})
        own = self.own("door1")
        own.status()
        signals = self.signals()
        since = signals.mark()
        # The signal's error, as the package's client reads it.
        listener = open_dbus_connection(bus=self.bus.address)
        self.addCleanup(listener.close)
        rule = MatchRule(type="signal", interface=INTERFACE, member="WentOffline", path=MODULES + "door1")
        listener.send_and_get_reply(message_bus.AddMatch(rule), timeout=5)
        with listener.filter(rule) as heard:
            self.assertEqual(sim.control("hangup 500"), "ok")
            went = enrolink_bus.error_of(listener.recv_until_filtered(heard, timeout=5))
        self.assertEqual((type(went), str(went), went.stage, went.sent),
                         (enrolink.PortError, f"'{door}' hung up (the device went away)", 0, False))
        signals.wait_for("WentOffline", since)
        signals.wait_for("PropertiesChanged ('org.enrolink1.Module', {'Online': <false>}", since)
        with self.assertRaises(enrolink.PortError):
            own.version()
        sim.next_device()
        signals.wait_for("WentOnline", since)
        signals.wait_for("PropertiesChanged ('org.enrolink1.Module', {'Online': <true>}", since)
        self.assertEqual(own.version_text(), "enrolink-sim 1.0")
        signals.wait_for("PropertiesChanged ('org.enrolink1.Module', {'LastAnswer': <uint64 ", since)
        # Each change is a line of the service's log, with its reason.
        lines = [line for line in service.log().splitlines() if line.startswith("enrolinkd: door1 is ")]
        # (while it is away, each new reason too: the link dangles).
        self.assertEqual(lines[:2] + lines[-1:],
                         [f"enrolinkd: door1 is online ('{door}')",
                          f"enrolinkd: door1 is offline: '{door}' hung up (the device went away)",
                          f"enrolinkd: door1 is online ('{door}')"])

    # Modules that misbehave, each beside one that answers: a call to the
    # misbehaving one takes its budget (or ends at once), and the answering
    # one's calls go on as if it were alone.
    MISBEHAVING = {
        "silent": ["--delay", "100000"],
        "sends garbage": ["--fault", "garbage"],
        "answers half": ["--fault", "truncate"],
        "never answers": ["--fault", "drop"],
    }

    def test_a_module_that_misbehaves_delays_no_other(self):
        for case, options in self.MISBEHAVING.items():
            with self.subTest(case):
                bad, good = self.sim(*options), self.sim("--delay", "5")
                service = self.service({"bad": bad.device, "good": good.device})
                own_bad, own_good = self.own("bad"), self.own("good")
                own_good.status()
                alone = []
                for _ in range(10):
                    started = time.monotonic()
                    own_good.status()
                    alone.append(time.monotonic() - started)
                stop = threading.Event()
                failed = []

                def keep_bad_busy():
                    client = enrolink_bus.Module("bad", bus=self.bus.address)
                    while not stop.is_set():
                        try:
                            client.status()
                        except enrolink.Error as error:
                            failed.append(error.kind)
                    client.close()

                busy = threading.Thread(target=keep_bad_busy)
                busy.start()
                time.sleep(0.05)
                beside = []
                for _ in range(20):
                    started = time.monotonic()
                    own_good.status()
                    beside.append(time.monotonic() - started)
                stop.set()
                busy.join(timeout=5)
                self.assertTrue(failed)
                # The status query's budget is 200 ms: a call that waited for
                # the bad module's would take that long at least.
                self.assertLess(max(beside), 0.15, [round(b, 3) for b in beside])
                self.assertLess(sorted(beside)[10], sorted(alone)[5] + 0.02)
                service.close()

# N DeleteAllUsers calls one after the other, each answered within 5 s.
MANY_REFUSALS = r"""
import sys
from jeepney import DBusAddress, HeaderFields, new_method_call
from jeepney.io.blocking import open_dbus_connection
connection = open_dbus_connection(bus=sys.argv[1])
door = DBusAddress("/org/enrolink1/modules/door1", bus_name="org.enrolink1",
                   interface="org.enrolink1.Module")
count = int(sys.argv[2])
for _ in range(count):
    reply = connection.send_and_get_reply(new_method_call(door, "DeleteAllUsers"), timeout=5)
    assert reply.header.fields[HeaderFields.error_name] == "org.enrolink1.Error.Refused"
print(count, "refused in time")
"""


class StalledReader(ServiceCase):
    """What the service writes cannot hold it up: a reader that stops
    reading costs log lines, never a call."""

    loose = True  # the service itself refuses, and logs each refusal
    REFUSALS = 6000
    REFUSED = "was refused: delete all users on door1"

    def start(self, command=lambda args: args, **popen):
        """enrolinkd serving door1, once it has its name; `command` wraps
        its command line, `popen` says where its output goes."""
        config = os.path.join(self.folder, "stalled.conf")
        with open(config, "w") as file:
            if self.bus.groups.file is None:
                file.write(f"manage-group = {self.bus.groups.manage}\n")
            self.device = self.sim().device
            file.write(f"[door1]\ndevice = {self.device}\n")
        service = subprocess.Popen(
            command(self.bus.groups.command(emulated([ENROLINKD, "--bus", self.bus.address,
                                                      "--config", config]))),
            stdout=subprocess.DEVNULL, **popen)
        self.addCleanup(service.wait)  # after the kill: cleanups run last first
        self.addCleanup(service.kill)
        connection = open_dbus_connection(bus=self.bus.address)
        self.addCleanup(connection.close)
        deadline = time.monotonic() + 10
        while not connection.send_and_get_reply(message_bus.NameHasOwner(BUS_NAME)).body[0]:
            self.assertLess(time.monotonic(), deadline, "enrolinkd did not take its name")
            time.sleep(0.01)
        self.connection = connection
        return service

    def refuse(self, count):
        """`count` refusals of uid 65534, each answered within 5 s."""
        refused = subprocess.run(
            [HOST_PYTHON, "-c", MANY_REFUSALS, self.bus.address, str(count)], capture_output=True,
            text=True, timeout=60, preexec_fn=as_user(NOBODY, []))
        self.assertEqual(refused.stdout, f"{count} refused in time\n", refused.stderr)

    def assert_answers(self):
        door = DBusAddress(MODULES + "door1", bus_name=BUS_NAME, interface=INTERFACE)
        reply = self.connection.send_and_get_reply(new_method_call(door, "Status"), timeout=5)
        self.assertEqual(reply.header.message_type, MessageType.method_return)


@unittest.skipUnless(OWN_GROUP_FILES, "a client of another uid needs root and a mount namespace")
class StalledLog(StalledReader):
    """A reader of the service's standard error that stops reading."""

    def test_every_call_is_answered_while_nobody_reads_the_log(self):
        service = self.start(stderr=subprocess.PIPE)  # never read until the end
        # Each refusal of uid 65534 is answered at once, with an audit line
        # of about 60 bytes: 6,000 of them are more than the pipe and the
        # service's buffer hold together.
        self.refuse(self.REFUSALS)
        self.assert_answers()
        service.terminate()
        _, log = service.communicate(timeout=10)
        lines = log.decode().splitlines()
        audited = sum(1 for line in lines if line.endswith(self.REFUSED))
        dropped = [line for line in lines if line.endswith(" dropped: standard error did not keep up")]
        # Every line written or counted as dropped, in one note.
        self.assertEqual(len(dropped), 1, lines[-3:])
        self.assertEqual(int(dropped[0].split()[1]) + audited, self.REFUSALS)


def journal_entry(datagram):
    """The fields of one entry in the journal's native form (NAME=value
    lines; a value with a line end as NAME, a line end, its length in 8
    bytes little endian, and it)."""
    fields, at = {}, 0
    while at < len(datagram):
        end = datagram.index(b"\n", at)
        if b"=" in datagram[at:end]:
            name, value = datagram[at:end].split(b"=", 1)
            at = end + 1
        else:
            name, size = datagram[at:end], int.from_bytes(datagram[end + 1:end + 9], "little")
            value, at = datagram[end + 9:end + 9 + size], end + 9 + size + 1
        fields[name.decode()] = value.decode()
    return fields


@unittest.skipUnless(OWN_GROUP_FILES, "a client of another uid and a journal socket of the test's own "
                     "need root and a mount namespace")
@unittest.skipUnless(os.path.isdir("/run/systemd"), "no /run/systemd to mount the test's journal on")
class StalledJournal(StalledReader):
    """Under systemd the service writes to the journal's native socket
    (standard error is the journal's stream: JOURNAL_STREAM names it). Here
    that socket is a datagram socket of the test's that nobody reads, at
    /run/systemd/journal/socket in a mount namespace of the service's own:
    the machine's journal is never touched. Each entry is sent without
    waiting; what the socket does not take is dropped, and counted."""

    def journal(self):
        """The test's journal socket, taking as little as the kernel lets
        it; its folder is the service's /run/systemd."""
        run = os.path.join(self.folder, "run-systemd")
        os.makedirs(os.path.join(run, "journal"))
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(journal.close)
        journal.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        journal.bind(os.path.join(run, "journal", "socket"))
        os.chmod(journal.getsockname(), 0o666)
        return run, journal

    @staticmethod
    def entries(journal):
        """The entries the socket holds, taken now."""
        taken = []
        while True:
            try:
                taken.append(journal_entry(journal.recv(65536, socket.MSG_DONTWAIT)))
            except BlockingIOError:
                return taken

    def test_every_call_is_answered_while_nobody_reads_the_journal(self):
        run, journal = self.journal()
        stream = open(os.path.join(self.folder, "stream"), "w")  # standard error: "the journal's"
        self.addCleanup(stream.close)
        known = os.fstat(stream.fileno())
        self.start(lambda args: ["unshare", "--mount", "sh", "-c",
                                 'mount --bind "$0" /run/systemd && exec "$@"', run, *args],
                   stderr=stream, env=dict(os.environ, JOURNAL_STREAM=f"{known.st_dev}:{known.st_ino}"))
        started = time.monotonic()
        self.refuse(self.REFUSALS)
        took = time.monotonic() - started
        self.assert_answers()
        held = self.entries(journal)  # what the socket took before it was full
        self.assertTrue(held, "the service wrote to the test's journal")
        self.assertEqual(os.path.getsize(stream.name), 0, "nothing went to standard error")
        refusals = [entry for entry in held if entry["MESSAGE"].endswith(self.REFUSED)]
        self.assertLess(len(refusals), self.REFUSALS, "the socket took them all: nothing was stalled")
        # Read again, the journal gets the count of what it missed first,
        # then the next entry.
        self.refuse(1)
        note, entry = self.entries(journal)
        self.assertEqual({key: note[key] for key in ("PRIORITY", "SYSLOG_IDENTIFIER")},
                         {"PRIORITY": "4", "SYSLOG_IDENTIFIER": "enrolinkd"})
        self.assertRegex(note["MESSAGE"], r"^enrolinkd: \d+ journal entries dropped: the journal did not keep up$")
        self.assertEqual(int(note["MESSAGE"].split()[1]) + len(refusals), self.REFUSALS, took)
        self.assertRegex(entry.pop("MESSAGE"), r"^uid 65534 \(pid \d+\) " + self.REFUSED + "$")
        self.assertEqual(entry, {"PRIORITY": "5", "SYSLOG_IDENTIFIER": "enrolinkd",
                                 "MESSAGE_ID": "50e2196612df4364a4091b82c86edcf6", "MODULE": "door1",
                                 "DEVICE": self.device, "CALLER_UID": "65534"})


class Reload(ServiceCase):
    """SIGHUP (systemctl reload) reads the configuration again: modules come
    and go, a changed one starts again, and the others' calls go on."""

    def wait_for_log(self, service, text):
        deadline = time.monotonic() + 10
        while text not in service.log():
            self.assertLess(time.monotonic(), deadline, service.log())
            time.sleep(0.01)

    def write_config(self, service, modules, extra=""):
        with open(service.config, "w") as file:
            if self.bus.groups.file is None:
                file.write(f"verify-group = {self.bus.groups.verify}\n"
                           f"manage-group = {self.bus.groups.manage}\n")
            file.write(extra)
            for name, device in modules.items():
                file.write(f"\n[{name}]\ndevice = {device}\n")

    def test_modules_added_removed_and_kept(self):
        kept = self.sim(*self.scenario("users delay 1000"))
        dropped, added = self.sim(), self.sim()
        service = self.service({"door1": kept.device, "door2": dropped.device})
        slow = self.pipelined("door1", [("UserIds", None, ())])
        time.sleep(0.2)  # in progress
        self.write_config(service, {"door1": kept.device, "door3": added.device})
        os.kill(service.proc.pid, signal.SIGHUP)
        self.wait_for_log(service, "enrolinkd: the configuration was reloaded")
        # The kept module's call went on through the reload.
        self.assertEqual(slow.replies()[0].header.message_type, MessageType.method_return)
        self.assertEqual(self.busctl_call("door3", "VersionText"), ["enrolink-sim 1.0"])
        gone = self.busctl("call", BUS_NAME, MODULES + "door2", INTERFACE, "Status")
        self.assertEqual(gone.returncode, 1)
        self.assertIn("Unknown object", gone.stderr)
        lines = service.log().splitlines()
        self.assertEqual(lines[lines.index("enrolinkd: no longer serving door2"):][:3], [
            "enrolinkd: no longer serving door2",
            f"enrolinkd: serving door3 ('{added.device}') at {MODULES}door3",
            "enrolinkd: the configuration was reloaded"])
        self.assertEqual(len([r for r in kept.requests() if " users " in r]), 1)

    def test_counters_count_every_outcome_and_survive_a_reload(self):
        sim = self.sim()
        service = self.service({"door1": sim.device})
        for _ in range(2):
            self.busctl_call("door1", "Status")
        self.busctl("call", BUS_NAME, MODULES + "door1", INTERFACE, "User", "q", "9")  # no such user
        self.busctl("call", BUS_NAME, MODULES + "door1", INTERFACE, "Enroll", "syyy", "x" * 33,
                    "0", "0", "0")  # too long a name: refused unsent

        def counters():
            return {name: self.get_property("door1", name)
                    for name in ("Calls", "Latency", "OfflineTransitions", "LastFailure")}
        before = counters()
        self.assertEqual(before["Calls"], {"Status": {"ok": 2}, "User": {"module-error": 1},
                                           "Enroll": {"usage": 1}})
        self.assertEqual(sum(before["Latency"]), 4)
        self.assertEqual(len(before["Latency"]), len(self.get_property("door1", "LatencyBoundsMs")) + 1)
        self.assertEqual(before["LastFailure"][0], "usage")
        self.assertEqual(before["OfflineTransitions"], 0)
        # A reload that starts the module again (its bound changed) keeps them.
        self.write_config(service, {"door1": sim.device}, extra="queue = 3\n")
        os.kill(service.proc.pid, signal.SIGHUP)
        self.wait_for_log(service, "enrolinkd: the configuration was reloaded")
        self.assertIn("enrolinkd: changed: door1", service.log())
        self.assertEqual(counters(), before)

    def test_a_bad_configuration_changes_nothing(self):
        sim = self.sim()
        service = self.service({"door1": sim.device})
        self.write_config(service, {"door1": sim.device}, extra="speed = 9600\n")
        os.kill(service.proc.pid, signal.SIGHUP)
        self.wait_for_log(service, "the configuration was not reloaded: serving as before")
        line = 3 if self.bus.groups.file is None else 1  # after the groups' lines, if any
        self.assertIn(f"enrolinkd: {service.config}:{line}: unknown key 'speed' before the first "
                      "section", service.log())
        self.assertEqual(self.busctl_call("door1", "VersionText"), ["enrolink-sim 1.0"])
        self.assertIsNone(service.proc.poll())


class Answering(ServiceCase):
    def test_a_probe_finds_a_module_that_stopped_answering(self):
        sim = self.sim()
        self.service({"door1": sim.device}, settings="probe = 1\n" if self.bus.groups.file else
                     f"verify-group = {self.bus.groups.verify}\nmanage-group = "
                     f"{self.bus.groups.manage}\nprobe = 1\n")
        deadline = time.monotonic() + 5
        while not self.get_property("door1", "Answering"):  # the first probe, after 1 s idle
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertEqual(self.get_property("door1", "Calls"), {})  # a probe is no call
        self.assertEqual(sim.control("status fault drop"), "ok")
        deadline = time.monotonic() + 5
        while self.get_property("door1", "Answering"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertTrue(self.get_property("door1", "Online"))
        self.assertGreaterEqual(sum(1 for r in sim.requests() if " status " in r), 2)

    def test_last_answer_is_told_at_most_once_a_second_and_its_latest_value_last(self):
        sim = self.sim()
        self.service({"door1": sim.device})
        own = self.own("door1")
        signals = Signals(self.bus.address)
        self.addCleanup(signals.stop)
        time.sleep(0.3)  # gdbus monitor has subscribed
        started = time.monotonic()
        while time.monotonic() - started < 1.5:  # about 140 answers
            own.status()
        time.sleep(1.2)  # the change still waiting goes out
        told = [int(line.split("<uint64 ")[1].split(">")[0]) for line in signals.lines
                if "'LastAnswer': <uint64 " in line]
        self.assertIn(len(told), (2, 3), f"{len(told)} LastAnswer changes told in 1.5 s")
        self.assertEqual(told[-1], self.get_property("door1", "LastAnswer"))
        self.assertEqual(told, sorted(told))

    def test_a_port_open_but_a_module_silent(self):
        silent, good = self.sim("--fault", "drop"), self.sim()
        self.service({"silent": silent.device, "good": good.device})
        for name in ("silent", "good"):
            self.busctl("call", BUS_NAME, MODULES + name, INTERFACE, "Status")

        def get(name, prop):
            done = self.busctl("--json=short", "get-property", BUS_NAME, MODULES + name, INTERFACE,
                               prop)
            return json.loads(done.stdout)["data"]
        self.assertEqual([(get(n, "Online"), get(n, "Answering")) for n in ("silent", "good")],
                         [(True, False), (True, True)])


class Tool(ServiceCase):
    """enrolink --bus ... --module NAME COMMAND: the output, JSON and exit
    status of direct use (a failure's "log" aside: it stays in the
    service); enrolink modules."""

    def test_every_command_as_direct_use(self):
        served = self.sim()
        twin = self.sim()
        self.service({"door1": served.device})
        commands = [["status"], ["version"], ["enroll", "--name", "alice", "--attr", "2"],
                    ["enroll", "--name", "bob"], ["users"], ["info", "1"], ["verify"], ["info", "9"],
                    ["delete", "1"], ["delete", "1"], ["delete-all"], ["reset"], ["users"]]
        for command in commands:
            for json_out in ([], ["--json"]):
                with self.subTest(command=command, json=bool(json_out)):
                    through = subprocess.run([CLI, "--bus", self.bus.address, "--module", "door1",
                                              *json_out, *command], capture_output=True, text=True,
                                             timeout=60)
                    direct = subprocess.run([CLI, "--device", twin.device, *json_out, *command],
                                            capture_output=True, text=True, timeout=60)
                    expected = direct.stdout
                    if json_out and direct.returncode != 0:
                        failure = json.loads(direct.stdout)
                        failure["error"]["log"] = []
                        expected = json.dumps(failure, separators=(",", ":")) + "\n"
                    self.assertEqual((through.returncode, through.stdout, through.stderr),
                                     (direct.returncode, expected, direct.stderr))

    def test_modules(self):
        first = self.sim()
        self.service({"door1": first.device, "lobby": self.link("gone")})
        self.own("door1").status()  # online once its line has opened the port
        done = subprocess.run([CLI, "--bus", self.bus.address, "modules"], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"door1\t{first.device}\tonline\nlobby\t{self.link('gone')}\toffline\n", ""))
        done = subprocess.run([CLI, "--bus", self.bus.address, "--json", "modules"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(json.loads(done.stdout), {"ok": True, "modules": [
            {"name": "door1", "device": first.device, "online": True},
            {"name": "lobby", "device": self.link("gone"), "online": False}]})
        # A port failure through the service names the module's device, not
        # the tool's default one.
        done = subprocess.run([CLI, "--bus", self.bus.address, "--module", "lobby", "--json",
                               "status"], capture_output=True, text=True, timeout=30)
        gone = self.link("gone")
        self.assertEqual((done.returncode, json.loads(done.stdout)), (1, {
            "ok": False, "command": "status", "error": {
                "kind": "port", "device": gone,
                "message": f"cannot open {gone}: No such file or directory", "log": []}}))

    def health(self, *args, bus=None):
        done = subprocess.run([CLI, "--bus", bus or self.bus.address, "health", *args],
                              capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout

    def test_health_with_the_monitoring_exit_codes(self):
        good, silent = self.sim(), self.sim("--fault", "drop")
        self.service({"door1": good.device, "silent": silent.device, "gone": self.link("gone")})
        self.busctl_call("door1", "Status")
        self.busctl("call", BUS_NAME, MODULES + "silent", INTERFACE, "Status")
        self.assertEqual(self.health(), (2, (
            "CRITICAL: 1 of 3 modules online and answering\n"
            "door1\tonline\tanswering\t1 call\t0 failed\n"
            "gone\toffline\tnot answering\t0 calls\t0 failed\n"
            "silent\tonline\tnot answering\t1 call\t1 failed\n")))
        self.assertEqual(self.health("--module", "door1"), (0, (
            "OK: 1 of 1 module online and answering\ndoor1\tonline\tanswering\t1 call\t0 failed\n")))
        self.assertEqual(self.health("--module", "silent")[0], 1)
        self.assertEqual(self.health("--module", "nope"),
                         (3, "UNKNOWN: enrolinkd serves no module 'nope'\n"))
        status, out = self.health("--json", "--module", "silent")
        self.assertEqual((status, json.loads(out)), (1, {"status": "WARNING", "modules": [
            {"name": "silent", "status": "WARNING", "online": True, "answering": False,
             "calls": 1, "failed": 1}]}))
        status, out = self.health("--prometheus", "--module", "door1")
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual([line for line in lines if not line.startswith("enrolink_call_duration")], [
            "# HELP enrolink_module_online Whether the module's port is open.",
            "# TYPE enrolink_module_online gauge",
            'enrolink_module_online{module="door1"} 1',
            "# HELP enrolink_module_answering Whether the module answered its last exchange.",
            "# TYPE enrolink_module_answering gauge",
            'enrolink_module_answering{module="door1"} 1',
            "# HELP enrolink_calls_total Calls by method and outcome (ok or the failure's kind).",
            "# TYPE enrolink_calls_total counter",
            'enrolink_calls_total{module="door1",method="Status",outcome="ok"} 1',
            "# HELP enrolink_offline_transitions_total How often the module went offline.",
            "# TYPE enrolink_offline_transitions_total counter",
            'enrolink_offline_transitions_total{module="door1"} 0',
            "# HELP enrolink_call_duration_seconds Calls by how long they took from their arrival "
            "to their answer.",
            "# TYPE enrolink_call_duration_seconds histogram"])
        buckets = [line for line in lines if line.startswith("enrolink_call_duration_seconds_bucket")]
        counts = [int(line.rsplit(" ", 1)[1]) for line in buckets]
        self.assertEqual(len(buckets), 12)
        self.assertEqual(counts, sorted(counts))  # cumulative
        self.assertTrue(buckets[-1].startswith('enrolink_call_duration_seconds_bucket{module="door1",'
                                               'le="+Inf"} '))
        self.assertEqual(counts[-1], 1)
        self.assertIn('enrolink_call_duration_seconds_count{module="door1"} 1', lines)
        # No service: unknown, and --prometheus leaves standard output empty.
        self.assertEqual(self.health("--prometheus", bus="unix:path=/nonexistent")[0:2], (3, ""))
        self.assertEqual(self.health(bus="unix:path=/nonexistent")[0], 3)

    def test_bad_usage_and_an_absent_service(self):
        cases = [
            (["--bus", self.bus.address, "status"], 2,
             "enrolink: --bus needs --module NAME (enrolink modules lists them) (see enrolink --help)\n"),
            (["--module", "door1", "status"], 2,
             "enrolink: --module names a module of enrolinkd: give --bus too (see enrolink --help)\n"),
            (["--bus", self.bus.address, "--module", "door1", "--trace", "status"], 2,
             "enrolink: --trace works on the port, which the service holds: not with --bus "
             "(see enrolink --help)\n"),
            (["--bus", self.bus.address, "--module", "door1", "--device", "/dev/x", "status"], 2,
             "enrolink: --device names a port, --bus a service: not both (see enrolink --help)\n"),
            (["--bus", self.bus.address, "--module", "door1", "info", "70000"], 2,
             "enrolink: ID must be a number from 0 to 65535, not '70000' (see enrolink --help)\n"),
            (["--bus", self.bus.address, "--module", "door1", "status"], 1,
             "enrolink: status failed: org.freedesktop.DBus.Error.ServiceUnknown: The name "
             "org.enrolink1 was not provided by any .service files\n"),
        ]
        for args, status, stderr in cases:
            with self.subTest(args=args):
                done = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", stderr))

    def test_a_service_that_never_answers_is_waited_for_three_budgets_and_a_margin(self):
        # In the service's place: a connection that holds its name and reads
        # the call, never answering it.
        stand_in = open_dbus_connection(bus=self.bus.address)
        self.addCleanup(stand_in.close)
        self.assertEqual(stand_in.send_and_get_reply(message_bus.RequestName(BUS_NAME)).body, (1,))
        started = time.monotonic()
        done = subprocess.run([CLI, "--bus", self.bus.address, "--module", "door1", "status"],
                              capture_output=True, text=True, timeout=30)
        waited = time.monotonic() - started
        # The status query's three budgets (3 x 200 ms) and 5 s, longer than
        # the service gives a call past its budgets to end.
        self.assertGreater(waited, 5.45)
        self.assertLess(waited, 7.0)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", (
            "enrolink: status failed: org.freedesktop.DBus.Error.Timeout: Connection timed out\n")))
        call = stand_in.receive(timeout=5)
        self.assertEqual([call.header.message_type] + [call.header.fields[field] for field in (
            HeaderFields.destination, HeaderFields.path, HeaderFields.interface, HeaderFields.member)],
            [MessageType.method_call, BUS_NAME, MODULES + "door1", INTERFACE, "Status"])


class Running(ServiceCase):
    """Its command line and configuration: bad ones refused, naming why."""

    def run_service(self, *args):
        return subprocess.run([ENROLINKD, "--bus", self.bus.address, *args], capture_output=True,
                              text=True, timeout=10)

    def test_bad_usage_and_configuration(self):
        config = os.path.join(self.folder, "conf")
        cases = [
            ([], "", "no module to serve: name one with --module NAME=PATH or in "
                     "/etc/enrolink/enrolinkd.conf"),
            (["--module", "door1"], "", "--module takes NAME=PATH, not 'door1'"),
            (["--module", "a/b=/dev/x"], "", "--module: module name 'a/b' must be 1 to 32 letters, "
                                             "digits, '_' or '-'"),
            (["--module", "x" * 33 + "=/dev/x"], "", "must be 1 to 32 letters"),
            (["--module", "a=/dev/x", "--module", "a=/dev/y"], "", "module a is named twice"),
            (["--queue", "0", "--module", "a=/dev/x"], "", "--queue must be a number from 1 to 1000"),
            (["--config", config], "[door1]\ndevice = /dev/x\nspeed = 9600\n",
             config + ":3: unknown key 'speed' in a module's section"),
            (["--config", config], "queue = many\n", config + ":1: queue must be a number"),
            (["--config", config], "[door1\n", config + ":1: a section is \"[NAME]\""),
            (["--config", config], "[door1]\n", config + ":1: module door1 has no device"),
            (["--config", config], "[door1]\ndevice = /dev/x\ndevice = /dev/y\n",
             config + ":3: device given twice in [door1] (first on line 2)"),
            (["--config", config], "queue = 4\nqueue = 5\n[a]\ndevice = /dev/x\n",
             config + ":2: queue given twice (first on line 1)"),
            (["--config", config], "[a]\ndevice = /dev/x\n[a]\ndevice = /dev/y\n",
             config + ":3: section [a] given twice (first on line 1)"),
            (["--config", config], "[a]\ndevice = /dev/x\0y\n", config + ":2: a NUL byte"),
            (["--config", config], "[a]\ndevice = /dev/null\n[b]\ndevice = /dev/../dev/null\n",
             "modules a and b name the same device '/dev/null'"),
            (["--config", os.path.join(self.folder, "none")], "", "cannot read "),
            (["stray"], "", "unexpected argument 'stray'"),
        ]
        for args, text, message in cases:
            with self.subTest(args=args, text=text):
                with open(config, "w") as file:
                    file.write(text)
                done = self.run_service("--config", "/dev/null", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertTrue(done.stderr.startswith("enrolinkd: "), done.stderr)

    def test_check_config_tells_every_problem_and_reads_the_drop_ins(self):
        config = os.path.join(self.folder, "enrolinkd.conf")
        with open(config, "w") as file:
            file.write("queue = 4\n[door1]\ndevice = /dev/null\n")
        os.mkdir(config + ".d")
        with open(os.path.join(config + ".d", "20-lobby.conf"), "w") as file:
            file.write("[lobby]\ndevice = /dev/zero\n")
        with open(os.path.join(config + ".d", "notes.txt"), "w") as file:
            file.write("not read: not a .conf\n")
        done = self.run_service("--check-config", config)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"{config}: good, 2 modules\n", ""))
        with open(os.path.join(config + ".d", "10-bad.conf"), "w") as file:
            file.write("[door2]\nspeed = 9600\n[door3]\ndevice = /dev/null\n")
        done = self.run_service("--check-config", config)
        bad = os.path.join(config + ".d", "10-bad.conf")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (2, "", (
            f"enrolinkd: {bad}:2: unknown key 'speed' in a module's section\n"
            f"enrolinkd: {bad}:1: module door2 has no device\n"
            "enrolinkd: modules door1 and door3 name the same device '/dev/null'\n")))

    def test_check_config_tells_a_configuration_naming_no_module_by_its_status(self):
        # 3 only when naming no module is the one problem: the package's first
        # installation enables the unit on 0 alone, and shows the problems of 2.
        config = os.path.join(self.folder, "enrolinkd.conf")
        none = ("enrolinkd: no module to serve: name one with --module NAME=PATH or in "
                "/etc/enrolink/enrolinkd.conf\n")
        cases = [
            ("# [door1]\n# device = /dev/enrolink\n", "", (3, "", none)),
            ("", "[lobby]\ndevice = /dev/zero\n", (0, f"{config}: good, 1 module\n", "")),
            ("speed = 9600\n", "", (2, "", f"enrolinkd: {config}:1: unknown key 'speed' before the first section\n" + none)),
            ("[door1]\n", "", (2, "", f"enrolinkd: {config}:1: module door1 has no device\n")),
        ]
        for main, drop_in, expected in cases:
            with self.subTest(main=main, drop_in=drop_in):
                with open(config, "w") as file:
                    file.write(main)
                shutil.rmtree(config + ".d", ignore_errors=True)
                if drop_in:
                    os.mkdir(config + ".d")
                    with open(os.path.join(config + ".d", "lobby.conf"), "w") as file:
                        file.write(drop_in)
                done = self.run_service("--check-config", config)
                self.assertEqual((done.returncode, done.stdout, done.stderr), expected)

    def test_the_name_taken_and_a_missing_device(self):
        sim = self.sim()
        self.service({"door1": sim.device})
        done = self.run_service("--config", "/dev/null", "--module", "door2=" + sim.device)
        self.assertEqual(done.returncode, 1)
        self.assertIn("enrolinkd: taking the name org.enrolink1: File exists", done.stderr)

    def test_a_missing_device_is_offline_and_comes_online(self):
        door = self.link("door1")
        self.service({"door1": door})
        own = self.own("door1")
        with self.assertRaises(enrolink.PortError) as raised:
            own.status()
        self.assertEqual(str(raised.exception), f"cannot open {door}: No such file or directory")
        self.assertFalse(own.online)
        self.sim(link=door)
        deadline = time.monotonic() + 5
        while not own.online and time.monotonic() < deadline:
            time.sleep(0.02)
        own.status()

    def test_the_bus_going_away_ends_it_and_frees_the_port(self):
        sim = self.sim()
        service = self.service({"door1": sim.device})
        self.own("door1").status()  # the port is open, and locked
        self.bus.proc.terminate()
        self.assertEqual(service.proc.wait(timeout=10), 1)
        self.assertIn("enrolinkd: the bus went away", service.log())
        self.assertEqual(self.direct(sim, "status")["ok"], True)  # its lock is gone with it

    def test_help(self):
        done = subprocess.run([ENROLINKD, "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith("Usage: enrolinkd [OPTION]...\n"))
        for option in ("--bus", "--config", "--module", "--queue", "--help", "--version"):
            self.assertIn(option, done.stdout)


class AccessTable:
    """Who may do what, as enrolinkd(8) tells it, for uid 65534 in no group,
    in enrolink and in enrolink-admin."""

    # (method, dbus-send arguments, role): in this order each call succeeds
    # when allowed (user 1 is there, Enroll makes user 2). dbus-send tells
    # an error's name and its words (the first string of its body).
    METHODS = [
        ("Status", [], "observe"),
        ("Version", [], "observe"),
        ("VersionText", [], "observe"),
        ("Verify", [], "verify"),
        ("UserIds", [], "manage"),
        ("User", ["uint16:1"], "manage"),
        ("Enroll", ["string:zed", "byte:0", "byte:0", "byte:0"], "manage"),
        ("EnrollData", ["array:byte:122", "byte:0", "byte:0", "byte:0"], "manage"),
        ("DeleteUser", ["uint16:2"], "manage"),
        ("DeleteAllUsers", [], "manage"),
        ("Reset", [], "manage"),
    ]
    ROLES_OF = {"none": set(), "observe": {"observe"}, "verify": {"observe", "verify"},
                "manage": {"observe", "verify", "manage"}}

    def check_table(self, refused_text):
        """Each role's calls; the audit lines of each service."""
        sim = self.sim("--verify-user", "1")
        service = self.service({"door1": sim.device})
        audit = {}
        groups = {"none": [], "observe": [self.bus.groups.observe_gid],
                  "verify": [self.bus.groups.verify_gid], "manage": [self.bus.groups.manage_gid]}
        for who in ("none", "observe", "verify", "manage"):
            self.busctl_call("door1", "DeleteAllUsers")
            self.busctl_call("door1", "Enroll", "syyy", "alice", "0", "0", "0")
            before = len(service.audit())
            user = as_user(NOBODY, groups[who])
            for method, args, role in self.METHODS:
                with self.subTest(who=who, method=method):
                    done = subprocess.run(
                        ["dbus-send", f"--bus={self.bus.address}", "--print-reply",
                         "--reply-timeout=40000", f"--dest={BUS_NAME}", MODULES + "door1",
                         f"{INTERFACE}.{method}", *args],
                        capture_output=True, text=True, timeout=60, preexec_fn=user)
                    if role in self.ROLES_OF[who]:
                        self.assertEqual(done.returncode, 0, done.stderr)
                    else:
                        self.assertEqual(done.returncode, 1)
                        self.assertIn(refused_text(method, role), done.stderr)
            with self.subTest(who=who, properties=True):
                done = self.busctl("get-property", BUS_NAME, MODULES + "door1", INTERFACE, "Online",
                                   user=user)
                self.assertEqual(done.returncode == 0, who != "none", done.stderr)
            audit[who] = [line for line in service.audit()[before:] if line.startswith("uid 65534 ")]
        return audit


@unittest.skipUnless(OWN_GROUP_FILES, "clients of another uid and a group file of the test's own "
                     "need root and a mount namespace")
class Access(AccessTable, ServiceCase):
    def test_policy_and_service_together(self):
        audit = self.check_table(lambda method, role: (
            "Error org.freedesktop.DBus.Error.AccessDenied: Rejected send message"))
        # Refused by the bus: the service never heard of them.
        self.assertEqual(audit["none"], [])
        self.assertEqual(audit["observe"], [])
        self.assertEqual(audit["verify"], [])

    def test_each_caller_asks_for_its_own_access(self):
        sim = self.sim()
        self.service({"door1": sim.device})
        groups = {"observe": "enrolink-observe", "verify": "enrolink", "manage": "enrolink-admin"}
        for who, gids, roles in [
                ("no group", [], []),
                ("observe", [self.bus.groups.observe_gid], ["observe"]),
                ("verify", [self.bus.groups.verify_gid], ["observe", "verify"]),
                ("manage", [self.bus.groups.manage_gid], ["observe", "verify", "manage"])]:
            with self.subTest(who=who):
                done = self.busctl("--json=short", "call", BUS_NAME, MODULES + "door1", INTERFACE,
                                   "GetCallerAccess", user=as_user(NOBODY, gids))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["data"], [roles, groups])

    def test_audit_lines(self):
        sim = self.sim()
        service = self.service({"door1": sim.device})
        manage = as_user(NOBODY, [self.bus.groups.manage_gid])
        for args in (["Enroll", "syyy", "amy", "0", "0", "0"], ["UserIds"], ["User", "q", "1"],
                     ["User", "q", "5"], ["DeleteUser", "q", "1"], ["DeleteAllUsers"], ["Reset"],
                     ["Status"]):
            self.busctl("call", BUS_NAME, MODULES + "door1", INTERFACE, *args, user=manage)
        lines = [line.split(") ", 1)[1] for line in service.audit()]
        self.assertEqual(lines, [
            "enrolled user 1 on door1",
            "listed the users on door1",
            "read user 1 on door1",
            "could not read user 5 on door1: the module answered error code = 0x5",
            "deleted user 1 on door1",
            "deleted all users on door1",
            "reset the module on door1",
        ])
        for line in service.audit():
            self.assertRegex(line, r"^uid 65534 \(pid [1-9]\d*\) ")


@unittest.skipUnless(OWN_GROUP_FILES, "clients of another uid and a group file of the test's own "
                     "need root and a mount namespace")
class AccessWithALoosePolicy(AccessTable, ServiceCase):
    """The bus lets everyone call everything: the service still refuses."""

    loose = True
    GROUPS = {"observe": "enrolink-observe", "verify": "enrolink", "manage": "enrolink-admin"}
    DEEDS = {"Status": "query the status", "Version": "read the version",
             "VersionText": "read the version", "Verify": "verify a user", "UserIds": "list the users", "User": "read user 1", "Enroll": "enrol a user",
             "EnrollData": "enrol a user", "DeleteUser": "delete user 2",
             "DeleteAllUsers": "delete all users", "Reset": "reset the module"}

    def test_the_services_own_check_holds(self):
        audit = self.check_table(lambda method, role: (
            f"Error org.enrolink1.Error.Refused: uid 65534 may not "
            f"{self.DEEDS[method]} on door1 (the {role} role: join {self.GROUPS[role]})"))
        for who in ("none", "observe", "verify"):
            self.assertEqual(len(audit[who]), 7, audit[who])  # each manage method
            self.assertRegex(audit[who][0],
                             r"^uid 65534 \(pid \d+\) was refused: list the users on door1$")
        self.assertNotIn("was refused", " ".join(audit["manage"]))
        # The role first: a caller without it learns nothing of its arguments.
        done = self.busctl("call", BUS_NAME, MODULES + "door1", INTERFACE, "Enroll", "syyy",
                           "x" * 33, "0", "0", "0",
                           user=as_user(NOBODY, [self.bus.groups.verify_gid]))
        self.assertEqual(done.stderr, "Call failed: uid 65534 may not enrol a user on door1 (the "
                         "manage role: join enrolink-admin)\n")


# A client of uid 65534 with the groups it was started with, whose process
# the test then changes under its connection: "exit" (the process that
# connected ends; its child prints the pid the bus tells for the connection
# and, after the test's go, calls on it) or "setgid PROGRAM" (it runs a
# setgid copy of python3, which calls on the connection it inherits).
CALL_ON_CONNECTION = r"""
import socket, sys
from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call
from jeepney.low_level import Parser
line = socket.socket(fileno=int(sys.argv[1]))
target = DBusAddress("/org/enrolink1/modules/door1", bus_name="org.enrolink1",
                     interface="org.enrolink1.Module")
line.sendall(new_method_call(target, "DeleteAllUsers").serialise(serial=1000))
parser = Parser()
while True:
    parser.add_data(line.recv(4096))
    for message in iter(parser.get_next_message, None):
        if message.header.fields.get(HeaderFields.reply_serial) == 1000:
            print(message.header.fields.get(HeaderFields.error_name, "done"), flush=True)
            sys.exit(0)
"""
CLIENT = r"""
import os, sys, time
from jeepney.io.blocking import open_dbus_connection
address, how, call = sys.argv[1], sys.argv[2], sys.argv[3]
connection = open_dbus_connection(bus=address)
fd = connection.sock.fileno()
os.set_inheritable(fd, True)
if how == "exit":
    parent = os.getpid()
    if os.fork():
        os._exit(0)
    while os.getppid() == parent:
        time.sleep(0.01)
    print(parent, flush=True)
    sys.stdin.readline()
    os.execv(sys.executable, [sys.executable, "-c", call, str(fd)])
else:
    os.execv(sys.argv[4], [sys.argv[4], "-I", "-c", call, str(fd)])
"""


@unittest.skipUnless(OWN_GROUP_FILES, "clients of another uid and a group file of the test's own "
                     "need root and a mount namespace")
class CredentialsFromTheBus(ServiceCase):
    """The roles go by the groups the bus daemon took from the kernel when
    the client connected, never by whatever process holds the pid later:
    under a policy that lets everyone through, a caller of uid 65534 in no
    group deletes nothing, whatever it does with its process."""

    loose = True

    def client(self, groups, *how):
        return subprocess.Popen([HOST_PYTHON, "-c", CLIENT, self.bus.address, how[0],
                                 CALL_ON_CONNECTION, *how[1:]],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                preexec_fn=as_user(NOBODY, groups))

    def served(self, settings=""):
        sim = self.sim()
        subprocess.run([CLI, "--device", sim.device, "enroll", "--name", "kept"], check=True,
                       capture_output=True)
        self.service({"door1": sim.device}, settings=settings)
        return sim

    def assert_refused(self, said):
        self.assertEqual(said.strip(), "org.enrolink1.Error.Refused")
        self.assertEqual(self.busctl_call("door1", "UserIds"), [[1]])  # nothing deleted

    @staticmethod
    def go(client):
        """The calling child's answer, once the test says go; the process
        that connected is reaped first, so that its pid is free."""
        client.wait(timeout=10)
        client.stdin.write("go\n")
        client.stdin.flush()
        said = client.stdout.readline()
        client.stdin.close()
        client.stdout.close()
        return said

    def test_the_process_that_connected_has_ended(self):
        # Its pid's /proc is gone: no group can be read there, and none is
        # taken for granted (the manage group here is root's, 0).
        self.served("manage-group = root\n")
        client = self.client([], "exit")
        self.assertTrue(client.stdout.readline().strip().isdigit())
        self.assert_refused(self.go(client))

    def test_its_pid_taken_by_a_process_in_the_manage_group(self):
        self.served()
        client = self.client([], "exit")
        gone = int(client.stdout.readline())
        client.wait(timeout=10)
        # The next process gets the pid of the one that connected: the
        # kernel hands pids out in turn from the last one given.
        for _ in range(50):  # another process may be started in between
            with open("/proc/sys/kernel/ns_last_pid", "w") as last:
                last.write(str(gone - 1))
            holder = subprocess.Popen(["sleep", "30"],
                                      preexec_fn=as_user(NOBODY, [self.bus.groups.manage_gid]))
            self.addCleanup(holder.wait)
            self.addCleanup(holder.kill)
            if holder.pid == gone:
                break
        else:
            self.skipTest(f"another process kept taking pid {gone} first")
        self.assert_refused(self.go(client))

    def test_a_setgid_program_run_on_its_connection(self):
        program = os.path.join(self.folder, "python3")
        # Copied by cp, this machine's: this process, under an emulator, would
        # read the sysroot's python3 by that name.
        subprocess.run(["cp", HOST_PYTHON, program], check=True)
        os.chown(program, 0, self.bus.groups.manage_gid)
        os.chmod(program, 0o2755)
        os.chmod(self.folder, 0o755)
        self.served()
        said, _ = self.client([], "setgid", program).communicate(timeout=30)
        self.assert_refused(said)


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI", "ENROLINKD", "SHARE"])
