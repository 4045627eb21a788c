#!/usr/bin/env python3
"""End to end: the enrolink tool against enrolink-sim, a separate process on a
real pseudo-terminal.

Usage: test_cli.py SIM CLI
"""
import json
import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import unittest

SIM = CLI = None


class Simulator:
    """enrolink-sim in the background; its first stdout line is the port."""

    def __init__(self, *options):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([SIM, *options], stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.device = self.proc.stdout.readline().strip()
        if not self.device.startswith("/dev/"):
            raise RuntimeError("enrolink-sim printed no device path")

    def requests(self):
        self.log.seek(0)
        return [line for line in self.log.read().splitlines() if line.startswith("enrolink-sim:")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def help_section(text, heading):
    """The lines of a help text's section, from its heading to a blank line."""
    return text.split("\n" + heading + "\n", 1)[1].split("\n\n", 1)[0].splitlines()


def enrolink(sim, *args, json_out=False):
    command = [CLI, "--device", sim.device] + (["--json"] if json_out else []) + list(args)
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


class Commands(unittest.TestCase):
    def test_a_whole_session(self):
        with Simulator("--version-text", "sim v2") as sim:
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
        with Simulator() as sim:
            code, out, _ = enrolink(sim, "enroll", "--name", "carol", "--attr", "7", json_out=True)
            self.assertEqual((code, json.loads(out)), (0, {"id": 1}))
            code, out, _ = enrolink(sim, "info", "1", json_out=True)
            record = json.loads(out)
            self.assertEqual(record["id"], 1)
            self.assertEqual(record["data"], "carol")
            self.assertEqual(record["data_hex"], "carol".encode().hex().ljust(64, "0"))
            self.assertEqual(record["attr"], 7)
            code, out, _ = enrolink(sim, "users", json_out=True)
            self.assertEqual(json.loads(out), {"count": 1, "ids": [1]})
            code, out, _ = enrolink(sim, "version", json_out=True)
            self.assertEqual(json.loads(out)["version"], "enrolink-sim 1.0")
            self.assertEqual(json.loads(enrolink(sim, "verify", json_out=True)[1])["id"], 1)

    def test_binary_user_data_is_shown_as_hex(self):
        store = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
        store.write("9 1 " + "ff00" * 16 + "\n")
        store.close()
        try:
            with Simulator("--users", store.name) as sim:
                self.assertEqual(enrolink(sim, "info", "9"),
                                 (0, "user 9: data hex " + "ff00" * 16 + ", attr 1\n", ""))
                record = json.loads(enrolink(sim, "info", "9", json_out=True)[1])
                self.assertNotIn("data", record)
                self.assertEqual(record["data_hex"], "ff00" * 16)
        finally:
            os.unlink(store.name)

    def test_module_refusal_exits_one(self):
        with Simulator() as sim:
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
        with Simulator() as sim:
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
        with Simulator() as sim:
            for args in self.BAD:
                with self.subTest(args=args):
                    code, out, err = enrolink(sim, *args)
                    self.assertEqual(code, 2)
                    self.assertEqual(out, "")
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertTrue(err.startswith("enrolink: "), err)
            self.assertEqual(sim.requests(), [])

    def test_help_for_every_command(self):
        general = subprocess.run([CLI, "--help"], capture_output=True, text=True)
        self.assertEqual(general.returncode, 0)
        self.assertIn("exit status", general.stdout)
        commands = [line.split()[0] for line in help_section(general.stdout, "commands:")]
        answered = subprocess.run([SIM, "--help"], capture_output=True, text=True).stdout
        # The tool runs every command the module answers, by the same names.
        self.assertEqual(sorted(commands),
                         sorted(line.split()[1] for line in help_section(answered,
                                                                         "commands answered:")))
        for command in commands:
            with self.subTest(command=command):
                done = subprocess.run([CLI, command, "--help"], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith("usage: enrolink " + command), done.stdout)


class Faults(unittest.TestCase):
    CASES = [
        ("drop", "enrolink: status failed: no answer from the module\n"),
        ("corrupt-checksum", "enrolink: status failed: the answer's check byte was wrong\n"),
        ("garbage", "enrolink: status failed: the answer did not start with the sync bytes\n"),
        ("notice-first", "enrolink: status failed: the answer was not a reply to this command\n"),
        ("truncate", "enrolink: status failed: the answer's data was incomplete\n"),
    ]

    def test_spoilt_answers_exit_one(self):
        for fault, message in self.CASES:
            with self.subTest(fault=fault), Simulator("--fault", fault) as sim:
                self.assertEqual(enrolink(sim, "status"), (1, "", message))

    def test_every_nth_answer(self):
        with Simulator("--fault", "drop", "--every", "2") as sim:
            self.assertEqual(enrolink(sim, "status")[0], 0)
            self.assertEqual(enrolink(sim, "status")[0], 1)
            self.assertEqual(enrolink(sim, "status")[0], 0)


class Store(unittest.TestCase):
    def test_users_survive_a_restart(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "users.txt")
            with Simulator("--users", path) as sim:
                self.assertEqual(enrolink(sim, "enroll", "--name", "dave", "--attr", "2")[0], 0)
                self.assertEqual(enrolink(sim, "enroll", "--name", "erin")[0], 0)
                self.assertEqual(enrolink(sim, "delete", "1")[0], 0)
            self.assertEqual(os.listdir(folder), ["users.txt"], "temporary file left behind")
            with Simulator("--users", path) as sim:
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


class Progress(unittest.TestCase):
    def run_with_terminal_stderr(self, sim, *args):
        controller, terminal = pty.openpty()
        proc = subprocess.Popen([CLI, "--device", sim.device, *args], stdout=subprocess.PIPE,
                                stderr=terminal, text=True)
        os.close(terminal)
        seen = b""
        while True:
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
        with Simulator("--delay", "1500") as sim:
            self.assertEqual(enrolink(sim, "enroll", "--name", "gil")[0], 0)
            code, out, err = self.run_with_terminal_stderr(sim, "verify")
            self.assertEqual(code, 0)
            self.assertEqual(out, 'verified user 1: data "gil", attr 0\n')
            self.assertIn("Waiting for the module... 0 s", err)
            self.assertIn("Waiting for the module... 1 s", err)
            self.assertTrue(err.endswith("\r\x1b[K"), repr(err))

    def test_nothing_is_shown_without_a_terminal(self):
        with Simulator("--delay", "1100") as sim:
            self.assertEqual(enrolink(sim, "enroll", "--name", "hal"), (0, "enrolled user 1\n", ""))


if __name__ == "__main__":
    SIM, CLI = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
