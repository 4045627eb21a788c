#!/usr/bin/env python3
"""End to end: the enrolink tool against enrolink-sim, a separate process on a
real pseudo-terminal.

Usage: test_cli.py SIM CLI COMPLETION [TEST]... | --list
"""
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e_main  # noqa: E402
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)

SIM = CLI = COMPLETION = None
# How a failure's words end when the request went out and no whole answer
# came: the module may have carried the call out.
MAYBE = "; the request was sent: the module may have carried it out"


def help_section(text, heading):
    """The lines of a help text's section, from its heading to a blank line."""
    return text.split("\n" + heading + "\n", 1)[1].split("\n\n", 1)[0].splitlines()


def run_cli(*args, env=None):
    """The tool with exactly these arguments: (exit status, stdout, stderr)."""
    done = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=60, env=env)
    return done.returncode, done.stdout, done.stderr


def enrolink(sim, *args, json_out=False):
    return run_cli("--device", sim.device, *(["--json"] if json_out else []), *args)


def usage_error(why):
    return "enrolink: " + why + " (see enrolink --help)\n"


class Commands(unittest.TestCase):
    def test_a_whole_session(self):
        with Simulator(SIM, "--version-text", "sim v2") as sim:
            steps = [
                (["status"], "module ready (state 0)\n"),
                (["version"], 'version "sim v2"\n'),
                (["users"], "no users\n"),
                (["enroll", "--name", "alice", "--attr", "3"], "enrolled user 1\n"),
                (["enroll", "--name", "bob"], "enrolled user 2\n"),
                (["users"], "2 users: 1, 2\n"),
                (["info", "1"], 'user 1: data "alice", attr 3\n'),
                (["info", "0x1"], 'user 1: data "alice", attr 3\n'),
                (["verify"], 'verified user 2: data "bob", attr 0\n'),
                (["delete", "1"], "user 1 deleted\n"),
                (["users"], "1 user: 2\n"),
                (["reset"], "module reset\n"),
                (["delete-all"], "all users deleted\n"),
                (["users"], "no users\n"),
            ]
            for args, expected in steps:
                with self.subTest(args=args):
                    self.assertEqual(enrolink(sim, *args), (0, expected, ""))

    def test_json_output_parses(self):
        with Simulator(SIM) as sim:
            code, out, _ = enrolink(sim, "enroll", "--name", "carol", "--attr", "7", json_out=True)
            self.assertEqual((code, json.loads(out)), (0, {"ok": True, "id": 1}))
            code, out, _ = enrolink(sim, "info", "1", json_out=True)
            record = json.loads(out)
            self.assertEqual(record["id"], 1)
            self.assertEqual(record["data"], "carol")
            self.assertEqual(record["data_hex"], "carol".encode().hex().ljust(64, "0"))
            self.assertEqual(record["attr"], 7)
            code, out, _ = enrolink(sim, "users", json_out=True)
            self.assertEqual(json.loads(out), {"ok": True, "count": 1, "ids": [1]})
            code, out, _ = enrolink(sim, "version", json_out=True)
            self.assertEqual(json.loads(out)["version"], "enrolink-sim 1.0")
            self.assertEqual(json.loads(enrolink(sim, "verify", json_out=True)[1])["id"], 1)

    def test_binary_user_data_is_shown_as_hex(self):
        store = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        store.write("9 1 " + "ff00" * 16 + "\n")
        store.close()
        try:
            with Simulator(SIM, "--users", store.name) as sim:
                self.assertEqual(enrolink(sim, "info", "9"),
                                 (0, "user 9: data hex " + "ff00" * 16 + ", attr 1\n", ""))
                record = json.loads(enrolink(sim, "info", "9", json_out=True)[1])
                self.assertNotIn("data", record)
                self.assertEqual(record["data_hex"], "ff00" * 16)
        finally:
            os.unlink(store.name)

    def test_module_refusal_exits_one(self):
        with Simulator(SIM) as sim:
            code, out, err = enrolink(sim, "info", "42")
            self.assertEqual((code, out), (1, ""))
            self.assertEqual(err, "enrolink: info failed: the module answered error code = 0x5\n")

    def test_missing_port_exits_one(self):
        done = subprocess.run([CLI, "--device", "/nonexistent/port", "status"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("/nonexistent/port", done.stderr)

    def test_device_from_the_environment(self):
        with Simulator(SIM) as sim:
            env = dict(os.environ, ENROLINK_DEVICE=sim.device)
            done = subprocess.run([CLI, "status"], capture_output=True, text=True, env=env,
                                  timeout=30)
            self.assertEqual((done.returncode, done.stdout), (0, "module ready (state 0)\n"))


class Usage(unittest.TestCase):
    BAD = [
        ["info", "65536"],
        ["info", "-1"],
        ["info", "7x"],
        ["info"],
        ["delete", "0x"],
        ["delete", "0x1g"],
        ["info", "+1"],
        ["enroll", "--name", "n" * 33],
        ["enroll"],
        ["enroll", "--name", "ok", "--attr", "256"],
        ["status", "extra"],
        ["frobnicate"],
        ["--bogus", "status"],
        [],
    ]

    def test_bad_input_sends_nothing(self):
        with Simulator(SIM) as sim:
            for args in self.BAD:
                with self.subTest(args=args):
                    code, out, err = enrolink(sim, *args)
                    self.assertEqual(code, 2)
                    self.assertEqual(out, "")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("enrolink: "), err)
            self.assertEqual(sim.requests(), [])

    MESSAGES = [
        (["--json=1", "status"], "'--json' takes no value"),
        (["-x", "status"], "unknown option '-x'"),
        (["-cx", "status"], "unknown option '-x'"),
        (["--bogus=1", "status"], "unknown option '--bogus'"),
        (["status", "-d"], "'-d' needs a value"),
        (["status", "--device"], "'--device' needs a value"),
        (["status", "--name", "x"], "--name is an option of enroll only"),
        (["status", "-a", "1"], "--attr is an option of enroll only"),
        (["enroll", "-n", "x", "-a", "0x100"], "--attr must be a number from 0 to 255, not '0x100'"),
        (["info", "--", "-1"], "ID must be a number from 0 to 65535, not '-1'"),
        (["info", "--", "--json"], "ID must be a number from 0 to 65535, not '--json'"),
        (["help", "status", "info"], "help takes one command at most"),
        (["--help", "frobnicate"], "unknown command 'frobnicate'"),
        # Control characters never reach the terminal as they are.
        (["info", "\x1b[2J7"], "ID must be a number from 0 to 65535, not '\\x1b[2J7'"),
        (["frob\nnicate"], "unknown command 'frob\\nnicate'"),
        (["don't\t"], "unknown command 'don\\'t\\t'"),
        (["\u00e9t\u00e9\u009b"], "unknown command '\u00e9t\u00e9\\xc2\\x9b'"),
        (["enroll", "--name", "\x07" * 33], "--name holds at most 32 bytes, '" + "\\x07" * 33 +
         "' has 33"),
    ]

    def test_usage_messages(self):
        with Simulator(SIM) as sim:
            for args, why in self.MESSAGES:
                with self.subTest(args=args):
                    self.assertEqual(enrolink(sim, *args), (2, "", usage_error(why)))
            self.assertEqual(sim.requests(), [])

    def test_help_routing(self):
        command_help = run_cli("help", "enroll")
        self.assertEqual(command_help[0], 0)
        self.assertTrue(command_help[1].startswith("Usage: enrolink enroll --name TEXT"))
        self.assertIn("-n, --name TEXT", command_help[1])
        for args in (["enroll", "--help"], ["--help", "enroll"], ["enroll", "-h"],
                     ["-h", "enroll"], ["enroll", "--name", "x", "--help"]):
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args), command_help)
        general = run_cli("--help")
        self.assertTrue(general[1].startswith("Usage: enrolink [OPTION]... COMMAND"))
        for args in (["help"], ["-h"], ["--he"], ["help", "help"], ["help", "--help"]):
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args), general)

    def test_version(self):
        version = re.compile(r"(enrolink|enrolink-sim) \(enrolink\) \d+\.\d+\.\d+\n")
        for program, args in ((CLI, ["--version"]), (CLI, ["-V"]), (CLI, ["status", "-V"]),
                              (SIM, ["--version"]), (SIM, ["-V"])):
            with self.subTest(program=program, args=args):
                done = subprocess.run([program, *args], capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                first = done.stdout.splitlines(keepends=True)[0]
                self.assertRegex(first, version)
                self.assertTrue(first.startswith(os.path.basename(program) + " "), first)

    def test_help_for_every_command(self):
        general = subprocess.run([CLI, "--help"], capture_output=True, text=True)
        self.assertEqual(general.returncode, 0)
        self.assertIn("\nExit status:\n", general.stdout)
        commands = [line.split()[0] for line in help_section(general.stdout, "Commands:")]
        answered = subprocess.run([SIM, "--help"], capture_output=True, text=True).stdout
        # The tool runs every command the module answers, by the same names,
        # and has five of its own.
        self.assertEqual(sorted(commands),
                         sorted([line.split()[1] for line in help_section(answered,
                                                                          "Commands answered:")]
                                + ["decode", "health", "modules", "ports", "sniff"]))
        for command in commands:
            with self.subTest(command=command):
                done = subprocess.run([CLI, command, "--help"], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith("Usage: enrolink " + command), done.stdout)


class Options(unittest.TestCase):
    """Every spelling of every option, before and after the command."""
    HUMAN = "module ready (state 0)\n"
    JSON = '{"ok":true,"state":0}\n'
    SPELLINGS = [
        (["-d", "{dev}", "status"], HUMAN),
        (["-d{dev}", "status"], HUMAN),
        (["--device", "{dev}", "status"], HUMAN),
        (["--device={dev}", "status"], HUMAN),
        (["--dev={dev}", "status"], HUMAN),
        (["status", "--device", "{dev}"], HUMAN),
        (["-d", "{dev}", "--", "status"], HUMAN),
        (["-j", "-d", "{dev}", "status"], JSON),
        (["--json", "-d", "{dev}", "status"], JSON),
        (["status", "-j", "-d", "{dev}"], JSON),
        (["-d", "{dev}", "status", "--json"], JSON),
        (["-jd", "{dev}", "status"], JSON),
        (["-jd{dev}", "status"], JSON),
        (["-c", "-d", "{dev}", "status"], HUMAN),
        (["-d", "{dev}", "status", "--clear"], HUMAN),
    ]

    def test_option_spellings(self):
        with Simulator(SIM) as sim:
            for args, expected in self.SPELLINGS:
                args = [arg.replace("{dev}", sim.device) for arg in args]
                with self.subTest(args=args):
                    self.assertEqual(run_cli(*args), (0, expected, ""))

    def test_trace_spellings(self):
        with Simulator(SIM) as sim:
            for args in (["-t", "status"], ["status", "--trace"], ["-tj", "status"]):
                with self.subTest(args=args):
                    code, out, err = enrolink(sim, *args)
                    self.assertEqual(code, 0)
                    self.assertIn(out, (self.HUMAN, self.JSON))
                    self.assertIn("cmd = ", err)
                    self.assertIn("recv start", err)

    def test_enrol_option_spellings_and_hex_numbers(self):
        with Simulator(SIM) as sim:
            for number, args in enumerate((["enroll", "-n", "a1", "-a", "0x10"],
                                           ["enroll", "--name=a2", "--attr=16"],
                                           ["-na3", "-a0X10", "enroll"],
                                           ["enroll", "--name", "a4", "--attr", "016"]), 1):
                with self.subTest(args=args):
                    self.assertEqual(enrolink(sim, *args), (0, f"enrolled user {number}\n", ""))
                    self.assertEqual(enrolink(sim, "info", hex(number))[1],
                                     f'user {number}: data "a{number}", attr 16\n')
            self.assertEqual(enrolink(sim, "delete", "0x0004"), (0, "user 4 deleted\n", ""))
            self.assertEqual(enrolink(sim, "info", "0X3")[1], 'user 3: data "a3", attr 16\n')

    def test_simulator_option_spellings(self):
        for options in (["-q", "-d", "0x0", "--verify-user", "0x2"],
                        ["--quiet", "--delay=0", "--verify-user=2"],
                        ["-qd0", "--verify=2"]):
            with self.subTest(options=options), Simulator(SIM, *options) as sim:
                self.assertEqual(enrolink(sim, "enroll", "-n", "x")[0], 0)
                self.assertEqual(enrolink(sim, "enroll", "-n", "y")[0], 0)
                self.assertEqual(enrolink(sim, "verify")[1], 'verified user 2: data "y", attr 0\n')
                self.assertEqual(sim.requests(), [])

    SIM_USAGE = [
        (["--ver"], "option '--ver' is ambiguous (--verify-user, --version-text, --version)"),
        (["--delay", "x"], "--delay must be a number from 0 to 600000, not 'x'"),
        (["-d"], "'-d' needs a value"),
        (["--quiet=yes"], "'--quiet' takes no value"),
        (["extra"], "unexpected argument 'extra'"),
        (["--fault", "no\x1bpe"], "unknown fault 'no\\x1bpe'"),
        (["--version-text", "v" * 33],
         "--version-text holds at most 32 bytes, '" + "v" * 33 + "' has 33"),
    ]

    def test_simulator_usage_errors(self):
        for args, why in self.SIM_USAGE:
            with self.subTest(args=args):
                done = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", "enrolink-sim: " + why + " (see enrolink-sim --help)\n"))


class Faults(unittest.TestCase):
    CASES = [
        ("drop", "enrolink: status failed: no answer from the module" + MAYBE + "\n"),
        ("corrupt-checksum", "enrolink: status failed: the answer's check byte was wrong" + MAYBE + "\n"),
        ("garbage", "enrolink: status failed: the answer did not start with the sync bytes" + MAYBE + "\n"),
        ("notice-first", "enrolink: status failed: the answer was not a reply to this command"
         " (if an earlier command's answer came late, --clear discards it first)\n"),
        ("truncate", "enrolink: status failed: the answer's data was incomplete" + MAYBE + "\n"),
    ]

    def test_spoilt_answers_exit_one(self):
        for fault, message in self.CASES:
            with self.subTest(fault=fault), Simulator(SIM, "--fault", fault) as sim:
                self.assertEqual(enrolink(sim, "status"), (1, "", message))

    def test_every_nth_answer(self):
        with Simulator(SIM, "--fault", "drop", "--every", "2") as sim:
            self.assertEqual(enrolink(sim, "status")[0], 0)
            self.assertEqual(enrolink(sim, "status")[0], 1)
            self.assertEqual(enrolink(sim, "status")[0], 0)


def error_object(kind, message, log, **fields):
    return {"kind": kind, **fields, "message": message, "log": log}


class FailuresAsData(unittest.TestCase):
    """With --json, every failure is one object on stdout, its kind stable."""
    NO_ANSWER = ["56", "module_recv Error"]
    MODULE = [
        ([], ["info", "42"], error_object("module-error", "the module answered error code = 0x5",
                                          ["error code = 0x5"], code=5)),
        (["--fault", "drop"], ["status"],
         error_object("no-answer", "no answer from the module" + MAYBE, NO_ANSWER, stage=1)),
        (["--fault", "corrupt-checksum"], ["version"],
         error_object("bad-frame", "the answer's check byte was wrong" + MAYBE,
                      ["check sum error", "module_recv Error"])),
        (["--fault", "garbage"], ["users"],
         error_object("bad-frame", "the answer did not start with the sync bytes" + MAYBE,
                      ["62", "module_recv Error"], stage=1)),
        (["--fault", "truncate"], ["info", "1"],
         error_object("bad-frame", "the answer's data was incomplete" + MAYBE, ["83", "module_recv Error"],
                      stage=3)),
        (["--fault", "notice-first"], ["status"],
         error_object("wrong-answer", "the answer was not a reply to this command",
                      ["msgId Error"])),
        (["--fault", "notice-first"], ["enroll", "--name", "x"],
         error_object("not-ready", "the module answered a notice of state 0x1 (not ready)",
                      ["state error = 0x1"], state=1)),
    ]

    def test_module_failures(self):
        for sim_options, args, error in self.MODULE:
            with self.subTest(sim=sim_options, args=args), Simulator(SIM, *sim_options) as sim:
                code, out, err = enrolink(sim, "--json", *args)
                self.assertEqual(code, 1)
                self.assertEqual(json.loads(out),
                                 {"ok": False, "command": args[0], "error": error})
                self.assertEqual(err, f"enrolink: {args[0]} failed: {error['message']}" +
                                 (" (if an earlier command's answer came late, --clear discards"
                                  " it first)" if error["kind"] == "wrong-answer" else "") + "\n")

    def test_bad_devices(self):
        with tempfile.NamedTemporaryFile() as regular, tempfile.TemporaryDirectory() as folder:
            cases = [
                ("/dev/null", "'/dev/null' is not a serial port"),
                (regular.name, f"'{regular.name}' is not a serial port"),
                (folder, f"'{folder}' is not a serial port"),
                ("/nonexistent/port", "cannot open '/nonexistent/port': No such file or directory"),
                ("/dev/\x1b[1mtty", "cannot open '/dev/\\x1b[1mtty': No such file or directory"),
            ]
            for device, message in cases:
                with self.subTest(device=device):
                    code, out, err = run_cli("-j", "-d", device, "status")
                    self.assertEqual((code, err), (1, "enrolink: " + message + "\n"))
                    self.assertEqual(json.loads(out), {"ok": False, "command": "status", "error":
                                                       error_object("port", message, [],
                                                                    device=device)})

    def test_the_default_device_is_named(self):
        env = {k: v for k, v in os.environ.items() if k != "ENROLINK_DEVICE"}
        code, _, err = run_cli("status", env=env)
        self.assertEqual(code, 1)
        # The udev example's stable name, never a board's serial console.
        self.assertIn("'/dev/enrolink' (the default port; name one with --device or "
                      "ENROLINK_DEVICE)", err)
        env["ENROLINK_DEVICE"] = "/dev/null"
        self.assertEqual(run_cli("status", env=env),
                         (1, "", "enrolink: '/dev/null' (from ENROLINK_DEVICE) is not a serial "
                                 "port\n"))

    def test_permission_denied_gives_the_group_hint(self):
        with Simulator(SIM) as sim:
            if os.geteuid() == 0:
                as_user = {"user": 65534, "group": 65534, "extra_groups": []}
            else:
                os.chmod(sim.device, 0)
                as_user = {}
            done = subprocess.run([CLI, "-j", "-d", sim.device, "status"], capture_output=True,
                                  text=True, timeout=30, **as_user)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertRegex(done.stderr, "^enrolink: cannot open '" + re.escape(sim.device) +
                             r"': Permission denied \(.* group \w+: sudo usermod -aG \w+ "
                             r'"\$USER", then log in again\)\n$')
            self.assertEqual(json.loads(done.stdout)["error"]["kind"], "port")
            self.assertEqual(sim.requests(), [])

    def test_empty_device_is_bad_usage(self):
        env = dict(os.environ, ENROLINK_DEVICE="")
        cases = [
            (["--device", "", "status"], None, "the device path given to --device is empty"),
            (["-d", "", "status"], None, "the device path given to --device is empty"),
            (["--device=", "status"], None, "the device path given to --device is empty"),
            (["status"], env, "ENROLINK_DEVICE is set but empty"),
        ]
        for args, environment, why in cases:
            with self.subTest(args=args, env=environment is not None):
                self.assertEqual(run_cli(*args, env=environment), (2, "", usage_error(why)))
                code, out, _ = run_cli("--json", *args, env=environment)
                self.assertEqual(json.loads(out), {"ok": False, "command": "status", "error":
                                                   error_object("usage", why, [])})

    def test_usage_failure_as_json(self):
        code, out, err = run_cli("--json", "frobnicate")
        self.assertEqual((code, err), (2, usage_error("unknown command 'frobnicate'")))
        self.assertEqual(json.loads(out), {"ok": False, "command": "frobnicate", "error":
                                           error_object("usage", "unknown command 'frobnicate'",
                                                        [])})
        code, out, _ = run_cli("-j")
        self.assertEqual(json.loads(out)["command"], None)

    def test_trace_keeps_the_reason(self):
        with Simulator(SIM, "--fault", "drop") as sim:
            code, out, err = enrolink(sim, "--trace", "info", "1")
            self.assertEqual((code, out), (1, ""))
            self.assertIn("-------------send start ------------", err)
            self.assertTrue(err.endswith("\nmodule_recv Error\n"
                                         "enrolink: info failed: no answer from the module" + MAYBE +
                                         "\n"), err)


class Port(unittest.TestCase):
    def test_a_second_command_on_a_busy_port_fails_at_once(self):
        with Simulator(SIM, "--delay", "1500") as sim:
            first = subprocess.Popen([CLI, "-d", sim.device, "enroll", "-n", "first"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 10
            while not sim.requests() and time.monotonic() < deadline:
                time.sleep(0.02)
            started = time.monotonic()
            code, out, err = run_cli("-j", "-d", sim.device, "status")
            took = time.monotonic() - started
            busy = f"'{sim.device}' is busy (another program is using it)"
            self.assertEqual((code, err), (1, "enrolink: " + busy + "\n"))
            self.assertEqual(json.loads(out)["error"],
                             error_object("port", busy, [], device=sim.device))
            self.assertLess(took, 1.0)
            self.assertEqual(first.communicate(timeout=30), ("enrolled user 1\n", ""))
            self.assertEqual(len(sim.requests()), 1, "the second command sent nothing")
            self.assertEqual(enrolink(sim, "users"), (0, "1 user: 1\n", ""),
                             "the lock goes with the first command")

    def test_clear_discards_a_late_answer(self):
        # status gives up after 200 ms; its answer comes at 500 ms, while the
        # next command waits: read as that command's answer unless discarded.
        # The late answer must find the next command already holding the port
        # (a pseudo-terminal drops what comes while no one has it open), and
        # come within the 300 ms of quiet that --clear waits for: 300 ms for
        # that command to start, a program under an emulator too.
        for clear, expected in ((False, 1), (True, 0)):
            with self.subTest(clear=clear), Simulator(SIM, "--delay", "500") as sim:
                self.assertEqual(enrolink(sim, "status")[0], 1)
                code, out, err = enrolink(sim, *(["--clear"] if clear else []), "version")
                self.assertEqual(code, expected, err)
                if clear:
                    self.assertEqual(out, 'version "enrolink-sim 1.0"\n')
                else:
                    self.assertIn("not a reply to this command", err)


class Output(unittest.TestCase):
    """What could not be written to standard output is a failure, told."""

    def test_failed_standard_output(self):
        with Simulator(SIM) as sim:
            cases = [
                (["enroll", "-n", "jo"], ">full", "No space left on device",
                 "; the result was: enrolled user 1"),
                (["-j", "users"], ">full", "No space left on device", "; the result was: 1 user: 1"),
                (["status"], "closed", "Bad file descriptor",
                 "; the result was: module ready (state 0)"),
                (["--help"], ">full", "No space left on device", ""),
                # | true: the reader is gone before the result; the shell's
                # children start with SIGPIPE at its default, as here.
                (["enroll", "-n", "al"], "|true", "Broken pipe",
                 "; the result was: enrolled user 2"),
                (["-j", "delete", "2"], "|true", "Broken pipe", "; the result was: user 2 deleted"),
            ]
            for args, stdout, why, result in cases:
                with self.subTest(args=args, stdout=stdout):
                    reader, writer = os.pipe()
                    os.close(reader)
                    with open("/dev/full", "w") as full:
                        target = {">full": {"stdout": full}, "|true": {"stdout": writer}}.get(
                            stdout, {"stdout": subprocess.DEVNULL,
                                     "preexec_fn": lambda: os.close(1)})
                        done = subprocess.run([CLI, "-d", sim.device, *args],
                                              stderr=subprocess.PIPE, text=True, timeout=30,
                                              **target)
                    os.close(writer)
                    self.assertEqual((done.returncode, done.stderr),
                                     (1, f"enrolink: cannot write to standard output: {why}"
                                         f"{result}\n"))
            self.assertEqual([line.split(" ")[1] for line in sim.requests()],
                             ["enroll", "users", "status", "enroll", "delete"])
        for args in (["--help"], ["--version"]):
            with self.subTest(program="enrolink-sim", args=args), open("/dev/full", "w") as full:
                done = subprocess.run([SIM, *args], stdout=full, stderr=subprocess.PIPE,
                                      text=True, timeout=10)
                self.assertEqual((done.returncode, done.stderr),
                                 (1, "enrolink-sim: cannot write to standard output: "
                                     "No space left on device\n"))

    def test_closed_standard_streams_never_reach_the_port(self):
        # A port opened in the place of a closed descriptor 1 or 2 would get
        # what is meant for it: here the failure line.
        controller, port = pty.openpty()
        try:
            done = subprocess.run([CLI, "-d", os.ttyname(port), "info", "0x102a"],
                                  preexec_fn=lambda: [os.close(fd) for fd in (0, 1, 2)],
                                  timeout=60)
            self.assertEqual(done.returncode, 1)
            received = b""
            while select.select([controller], [], [], 0.1)[0]:
                received += os.read(controller, 4096)
            frame = bytes([0xEF, 0xAA, 0x22, 0x00, 0x02, 0x10, 0x2A])
            check = 0
            for byte in frame[2:]:
                check ^= byte
            self.assertEqual(received, frame + bytes([check]))
        finally:
            os.close(controller)
            os.close(port)


class Completion(unittest.TestCase):
    """The bash completion offers what the tool's own help lists."""

    def complete(self, *words):
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _enrolink; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        done = subprocess.run(["bash", "-c", script, "bash", COMPLETION, CLI, *words],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.stderr, "")
        return [line for line in done.stdout.splitlines() if line]

    def test_commands_options_and_devices(self):
        commands = [line.split()[0] for line in help_section(run_cli("--help")[1], "Commands:")]
        with Simulator(SIM) as sim:
            cases = [
                ([""], commands + ["help"]),
                (["st"], ["status"]),
                (["--j"], ["--json"]),
                (["-d", sim.device, "--c"], ["--clear"]),
                (["enroll", "--n"], ["--name"]),
                (["--n"], []),  # enroll's option, not before a command
                (["-d", sim.device, "del"], ["delete", "delete-all"]),
                (["--device", "=", sim.device, "ver"], ["version", "verify"]),
                (["help", "en"], ["enroll"]),
                (["help", "info", ""], []),
                (["info", ""], []),
                (["-d", sim.device[:-1]], None),
                (["--device", "=", sim.device[:-1]], None),
                (["--device=" + sim.device[:-1]], None),
            ]
            for words, expected in cases:
                with self.subTest(words=words):
                    offered = self.complete(*words)
                    if expected is not None:
                        self.assertEqual(offered, expected)
                    elif words[-1].startswith("--device="):
                        self.assertIn("--device=" + sim.device, offered)
                    else:
                        self.assertIn(sim.device, offered)


class Docs(unittest.TestCase):
    """The tools' manual (docs/tools.md) names every command and option the
    tool's --help lists: the man page and the completion are made from the
    help, the manual is written by hand, so this is where it is caught."""

    MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                          "tools.md")

    def test_the_manual_names_every_command_and_option_of_the_help(self):
        help_text = run_cli("--help")[1]
        with open(self.MANUAL, encoding="utf-8") as manual:
            text = manual.read()
        commands = [line.split()[0] for line in help_section(help_text, "Commands:")]
        options = set(re.findall(r"^  -\w, (--[\w-]+)", help_text, re.MULTILINE))
        self.assertGreater(len(commands), 5)
        self.assertGreater(len(options), 5)
        for word in commands + sorted(options):
            with self.subTest(word=word):
                self.assertRegex(text, r"(?<![\w-])" + re.escape(word) + r"(?![\w-])")


class Store(unittest.TestCase):
    def test_users_survive_a_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "users.txt")
            with Simulator(SIM, "--users", path) as sim:
                self.assertEqual(enrolink(sim, "enroll", "--name", "dave", "--attr", "2")[0], 0)
                self.assertEqual(enrolink(sim, "enroll", "--name", "erin")[0], 0)
                self.assertEqual(enrolink(sim, "delete", "1")[0], 0)
            self.assertEqual(os.listdir(folder), ["users.txt"], "temporary file left behind")
            with Simulator(SIM, "--users", path) as sim:
                self.assertEqual(enrolink(sim, "users")[1], "1 user: 2\n")
                self.assertEqual(enrolink(sim, "info", "2")[1], 'user 2: data "erin", attr 0\n')
                self.assertEqual(enrolink(sim, "enroll", "--name", "fay")[1], "enrolled user 1\n")

    def test_corrupt_store_is_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as store:
            store.write("1 2 nothex\n")
            store.flush()
            done = subprocess.run([SIM, "--users", store.name], capture_output=True, text=True,
                                  timeout=10)
            self.assertEqual(done.returncode, 2)
            self.assertIn("line 1", done.stderr)


def scenario_file(folder, text):
    path = os.path.join(folder, "scenario")
    with open(path, "w") as file:
        file.write(text)
    return path


class WaitsAndLoops(unittest.TestCase):
    """--timeout in place of the command's budget, verify --loop and users --all."""

    def test_timeout_bounds_each_wait(self):
        silent_verify = ("verify", "no answer from the module" + MAYBE)
        silent_status = ("status", "no answer from the module" + MAYBE)
        # (timeout, command, its words, at least, at most): one stage waits,
        # since nothing at all comes.
        cases = [("500ms", *silent_verify, 0.45, 1.5), ("2s", *silent_status, 1.9, 3.5),
                 ("0.3s", *silent_status, 0.25, 1.2)]
        for timeout, command, words, least, most in cases:
            with self.subTest(timeout=timeout), Simulator(SIM, "--fault", "drop") as sim:
                started = time.monotonic()
                code, out, err = enrolink(sim, "--timeout", timeout, command, json_out=True)
                took = time.monotonic() - started
                self.assertEqual((code, err), (1, f"enrolink: {command} failed: {words}\n"))
                self.assertEqual(json.loads(out)["error"]["kind"], "no-answer")
                self.assertGreaterEqual(took, least)
                self.assertLess(took, most)

    def test_a_timeout_longer_than_the_budget_waits_for_a_slow_answer(self):
        with Simulator(SIM, "--delay", "400") as sim:
            self.assertEqual(enrolink(sim, "--timeout", "1s", "status"), (0, "module ready (state 0)\n", ""))
            self.assertEqual(enrolink(sim, "status")[0], 1, "the status query's own 200 ms are too short")

    def test_bad_timeouts_are_refused_before_anything_is_sent(self):
        cases = [("0ms", "is at least 1ms (the line is polled every 10 ms)"),
                 ("5", "is a number with its unit, such as 500ms or 30s"),
                 ("1.2.3s", "is a number with its unit, such as 500ms or 30s"),
                 ("5000000000ms", "is at most 4294967295ms")]
        for text, why in cases:
            with self.subTest(text=text):
                self.assertEqual(run_cli("--device", "/nonexistent/port", "--timeout", text, "status"),
                                 (2, "", usage_error(f"--timeout {why}, not '{text}'")))
        self.assertEqual(run_cli("--timeout", "1s", "decode", "/dev/null"),
                         (2, "", usage_error("--timeout has no effect on decode: it bounds the waits "
                                             "of a module command")))

    def test_verify_loop_prints_every_result_and_counts(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = scenario_file(folder, "verify 2 error nobody-to-verify\n")
            with Simulator(SIM, "--scenario", scenario) as sim:
                self.assertEqual(enrolink(sim, "enroll", "--name", "eve")[0], 0)
                code, out, err = enrolink(sim, "verify", "--loop", "--count", "3")
                self.assertEqual((code, err), (1, ""))
                self.assertEqual(out, 'verified user 1: data "eve", attr 0\n'
                                      "verify failed: the module answered error code = 0x6\n"
                                      'verified user 1: data "eve", attr 0\n')
                code, out, err = enrolink(sim, "verify", "--loop", "--count", "2", json_out=True)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual([json.loads(line)["data"] for line in out.splitlines()], ["eve", "eve"])

    def test_verify_loop_runs_until_interrupted(self):
        with Simulator(SIM, "--delay", "20") as sim:
            self.assertEqual(enrolink(sim, "enroll", "--name", "eve")[0], 0)
            proc = subprocess.Popen([CLI, "--device", sim.device, "verify", "--loop"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            first = proc.stdout.readline()
            second = proc.stdout.readline()
            proc.send_signal(signal.SIGINT)
            rest, err = proc.communicate(timeout=10)
            self.assertEqual(proc.returncode, 130)
            self.assertEqual([first, second], ['verified user 1: data "eve", attr 0\n'] * 2)
            self.assertEqual(err, "enrolink: interrupted: the module may still complete this verification\n")
            self.assertTrue(all(line == 'verified user 1: data "eve", attr 0' for line in rest.splitlines()))

    def test_loop_and_count_go_together(self):
        self.assertEqual(run_cli("verify", "--count", "2"),
                         (2, "", usage_error("--count goes with --loop: it says how many results to wait for")))
        self.assertEqual(run_cli("status", "--loop"),
                         (2, "", usage_error("--loop is an option of verify only")))

    def test_users_all_prints_every_record_and_goes_on_past_a_failure(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = scenario_file(folder, "info 2 error no-such-user\n")
            with Simulator(SIM, "--scenario", scenario) as sim:
                for name in ("ann", "ben", "cat"):
                    self.assertEqual(enrolink(sim, "enroll", "--name", name)[0], 0)
                self.assertEqual(enrolink(sim, "users", "--all"),
                                 (1, 'user 1: data "ann", attr 0\nuser 3: data "cat", attr 0\n',
                                  "enrolink: reading user 2 failed: the module answered error code = 0x5\n"))
                code, out, _ = enrolink(sim, "users", "--all", json_out=True)
                self.assertEqual(code, 0)
                self.assertEqual([json.loads(line)["data"] for line in out.splitlines()], ["ann", "ben", "cat"])


class Progress(unittest.TestCase):
    def run_with_terminal_stderr(self, sim, *args, signal_after=None):
        """Runs the tool with stderr on a terminal; with `signal_after` =
        (text, signal), sends the signal once the text has appeared."""
        controller, terminal = pty.openpty()
        proc = subprocess.Popen([CLI, "--device", sim.device, *args], stdout=subprocess.PIPE,
                                stderr=terminal, text=True)
        os.close(terminal)
        seen = b""
        while True:
            if signal_after and signal_after[0].encode() in seen:
                proc.send_signal(signal_after[1])
                signal_after = None
            ready, _, _ = select.select([controller], [], [], 10)
            if not ready:
                break
            try:
                chunk = os.read(controller, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        out = proc.stdout.read()
        proc.stdout.close()
        proc.wait(timeout=30)
        os.close(controller)
        return proc.returncode, out, seen.decode(errors="replace")

    def test_waiting_is_shown_on_a_terminal(self):
        with Simulator(SIM, "--delay", "1500") as sim:
            self.assertEqual(enrolink(sim, "enroll", "--name", "gil")[0], 0)
            code, out, err = self.run_with_terminal_stderr(sim, "verify")
            self.assertEqual(code, 0)
            self.assertEqual(out, 'verified user 1: data "gil", attr 0\n')
            self.assertIn("Waiting for the module... 0 s", err)
            self.assertIn("Waiting for the module... 1 s", err)
            self.assertTrue(err.endswith("\r\x1b[K"), repr(err))

    INTERRUPTED = [
        (["enroll", "-n", "ida"], signal.SIGINT, 130,
         "interrupted: the module may still complete this enrolment"),
        (["verify"], signal.SIGTERM, 143,
         "interrupted: the module may still complete this verification"),
    ]

    def test_interrupted_wait_ends_the_line(self):
        for args, number, status, words in self.INTERRUPTED:
            with self.subTest(args=args), Simulator(SIM, "--delay", "10000") as sim:
                started = time.monotonic()
                code, out, err = self.run_with_terminal_stderr(
                    sim, *args, signal_after=("Waiting for the module... 1 s", number))
                self.assertLess(time.monotonic() - started, 5, "ended by the signal, not the wait")
                self.assertEqual((code, out), (status, ""))
                # The terminal turns each line end into CR LF.
                self.assertRegex(err, r"Waiting for the module\.\.\. [12] s\r\n"
                                 "enrolink: " + words + r"\r\n$")

    def test_interrupted_as_json(self):
        cases = [
            (["delete-all"], signal.SIGTERM, 143, "interrupted: the module may still delete every user"),
            (["verify"], signal.SIGINT, 130,
             "interrupted: the module may still complete this verification"),
            # Every terminating signal a program can take ends a wait alike.
            (["enroll", "-n", "ida"], signal.SIGHUP, 129,
             "interrupted: the module may still complete this enrolment"),
            (["verify"], signal.SIGQUIT, 131,
             "interrupted: the module may still complete this verification"),
            (["delete-all"], signal.SIGUSR1, 138, "interrupted: the module may still delete every user"),
        ]
        for args, number, status, words in cases:
            with self.subTest(args=args, signal=number), Simulator(SIM, "--delay", "10000") as sim:
                proc = subprocess.Popen([CLI, "-j", "-d", sim.device, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 10
                while not sim.requests() and time.monotonic() < deadline:
                    time.sleep(0.01)
                proc.send_signal(number)
                out, err = proc.communicate(timeout=10)
                self.assertEqual((proc.returncode, err), (status, "enrolink: " + words + "\n"))
                self.assertEqual(json.loads(out), {"ok": False, "command": args[0], "error":
                                                   error_object("interrupted", words, [])})

    def test_nothing_is_shown_without_a_terminal(self):
        with Simulator(SIM, "--delay", "1100") as sim:
            self.assertEqual(enrolink(sim, "enroll", "--name", "hal"), (0, "enrolled user 1\n", ""))


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI", "COMPLETION"])
