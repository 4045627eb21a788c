#!/usr/bin/env python3
"""End to end: enrolink decode, sniff and ports, each as its own process,
against enrolink-sim on a real pseudo-terminal.

Usage: test_diagnostics.py SIM CLI [TEST]... | --list
"""
import fcntl
import grp
import json
import os
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import e2e_main  # noqa: E402
import test_cli  # noqa: E402  (the tool runner)
from emulation import start_allowance  # noqa: E402
from raw_host import RawHost  # noqa: E402  (status exchanges by the thousand)
from simulator import Simulator, appending_file  # noqa: E402  (enrolink-sim in its own process)

from test_cli import run_cli  # noqa: E402

SIM = CLI = None
UTC = dict(os.environ, TZ="UTC")

# A time stamp and the time since the previous frame: "16:24:00.000000 +0.000325 ".
TIMES = re.compile(r"^\d\d:\d\d:\d\d\.\d{6} \+\d+\.\d{6} ")
LATENCY = re.compile(r"; answered in \d+\.\d ms")


def without_times(text):
    """The lines of a sniff, time columns and latency figures taken out."""
    lines = []
    for line in text.splitlines():
        if not TIMES.match(line):
            raise AssertionError("no time stamp: " + line)
        lines.append(LATENCY.sub("; answered in N ms", TIMES.sub("", line)))
    return lines


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def read_line(stream, timeout):
    """The next line of an unbuffered pipe, without its line end; fails when
    none is whole within `timeout` seconds."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError(f"no whole line within {timeout} s: {line!r}")
        byte = stream.read(1)
        if not byte:
            raise AssertionError(f"the output ended: {line!r}")
        line += byte
    return line[:-1].decode()


class Sniff:
    """enrolink sniff between the simulator's port and a link in a folder."""

    def __init__(self, sim, folder, *options, stdout=None, preexec_fn=None):
        self.link = os.path.join(folder, "ttyMODULE")
        # Read while sniff writes them.
        self.out, self.err = appending_file(), appending_file()
        self.proc = subprocess.Popen([CLI, "sniff", "--device", sim.device, "--link", self.link,
                                      *options], stdout=self.out if stdout is None else stdout,
                                     stderr=self.err, text=True, env=UTC, preexec_fn=preexec_fn)
        if not wait_for(lambda: "the host program opens" in self.stderr()):
            self.proc.kill()
            raise RuntimeError("sniff did not start: " + self.stderr())

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def host(self, *args):
        """The tool as a host program on the link."""
        return run_cli("--device", self.link, *args)

    def stop(self, signal_number=signal.SIGTERM):
        self.proc.send_signal(signal_number)
        return self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.err.close()


SESSION = [
    ["status"],
    ["version"],
    ["enroll", "--name", "alice", "--attr", "3"],
    ["users"],
    ["info", "1"],
    ["info", "42"],
    ["verify"],
    ["delete", "1"],
    ["delete-all"],
    ["reset"],
]

SESSION_SNIFFED = [
    "host>   status request; check byte ok",
    "<module reply to status: error code 0x00, state 0x00; check byte ok; answered in N ms",
    "host>   version request; check byte ok",
    '<module reply to version: error code 0x00, version "enrolink-sim 1.0"; check byte ok; '
    "answered in N ms",
    'host>   enroll request: attr 3, user data "alice", param1 0x00, param2 0x00; check byte ok',
    "<module reply to enroll: error code 0x00, user 1; check byte ok; answered in N ms",
    "host>   users request; check byte ok",
    "<module reply to users: error code 0x00, 1 user: 1; check byte ok; answered in N ms",
    "host>   info request: user 1; check byte ok",
    '<module reply to info: error code 0x00, user 1, user data "alice", attr 3; check byte ok; '
    "answered in N ms",
    "host>   info request: user 42; check byte ok",
    "<module reply to info: error code 0x05; check byte ok; answered in N ms",
    "host>   verify request: data hex 0001; check byte ok",
    '<module reply to verify: error code 0x00, user 1, user data "alice", attr 3; check byte ok; '
    "answered in N ms",
    "host>   delete request: user 1; check byte ok",
    "<module reply to delete: error code 0x00; check byte ok; answered in N ms",
    "host>   delete-all request; check byte ok",
    "<module reply to delete-all: error code 0x00; check byte ok; answered in N ms",
    "host>   reset request; check byte ok",
    "<module reply to reset: error code 0x00; check byte ok; answered in N ms",
]


class Sniffing(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def sniff(self, sim, *options):
        sniff = Sniff(sim, self.folder, *options)
        self.addCleanup(sniff.close)
        return sniff

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def test_a_session_passes_unchanged_and_every_frame_is_shown_once(self):
        with Simulator(SIM, "--quiet") as direct:
            expected = [run_cli("--device", direct.device, *args) for args in SESSION]
        capture = os.path.join(self.folder, "line.cap")
        with Simulator(SIM, "--quiet") as sim:
            sniff = self.sniff(sim, "--raw", capture)
            results = [sniff.host(*args) for args in SESSION]
            self.assertEqual(sniff.stop(), 0, sniff.stderr())
        self.assertEqual(results, expected)
        self.assertEqual(without_times(sniff.stdout()), SESSION_SNIFFED)
        self.assertFalse(os.path.lexists(sniff.link), "the link is still there")
        # The capture reads back as the sniffer showed the line, times and all.
        self.assertEqual(run_cli("decode", "--raw", capture, env=UTC), (0, sniff.stdout(), ""))

    def test_json_lines_carry_direction_command_and_fields(self):
        with Simulator(SIM, "--quiet") as sim:
            sniff = self.sniff(sim, "--json")
            self.assertEqual(sniff.host("info", "42")[0], 1)
            self.assertEqual(sniff.stop(), 0)
        request, answer = [json.loads(line) for line in sniff.stdout().splitlines()]
        self.assertEqual((request["type"], request["direction"], request["kind"],
                          request["command"], request["fields"]),
                         ("frame", "host", "request", "info", {"user_id": 42}))
        self.assertIsNone(request["latency_ms"])
        self.assertEqual((answer["direction"], answer["kind"], answer["command"],
                          answer["pending"], answer["fields"], answer["bytes"]),
                         ("module", "reply", "info", "info", {"error_code": 5}, "efaa000002220525"))
        self.assertGreaterEqual(answer["latency_ms"], 0)
        self.assertGreaterEqual(answer["time_us"], request["time_us"])
        self.assertTrue(answer["time"].endswith("Z"))

    def test_an_unanswered_request_is_told_after_its_budget(self):
        with Simulator(SIM, "--quiet", "--fault", "drop") as sim:
            sniff = self.sniff(sim)
            self.assertEqual(sniff.host("status"), (1, "", "enrolink: status failed: no answer "
                                                            "from the module" + test_cli.MAYBE + "\n"))
            told = "        no answer to status within 200 ms"
            self.assertTrue(wait_for(lambda: told in sniff.stdout()), sniff.stdout())
            self.assertEqual(sniff.stop(signal.SIGINT), 0)
        self.assertEqual(without_times(sniff.stdout()), ["host>   status request; check byte ok",
                                                         told])

    def test_faulty_answers_are_shown_as_they_came(self):
        cases = [
            # The stray bytes are no answer: the frame after them is.
            ("garbage", ["<module 3 bytes skipped: 00 5a c3",
                         "<module reply to status: error code 0x00, state 0x00; check byte ok; "
                         "answered in N ms"]),
            # Told once the line has been quiet for the command's budget.
            ("truncate", ["<module incomplete frame: 4 bytes, the header cut short: ef aa 00 00; "
                          "answered in N ms"]),
            ("corrupt-checksum", ["<module reply to status: error code 0x00, state 0x00; check "
                                  "byte 0xed should be 0x12; answered in N ms"]),
        ]
        for fault, answer in cases:
            with self.subTest(fault=fault), Simulator(SIM, "--quiet", "--fault", fault) as sim:
                sniff = self.sniff(sim)
                self.assertEqual(sniff.host("status")[0], 1)
                self.assertTrue(wait_for(lambda: len(sniff.stdout().splitlines()) > len(answer)))
                self.assertEqual(sniff.stop(), 0)
                self.assertEqual(without_times(sniff.stdout()),
                                 ["host>   status request; check byte ok", *answer])

    def test_the_far_end_hanging_up_ends_it_cleanly(self):
        sim = Simulator(SIM, "--quiet")
        self.addCleanup(sim.stop)  # a second stop does nothing
        sniff = self.sniff(sim)
        self.assertEqual(sniff.host("status")[0], 0)
        sim.stop()
        self.assertEqual(sniff.proc.wait(timeout=10), 1)
        self.assertRegex(sniff.stderr(), r"\nenrolink: '/dev/pts/\d+' hung up\n$")
        self.assertFalse(os.path.lexists(sniff.link))
        self.assertEqual(len(without_times(sniff.stdout())), 2)

    def test_only_a_link_left_by_a_sniff_is_replaced(self):
        existing = os.path.join(self.folder, "ttyMODULE")
        with Simulator(SIM, "--quiet") as sim:
            for make, kind in [(lambda: open(existing, "w").close(), "a file"),
                               (lambda: os.symlink("/dev/null", existing), "a live link")]:
                with self.subTest(kind=kind):
                    make()
                    code, out, err = run_cli("sniff", "--device", sim.device, "--link", existing)
                    self.assertEqual((code, out), (2, ""))
                    self.assertEqual(err, "enrolink: '" + existing + "' exists and is not a link "
                                     "left by an earlier sniff: not replacing it (see enrolink "
                                     "--help)\n")
                    self.assertTrue(os.path.lexists(existing))
                    os.unlink(existing)
            os.symlink("/dev/pts/999999", existing)  # what a killed sniff leaves
            sniff = self.sniff(sim)
            self.assertEqual(os.readlink(existing)[:9], "/dev/pts/")
            self.assertNotEqual(os.readlink(existing), "/dev/pts/999999")
            self.assertEqual(sniff.host("status")[1], "module ready (state 0)\n")
            self.assertEqual(sniff.stop(signal.SIGHUP), 0)
        self.assertEqual(os.listdir(self.folder), [])

    def test_every_terminating_signal_ends_it_cleanly_and_a_kill_leaves_it_restartable(self):
        with Simulator(SIM, "--quiet") as sim:
            for number in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                           signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGRTMIN + 3]:
                with self.subTest(signal=number):
                    sniff = self.sniff(sim)
                    self.assertEqual(sniff.host("status")[0], 0)
                    self.assertEqual(sniff.stop(number), 0, sniff.stderr())
                    self.assertEqual(os.listdir(self.folder), [])
            # SIGKILL leaves the link and its lock file; the next sniff, on
            # the same pty number or not, takes the link over.
            for restart in range(3):
                with self.subTest(restart=restart):
                    sniff = self.sniff(sim)
                    self.assertEqual(sniff.host("status")[0], 0)
                    self.assertEqual(sniff.stop(signal.SIGKILL), -signal.SIGKILL)
                    self.assertEqual(sorted(os.listdir(self.folder)),
                                     ["ttyMODULE", "ttyMODULE.lock"])
            sniff = self.sniff(sim)
            self.assertEqual(sniff.host("status"), (0, "module ready (state 0)\n", ""))
            self.assertEqual(sniff.stop(), 0, sniff.stderr())
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_live_sniff_keeps_its_link(self):
        with Simulator(SIM, "--quiet") as sim, Simulator(SIM, "--quiet") as other:
            sniff = self.sniff(sim)
            code, out, err = run_cli("sniff", "--device", other.device, "--link", sniff.link)
            self.assertEqual((code, out), (2, ""))
            self.assertEqual(err, test_cli.usage_error(
                "'" + sniff.link + "' is in use by another sniff (it holds '" + sniff.link +
                ".lock')"))
            self.assertEqual(sniff.host("status")[0], 0)
            self.assertEqual(sniff.stop(), 0)
        self.assertEqual(os.listdir(self.folder), [])

    def test_a_link_put_in_its_place_is_left_alone(self):
        # The link is taken away only while it still leads to this sniff's
        # pty: whatever took its place meanwhile stays as it is.
        elsewhere = os.path.join(self.folder, "elsewhere")
        write(elsewhere, "not a pty\n")
        cases = [("a link to another file", lambda path: os.symlink(elsewhere, path)),
                 ("a file", lambda path: write(path, "a file of its own\n"))]

        def as_it_is(path):
            """Which file is there, and what it holds or where it leads."""
            info = os.lstat(path)
            if os.path.islink(path):
                return info.st_ino, info.st_mode, os.readlink(path)
            with open(path) as file:
                return info.st_ino, info.st_mode, file.read()

        with Simulator(SIM, "--quiet") as sim:
            for kind, make in cases:
                with self.subTest(kind=kind):
                    sniff = self.sniff(sim)
                    make(sniff.link + ".new")
                    os.replace(sniff.link + ".new", sniff.link)  # in one step
                    before = as_it_is(sniff.link)
                    self.assertEqual(sniff.stop(signal.SIGTERM), 0, sniff.stderr())
                    self.assertTrue(os.path.lexists(sniff.link), "sniff removed it")
                    self.assertEqual(as_it_is(sniff.link), before)
                    os.unlink(sniff.link)
        with open(elsewhere) as file:
            self.assertEqual(file.read(), "not a pty\n")

    def test_the_port_is_set_to_the_rate_asked_for(self):
        # The line settings sniff leaves on the port, read from a descriptor of
        # the test's own: raw, 8N1, no flow control, at the rate of --baud.
        cases = [([], termios.B115200), (["--baud", "9600"], termios.B9600),
                 (["--baud", "230400"], termios.B230400)]
        with Simulator(SIM, "--quiet") as sim:
            for options, speed in cases:
                with self.subTest(options=options):
                    sniff = self.sniff(sim, *options)
                    port = os.open(sim.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    try:
                        _, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(port)
                    finally:
                        os.close(port)
                    self.assertEqual((ispeed, ospeed), (speed, speed))
                    self.assertEqual(cflag & (termios.CSIZE | termios.PARENB | termios.CSTOPB |
                                              termios.CRTSCTS | termios.CLOCAL | termios.CREAD),
                                     termios.CS8 | termios.CLOCAL | termios.CREAD)
                    self.assertEqual((lflag & (termios.ICANON | termios.ECHO),
                                      oflag & termios.OPOST, cc[termios.VMIN], cc[termios.VTIME]),
                                     (0, 0, 1, 0))
                    self.assertEqual(sniff.host("status"), (0, "module ready (state 0)\n", ""))
                    self.assertEqual(sniff.stop(), 0, sniff.stderr())

    def test_usage(self):
        cases = [
            (["sniff"], "sniff needs --link PATH, the path for the host program to open"),
            (["sniff", "--link", "/tmp/x", "--baud", "600"],
             "--baud must be a standard rate from 300 to 921600, not 600"),
            (["sniff", "--link", "/tmp/x", "extra"],
             "sniff takes no arguments (usage: enrolink sniff --link PATH)"),
            (["status", "--link", "/tmp/x"], "--link is an option of sniff only"),
            (["status", "--raw", "/tmp/x"], "--raw is an option of decode and sniff only"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args), (2, "", test_cli.usage_error(why)))


class SniffPort(unittest.TestCase):
    """sniff opens and locks its port as every command does, and says in the
    same words why it cannot; it makes no link then."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.link = os.path.join(self.folder, "ttyMODULE")

    def refused(self, *device, env=None):
        """sniff --json on the port named (--device, or none): its exit status,
        its JSON object's error and its standard error. It ends at once: one
        that sniffs instead is stopped after a while."""
        done = subprocess.run([CLI, "--json", "sniff", *device, "--link", self.link],
                              capture_output=True, text=True, timeout=10, env=env)
        self.assertFalse(os.path.lexists(self.link), "a refused sniff made its link")
        return done.returncode, json.loads(done.stdout)["error"], done.stderr

    def test_a_port_that_cannot_be_sniffed(self):
        no_device = {k: v for k, v in os.environ.items() if k != "ENROLINK_DEVICE"}
        with tempfile.NamedTemporaryFile() as regular:
            cases = [
                # --device or ENROLINK_DEVICE, the device and what is said of it
                (["--device", "/dev/null"], None, "/dev/null", "'/dev/null' is not a serial port"),
                (["--device", regular.name], None, regular.name,
                 f"'{regular.name}' is not a serial port"),
                (["--device", self.folder], None, self.folder,
                 f"'{self.folder}' is not a serial port"),
                (["--device", "/nonexistent/port"], None, "/nonexistent/port",
                 "cannot open '/nonexistent/port': No such file or directory"),
                ([], dict(no_device, ENROLINK_DEVICE="/dev/null"), "/dev/null",
                 "'/dev/null' (from ENROLINK_DEVICE) is not a serial port"),
            ]
            for device, env, path, message in cases:
                with self.subTest(device=device, env=env is not None):
                    self.assertEqual(self.refused(*device, env=env),
                                     (1, test_cli.error_object("port", message, [], device=path),
                                      "enrolink: " + message + "\n"))

    def test_an_empty_device_is_bad_usage(self):
        cases = [(["--device", ""], None, "the device path given to --device is empty"),
                 ([], dict(os.environ, ENROLINK_DEVICE=""), "ENROLINK_DEVICE is set but empty")]
        for device, env, why in cases:
            with self.subTest(device=device):
                self.assertEqual(self.refused(*device, env=env),
                                 (2, test_cli.error_object("usage", why, []),
                                  test_cli.usage_error(why)))

    def test_a_busy_port_is_left_to_its_holder(self):
        busy = "'{}' is busy (another program is using it)"
        with Simulator(SIM, "--delay", "1000") as sim:
            # A command in progress holds the port's lock.
            command = subprocess.Popen([CLI, "-d", sim.device, "enroll", "-n", "first"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertTrue(wait_for(lambda: sim.requests() != []))
            message = busy.format(sim.device)
            self.assertEqual(self.refused("--device", sim.device),
                             (1, test_cli.error_object("port", message, [], device=sim.device),
                              "enrolink: " + message + "\n"))
            self.assertEqual(command.communicate(timeout=30), ("enrolled user 1\n", ""))
            self.assertEqual(len(sim.requests()), 1, "the refused sniff passed something on")
        with Simulator(SIM) as sim, tempfile.TemporaryDirectory() as folder:
            # So does a sniff.
            first = Sniff(sim, folder)
            self.addCleanup(first.close)
            message = busy.format(sim.device)
            self.assertEqual(self.refused("--device", sim.device),
                             (1, test_cli.error_object("port", message, [], device=sim.device),
                              "enrolink: " + message + "\n"))
            self.assertEqual(first.host("status"), (0, "module ready (state 0)\n", ""))
            self.assertEqual(first.stop(), 0, first.stderr())

    def test_permission_denied_gives_the_group_hint(self):
        with Simulator(SIM) as sim:
            if os.geteuid() == 0:
                as_user = {"user": 65534, "group": 65534, "extra_groups": []}
            else:
                os.chmod(sim.device, 0)
                as_user = {}
            done = subprocess.run([CLI, "sniff", "-d", sim.device, "--link", self.link],
                                  capture_output=True, text=True, timeout=30, **as_user)
            self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
            self.assertRegex(done.stderr, "^enrolink: cannot open '" + re.escape(sim.device) +
                             r"': Permission denied \(.* group \w+: sudo usermod -aG \w+ "
                             r'"\$USER", then log in again\)\n$')
            self.assertFalse(os.path.lexists(self.link))
            self.assertEqual(sim.requests(), [])


def read_all(fd):
    chunks = []
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
    return b"".join(chunks).decode()


NOT_SHOWN = re.compile(r"^        (\d+) lines not shown, from \d\d:\d\d:\d\d\.\d{6} to "
                       r"\d\d:\d\d:\d\d\.\d{6}: standard output did not keep up \(every byte "
                       r"was passed on\)$", re.M)


class SniffingWhatFails(unittest.TestCase):
    """The line goes on whatever happens to the sniffer's own output."""

    EXCHANGES = 1500  # past what the pipe and the sniffer's buffer hold, in text and JSON

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.sim = Simulator(SIM, "--quiet")
        self.addCleanup(self.sim.stop)

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def sniff(self, *options, **popen):
        sniff = Sniff(self.sim, self.folder, *options, **popen)
        self.addCleanup(sniff.close)
        return sniff

    def host(self, sniff):
        host = RawHost(sniff.link)
        self.addCleanup(host.close)
        return host

    def test_a_reader_that_stops_reading_holds_up_no_exchange(self):
        for options in [(), ("--json",)]:
            with self.subTest(options=options):
                reader, writer = os.pipe()  # read only at the end
                sniff = self.sniff(*options, stdout=writer)
                os.close(writer)
                host = self.host(sniff)
                self.assertEqual(host.exchanges(self.EXCHANGES), self.EXCHANGES)
                sniff.proc.send_signal(signal.SIGTERM)
                shown = read_all(reader)  # the reader comes back: the rest is written
                os.close(reader)
                self.assertEqual(sniff.proc.wait(timeout=10), 0, sniff.stderr())
                lines = shown.splitlines()
                if options:
                    notes = [json.loads(line) for line in lines if '"not-shown"' in line]
                    self.assertEqual(len(notes), 1, notes)
                    self.assertEqual(sorted(notes[0]), ["count", "first_time_us",
                                                        "last_time_us", "type"])
                    dropped = notes[0]["count"]
                    self.assertLessEqual(notes[0]["first_time_us"], notes[0]["last_time_us"])
                else:
                    notes = NOT_SHOWN.findall(shown)
                    self.assertEqual(len(notes), 1, shown[-2000:])
                    dropped = int(notes[0])
                # Every frame is either shown or counted as not shown.
                self.assertEqual(len(lines) - 1 + dropped, 2 * self.EXCHANGES)
                self.assertGreater(dropped, 0)

    def test_the_capture_failing_stops_the_capture_not_the_line(self):
        capture = os.path.join(self.folder, "line.cap")

        def small_files():  # as a small file system would: writes past 4 KiB fail
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        reader, writer = os.pipe()  # no file: the limit is the capture's alone
        shown = []
        reading = threading.Thread(target=lambda: shown.append(read_all(reader)))
        reading.start()
        sniff = self.sniff("--raw", capture, "--json", stdout=writer, preexec_fn=small_files)
        os.close(writer)
        host = self.host(sniff)
        self.assertEqual(host.exchanges(300), 300)
        self.assertEqual(sniff.stop(), 1)
        reading.join()
        os.close(reader)
        why = "cannot write '" + capture + "': File too large"
        self.assertEqual(sniff.stderr().count(why), 2, sniff.stderr())
        self.assertIn("enrolink: the capture stopped: " + why + "; the line is still passed on\n",
                      sniff.stderr())
        self.assertTrue(sniff.stderr().endswith("enrolink: " + why + "\n"), sniff.stderr())
        lines = [json.loads(line) for line in shown[0].splitlines()]
        # Every frame shown, or counted in a note should the reader have lagged.
        self.assertEqual(sum(line["count"] if line.get("type") == "not-shown" else 1
                             for line in lines[:-1]), 600)
        self.assertEqual(lines[-1], {"ok": False, "command": "sniff", "error": {
            "kind": "file", "message": why, "log": []}})
        self.assertLessEqual(os.path.getsize(capture), 4096)

    def test_a_capture_that_cannot_begin_is_told_once(self):
        code, out, err = run_cli("sniff", "--device", self.sim.device, "--link",
                                 os.path.join(self.folder, "ttyMODULE"), "--raw", "/dev/full",
                                 "--json")
        why = "cannot write '/dev/full': No space left on device"
        self.assertEqual((code, err), (1, "enrolink: " + why + "\n"))
        self.assertEqual(json.loads(out), {"ok": False, "command": "sniff", "error": {
            "kind": "file", "message": why, "log": []}})
        self.assertEqual(os.listdir(self.folder), [])

    def test_standard_output_gone_stops_the_showing_not_the_line(self):
        reader, writer = os.pipe()
        os.close(reader)
        sniff = self.sniff(stdout=writer)
        os.close(writer)
        host = self.host(sniff)
        self.assertEqual(host.exchanges(200), 200)
        self.assertEqual(sniff.stop(), 1)
        told = ("enrolink: cannot write to standard output: Broken pipe; the frames are no "
                "longer shown, the line is still passed on\n")
        self.assertEqual(sniff.stderr().count("Broken pipe"), 1, sniff.stderr())
        self.assertIn(told, sniff.stderr())


def traced(sim, *args):
    """What the tool printed on standard error with --trace."""
    return run_cli("--device", sim.device, "--trace", *args)[2]


def interrupted_object(command):
    return {"ok": False, "command": command, "error": {"kind": "interrupted",
                                                       "message": "interrupted", "log": []}}


def holds_open(pid, path):
    """Whether process ``pid`` has ``path`` open."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:  # gone, or a descriptor closed while looked at
        return False


class ToolFailures(unittest.TestCase):
    """decode and ports fail, and are interrupted, as the module commands are."""

    def test_a_read_error_is_one_json_object(self):
        code, out, err = run_cli("decode", "--json", "--raw", "/proc/self/mem")
        why = "cannot read '/proc/self/mem': Input/output error"
        self.assertEqual((code, err), (1, "enrolink: " + why + "\n"))
        self.assertEqual(json.loads(out), {"ok": False, "command": "decode", "error": {
            "kind": "file", "message": why, "log": []}})

    def test_a_signal_ends_decode_and_ports_with_their_json(self):
        with Simulator(SIM, "--quiet", "--fault", "drop") as silent:
            cases = [
                # decode waiting for more of its standard input
                (["decode", "--json"], signal.SIGINT, 130),
                (["decode", "--json", "--raw", "-"], signal.SIGHUP, 129),
                # ports --probe waiting for a silent module's answer
                (["ports", "--json", "--probe", silent.device], signal.SIGINT, 130),
                (["ports", "--json", "--probe", silent.device], signal.SIGQUIT, 131),
            ]
            for args, number, status in cases:
                with self.subTest(args=args, signal=number):
                    proc = subprocess.Popen([CLI, *args], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            text=True)
                    proc.stdin.write("cmd = module_getStatus\n")
                    proc.stdin.flush()
                    if args[0] == "ports":
                        # Signalled in its 200 ms wait for the answer: as soon
                        # as it holds the port (a fixed sleep misses that window
                        # on a loaded machine or under an emulator).
                        deadline = time.monotonic() + 10
                        while (not holds_open(proc.pid, silent.device) and proc.poll() is None
                               and time.monotonic() < deadline):
                            time.sleep(0.001)
                    else:
                        time.sleep(start_allowance(0.1))  # reading, its handlers set
                    proc.send_signal(number)
                    proc.wait(timeout=10)  # standard input still open: no end to decode
                    out, err = proc.communicate(timeout=10)
                    self.assertEqual((proc.returncode, err), (status, "enrolink: interrupted\n"), out)
                    lines = out.splitlines()
                    self.assertEqual(json.loads(lines[-1]), interrupted_object(args[0]))


class Decoding(unittest.TestCase):
    def decode(self, text, *args):
        with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
            log.write(text)
            log.flush()
            return run_cli("decode", log.name, *args)

    def test_a_faulty_session_read_from_its_trace(self):
        faults = help_faults()
        cases = {
            "corrupt-checksum": [
                "  <module reply to status: error code 0x00, state 0x00; check byte 0xed should "
                "be 0x12",
                "  library check sum error: the check byte is not the XOR of msgId, size and "
                "data: a byte changed on the way"],
            "drop": [
                "  library 56: no sync bytes within the budget: nothing came back before the "
                "command's budget ran out"],
            "notice-first": [
                "  <module notice: nid 0x01, state 0x0001, then 1 more byte: 00; check byte ok; "
                "status takes no notice",
                "  library msgId Error: a whole frame, but not a reply to this command: a "
                "notice, or a reply to another command (often a late answer to an earlier one)"],
            "garbage": [
                "  library 62: the first two bytes were not the sync bytes EF AA: noise, or the "
                "rest of an earlier answer; the bytes after them stay queued"],
            "truncate": [
                "  library 83: data and check byte did not all arrive: after the header, nothing "
                "more came within the budget"],
        }
        self.assertEqual(sorted(cases), sorted(faults), "a case for every fault")
        gave_up = ("  library module_recv Error: the command gave up on the answer; the line "
                   "before it says why")
        for fault, answer in cases.items():
            with self.subTest(fault=fault), Simulator(SIM, "--quiet", "--fault", fault) as sim:
                trace = traced(sim, "status")
                code, out, err = self.decode(trace)
                told = trace.splitlines()[-1]  # the tool's own line, shown as it is
                self.assertTrue(told.startswith("enrolink: status failed: "), trace)
                ends = [] if fault == "notice-first" else [gave_up]
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.splitlines(), ["status (module_getStatus)",
                                                    "  host>   status request; check byte ok",
                                                    *answer, *ends, told])

    def test_standard_input_and_json_lines(self):
        with Simulator(SIM, "--quiet") as sim:
            trace = traced(sim, "info", "3")
        for args in [["decode"], ["decode", "-"]]:
            with self.subTest(args=args):
                done = subprocess.run([CLI, *args], input=trace, capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout.splitlines()[:3], [
                    "info (module_getUserInfo)", "  host>   info request: user 3; check byte ok",
                    "  <module reply to info: error code 0x05; check byte ok"])
        code, out, _ = self.decode(trace, "--json")
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([event["type"] for event in events],
                         ["command", "frame", "frame", "message", "text"])
        command, request, answer, message, text = events
        self.assertEqual(command, {"type": "command", "command": "info",
                                   "function": "module_getUserInfo"})
        self.assertEqual(list(request), [
            "type", "direction", "frame", "bytes", "length", "msg_id", "size", "check_ok",
            "check_byte", "expected_check", "kind", "command", "command_id", "fields",
            "pending", "summary"])
        self.assertEqual((request["bytes"], request["fields"]),
                         ("efaa220002000323", {"user_id": 3}))
        self.assertEqual((answer["kind"], answer["fields"], answer["pending"]),
                         ("reply", {"error_code": 5}, "info"))
        self.assertEqual((message["text"], message["kind"], message["values"]),
                         ("error code = 0x5", "module-error", ["5"]))
        self.assertTrue(text["text"].startswith("enrolink: info failed: "))

    def test_raw_bytes_without_a_capture_header(self):
        with tempfile.NamedTemporaryFile("wb", suffix=".bin") as raw:
            raw.write(bytes.fromhex("005a c3 efaa110000 11 efaa0000031100 0012 efaa00"))
            raw.flush()
            self.assertEqual(run_cli("decode", "--raw", raw.name), (0, "\n".join([
                "3 bytes skipped: 00 5a c3",
                "status request; check byte ok",
                "reply to status: error code 0x00, state 0x00; check byte ok",
                "incomplete frame: 3 bytes, the header cut short: ef aa 00"]) + "\n", ""))

    def test_a_capture_whose_clock_went_back_gives_no_negative_times(self):
        capture = ("# enrolink capture v1\n"
                   "1797613789.681111 > ef aa 11 00 00 11\n"
                   "1797613789.181326 < ef aa 00 00 03 11 00 00 12\n"  # half a second back
                   "1797613789.100000 > ef aa 11 00 00 11\n")
        with tempfile.NamedTemporaryFile("w", suffix=".cap") as file:
            file.write(capture)
            file.flush()
            code, out, err = run_cli("decode", "--json", "--raw", file.name)
            _, text, _ = run_cli("decode", "--raw", file.name, env=UTC)
        self.assertEqual((code, err), (0, ""))
        request, answer, again = [json.loads(line) for line in out.splitlines()][:3]
        self.assertEqual((answer["latency_ms"], answer["since_previous_ms"],
                          again["since_previous_ms"]), (0, 0, 0))
        self.assertEqual(answer["time_us"], request["time_us"])
        self.assertIn("+0.000000 <module reply to status: error code 0x00, state 0x00; check "
                      "byte ok; answered in 0.0 ms", text)

    def test_a_capture_with_lines_that_are_no_records(self):
        capture = ("# enrolink capture v1\n"
                   "1766075040.000000 > ef aa 11 00 00 11\n"
                   "edited by hand\n"
                   "1766075040.250000 < ef aa 00 00 03 11 00 00 12\n")
        with tempfile.NamedTemporaryFile("w", suffix=".cap") as file:
            file.write(capture)
            file.flush()
            self.assertEqual(run_cli("decode", "--raw", file.name, env=UTC), (0, "\n".join([
                "16:24:00.000000 +0.000000 host>   status request; check byte ok",
                "edited by hand",
                "16:24:00.200000 +0.200000         no answer to status within 200 ms",
                "16:24:00.250000 +0.250000 <module reply to status: error code 0x00, state 0x00; "
                "check byte ok; answered in 250.0 ms, after the 200 ms budget"]) + "\n", ""))

    def test_each_read_is_shown_before_the_input_ends(self):
        # Written piece by piece into a pipe that stays open: each piece's
        # lines come out before the next is written.
        request = "0xef\t0xaa\t0x11\t0x0\t0x0\t0x11\t\n"
        cases = [
            (["decode"], ["\ncmd = module_getStatus\n",
                          "\n-------------send start ------------\n" + request],
             ["status (module_getStatus)", "  host>   status request; check byte ok"]),
            (["decode", "--raw", "-"],
             ["# enrolink capture v1\n1766075040.000000 > ef aa 11 00 00 11\n",
              "1766075040.001500 < ef aa 00 00 03 11 00 00 12\n"],
             ["16:24:00.000000 +0.000000 host>   status request; check byte ok",
              "16:24:00.001500 +0.001500 <module reply to status: error code 0x00, state 0x00; "
              "check byte ok; answered in 1.5 ms"]),
            (["decode", "--raw", "-"],
             ["\xef\xaa\x11\x00\x00\x11", "\xef\xaa\x00\x00\x03\x11\x00\x00\x12"],
             ["status request; check byte ok",
              "reply to status: error code 0x00, state 0x00; check byte ok"]),
        ]
        for args, pieces, lines in cases:
            with self.subTest(args=args):
                proc = subprocess.Popen([CLI, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=UTC,
                                        bufsize=0)
                try:
                    for piece, line in zip(pieces, lines):
                        proc.stdin.write(piece.encode("latin-1"))
                        self.assertEqual(read_line(proc.stdout, 10), line)
                    proc.stdin.close()
                    self.assertEqual(proc.wait(timeout=10), 0)
                    self.assertEqual((proc.stdout.read(), proc.stderr.read()), (b"", b""))
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    if not proc.stdin.closed:
                        proc.stdin.close()
                    proc.stdout.close()
                    proc.stderr.close()

    def test_usage(self):
        cases = [
            (["decode", "/nonexistent/trace"],
             "cannot read '/nonexistent/trace': No such file or directory"),
            (["decode", "/"], "cannot read '/': Is a directory"),
            (["decode", "--raw", "/"], "cannot read '/': Is a directory"),
            (["decode", "a", "b"], "decode reads one FILE at a time"),
            (["decode", "a", "--raw", "b"],
             "decode reads a trace FILE or a capture --raw FILE, not both"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args), (2, "", test_cli.usage_error(why)))


def help_faults():
    text = subprocess.run([SIM, "--help"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in test_cli.help_section(text, "Faults (--fault):")]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)


def link(path, target):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def fake_machine(root, closed_port):
    """A dev/ and sys/ with a USB serial adapter (ttyUSB0), a built-in port
    (ttyS0, on `closed_port`), a placeholder port of no hardware (ttyS1), a
    node sysfs does not know (ttyS2) and a console (tty0)."""
    sys_ = root + "/sys"
    usb = sys_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-2"
    for name, value in [("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                        ("product", "FT232R USB UART"), ("serial", "A10K4XYZ")]:
        write(f"{usb}/{name}", value + "\n")
    adapter = f"{usb}/1-2:1.0/ttyUSB0"
    os.makedirs(f"{sys_}/bus/usb-serial/drivers/ftdi_sio")
    link(f"{adapter}/driver", f"{sys_}/bus/usb-serial/drivers/ftdi_sio")
    link(f"{adapter}/tty/ttyUSB0/device", adapter)
    link(f"{sys_}/class/tty/ttyUSB0", f"{adapter}/tty/ttyUSB0")

    pnp = sys_ + "/devices/pnp0/00:01"
    core = f"{pnp}/00:01:0/00:01:0.0"  # the serial core's own device, driver "port"
    for bus, driver in [("pnp", "serial"), ("serial-base", "port")]:
        os.makedirs(f"{sys_}/bus/{bus}/drivers/{driver}")
    link(f"{pnp}/driver", f"{sys_}/bus/pnp/drivers/serial")
    link(f"{core}/driver", f"{sys_}/bus/serial-base/drivers/port")
    write(f"{core}/tty/ttyS0/type", "4\n")
    link(f"{core}/tty/ttyS0/device", core)
    link(f"{sys_}/class/tty/ttyS0", f"{core}/tty/ttyS0")

    placeholder = sys_ + "/devices/platform/serial8250/serial8250:0/serial8250:0.1"
    write(f"{placeholder}/tty/ttyS1/type", "0\n")
    link(f"{placeholder}/tty/ttyS1/device", placeholder)
    link(f"{sys_}/class/tty/ttyS1", f"{placeholder}/tty/ttyS1")

    for name, target in [("ttyUSB0", "/dev/null"), ("ttyS0", closed_port), ("ttyS1", "/dev/null"),
                         ("ttyS2", "/dev/null"), ("tty0", "/dev/null")]:
        link(f"{root}/dev/{name}", target)
    link(f"{root}/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4XYZ-if00-port0", "../../ttyUSB0")


def become_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


class Ports(unittest.TestCase):
    USB_LINE = ("/dev/ttyUSB0: USB 0403:6001, FTDI, FT232R USB UART, serial A10K4XYZ, driver "
                "ftdi_sio; also /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4XYZ-if00-port0; "
                "you may open it")

    def test_the_real_ports_of_a_machine(self):
        root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        controller, port = os.openpty()
        closed = os.ttyname(port)
        try:
            # A port you may not open: as root, the listing runs as nobody and
            # the port is root's and dialout's; otherwise it is yours, mode 0.
            as_nobody = os.geteuid() == 0
            os.chmod(closed, 0o660 if as_nobody else 0)
            if as_nobody:
                os.chown(closed, 0, grp.getgrnam("dialout").gr_gid)
            fake_machine(root, closed)
            closed_words = ("you may not open it: join the group dialout (sudo usermod -aG "
                            "dialout \"$USER\", then log in again)" if as_nobody
                            else "you may not open it")
            env = dict(os.environ, ENROLINK_PORTS_ROOT=root)

            def ports(*args):
                done = subprocess.run([CLI, "ports", *args], capture_output=True, text=True,
                                      env=env, timeout=30,
                                      preexec_fn=become_nobody if as_nobody else None)
                return done.returncode, done.stdout, done.stderr

            self.assertEqual(ports(), (0, "/dev/ttyS0: built in, driver serial; " + closed_words +
                                       "\n" + self.USB_LINE + "\n", ""))
            code, out, _ = ports("--json")
            listed = json.loads(out)["ports"]
            self.assertEqual([entry["path"] for entry in listed], ["/dev/ttyS0", "/dev/ttyUSB0"])
            self.assertEqual(listed[1], {
                "path": "/dev/ttyUSB0",
                "by_id": ["/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K4XYZ-if00-port0"],
                "kind": "usb",
                "usb": {"vendor": "0403", "product": "6001", "manufacturer": "FTDI",
                        "product_name": "FT232R USB UART", "serial": "A10K4XYZ"},
                "driver": "ftdi_sio", "error": None, "character_device": True, "may_open": True,
                "join_group": None, "probe": None})
            self.assertEqual((listed[0]["kind"], listed[0]["may_open"], listed[0]["join_group"]),
                             ("built-in", False, "dialout" if as_nobody else None))
        finally:
            os.close(controller)
            os.close(port)
            subprocess.run(["rm", "-rf", root], check=True)

    def test_odd_trees_are_read_within_bounds(self):
        root = tempfile.mkdtemp()
        os.chmod(root, 0o755)
        try:
            fake_machine(root, "/dev/null")
            usb = root + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
            os.unlink(usb + "/manufacturer")
            os.mkfifo(usb + "/manufacturer")  # no writer: a blocking read never ends
            with open(usb + "/product", "w") as big:  # 512 MiB and no line end
                big.truncate(512 * 1024 * 1024)
            long_name = "ttyS" + "9" * 25  # more than any unsigned long holds
            for name in [long_name, "ttyS10"]:
                port = f"{root}/sys/devices/platform/serial8250/{name}"
                write(f"{port}/tty/{name}/type", "4\n")
                link(f"{port}/tty/{name}/device", port)
                link(f"{root}/sys/class/tty/{name}", f"{port}/tty/{name}")
                link(f"{root}/dev/{name}", "/dev/null")
            env = dict(os.environ, ENROLINK_PORTS_ROOT=root)
            preexec = become_nobody if os.geteuid() == 0 else None

            def ports(*args):
                proc = subprocess.Popen([CLI, "ports", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env,
                                        preexec_fn=preexec)
                out, err = proc.communicate(timeout=10)
                return proc.returncode, out, err

            started = time.monotonic()
            code, out, err = ports("--json")
            self.assertLess(time.monotonic() - started, 5, "a FIFO held it up")
            self.assertEqual((code, err), (0, ""))
            listed = json.loads(out)["ports"]
            self.assertEqual([entry["path"] for entry in listed],
                             ["/dev/ttyS0", "/dev/ttyS10", "/dev/" + long_name, "/dev/ttyUSB0"])
            self.assertEqual(listed[3]["usb"]["product_name"], "\0" * 4096)  # a page at most
            self.assertEqual(listed[3]["usb"]["manufacturer"], "")
            self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, 200 * 1024,
                            "the 512 MiB attribute was read whole")

            os.chmod(root + "/dev", 0)
            self.assertEqual(ports(), (1, "", "enrolink: cannot list '/dev': Permission denied\n"))
            code, out, _ = ports("--json")
            self.assertEqual((code, json.loads(out)), (1, {
                "ok": False, "command": "ports", "error": {
                    "kind": "file", "message": "cannot list '/dev': Permission denied",
                    "log": []}}))
            os.chmod(root + "/dev", 0o755)
        finally:
            subprocess.run(["rm", "-rf", root], check=True)

    def test_probe_of_a_suspended_line_ends_within_its_budget(self):
        # Another program suspended the line's output (tcflow TCOOFF): the
        # probe's write gives up after its time on the line and the margin.
        with Simulator(SIM, "--quiet") as sim:
            other = os.open(sim.device, os.O_RDWR | os.O_NOCTTY)
            try:
                termios.tcflow(other, termios.TCOOFF)
                started = time.monotonic()
                code, out, err = run_cli("ports", "--json", "--probe", sim.device)
                took = time.monotonic() - started
            finally:
                termios.tcflow(other, termios.TCOON)
                os.close(other)
        self.assertEqual((code, err), (1, ""))  # no module answered
        self.assertLess(took, 3 * 0.2 + 0.5)
        probe = json.loads(out)["ports"][0]["probe"]
        self.assertIn("uart write failed with error Connection timed out", probe["words"])

    def test_probe_asks_the_ports_named(self):
        # The exit status: 0 when a module answered, 1 when none did.
        cases = [
            ([], "a module answered: ready (state 0)", 0),
            (["--fault", "garbage"],
             "an answer, but not like a module: the answer did not start with the sync bytes", 1),
            (["--fault", "drop"], "no answer", 1),
            (["--fault", "notice-first"],
             "a module answered: the answer was not a reply to this command", 0),
        ]
        for options, probe, status in cases:
            with self.subTest(options=options), Simulator(SIM, "--quiet", *options) as sim:
                self.assertEqual(run_cli("ports", "--probe", sim.device), (status, (
                    sim.device + ": not a port the system lists; you may open it; probe: " +
                    probe + "\n"), ""))

    def test_ports_named_by_a_link_or_missing(self):
        with Simulator(SIM, "--quiet") as sim, tempfile.TemporaryDirectory() as folder:
            named = os.path.join(folder, "enrolink")
            os.symlink(sim.device, named)
            missing = os.path.join(folder, "gone")
            # 2: a path given is no port.
            self.assertEqual(run_cli("ports", "--probe", named, missing), (2, (
                named + ": not a port the system lists; you may open it; probe: a module "
                "answered: ready (state 0)\n" + missing + ": not a port the system lists; No "
                "such file or directory\n"), ""))

    def test_a_busy_port_is_not_probed(self):
        with Simulator(SIM) as sim:
            holder = os.open(sim.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX)  # as another cooperating program would
                code, out, _ = run_cli("ports", "--probe", "--json", sim.device)
                self.assertEqual(json.loads(out)["ports"][0]["probe"], {
                    "result": "not-probed",
                    "words": "not probed: '" + sim.device + "' is busy (another program is "
                             "using it)"})
                self.assertEqual(sim.requests(), [])
            finally:
                os.close(holder)

if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI"], also=[test_cli])
