#!/usr/bin/env python3
"""Rough edges of the tools, each run as its own process against
enrolink-sim: user data as text, "ok" in every JSON success, options that do
nothing refused, sniff's capture kept, the probe's exit status, completion.

Usage: test_edges.py SIM CLI COMPLETION SIM_COMPLETION [TEST]... | --list
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import e2e_main  # noqa: E402
import test_cli  # noqa: E402  (the tool runner)
import test_diagnostics  # noqa: E402  (the sniffer)
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)

from test_cli import enrolink, run_cli, usage_error  # noqa: E402
from test_diagnostics import Sniff  # noqa: E402

SIM = CLI = COMPLETION = SIM_COMPLETION = None


class UserDataAsText(unittest.TestCase):
    """Data that is valid UTF-8 is text (control characters escaped for
    people); JSON has "data" whenever it is, and "data_hex" always."""

    CASES = [
        # name, as shown to people, "data" in JSON (None: absent)
        ("José Müller", '"José Müller"', "José Müller"),
        ("tab\there", '"tab\\there"', "tab\there"),
        ("\x1b[31mred", '"\\x1b[31mred"', "\x1b[31mred"),
        ("plain", '"plain"', "plain"),
    ]

    def test_info_and_verify(self):
        for name, shown, data in self.CASES:
            with self.subTest(name=name), Simulator(SIM, "--quiet") as sim:
                self.assertEqual(enrolink(sim, "enroll", "--name", name)[0], 0)
                hex_data = name.encode().hex().ljust(64, "0")
                self.assertEqual(enrolink(sim, "info", "1"),
                                 (0, "user 1: data %s, attr 0\n" % shown, ""))
                self.assertEqual(enrolink(sim, "verify"),
                                 (0, "verified user 1: data %s, attr 0\n" % shown, ""))
                for command in (["info", "1"], ["verify"]):
                    record = json.loads(enrolink(sim, *command, json_out=True)[1])
                    self.assertEqual((record["data"], record["data_hex"]), (data, hex_data))

    def test_bytes_that_are_no_utf8_stay_hex(self):
        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "users.txt")
            with open(store, "w") as out:
                # "Jos\xe9" in Latin-1, and text with a byte after its padding.
                out.write("1 0 " + b"Jos\xe9".hex().ljust(64, "0") + "\n")
                out.write("2 0 " + b"ab\0c".hex().ljust(64, "0") + "\n")
            with Simulator(SIM, "--quiet", "--users", store) as sim:
                for user, data in [(1, b"Jos\xe9"), (2, b"ab\0c")]:
                    hex_data = data.hex().ljust(64, "0")
                    self.assertEqual(enrolink(sim, "info", str(user)),
                                     (0, "user %d: data hex %s, attr 0\n" % (user, hex_data), ""))
                    record = json.loads(enrolink(sim, "info", str(user), json_out=True)[1])
                    self.assertNotIn("data", record)
                    self.assertEqual(record["data_hex"], hex_data)


class JsonSuccess(unittest.TestCase):
    def test_every_success_object_says_ok(self):
        with Simulator(SIM, "--quiet") as sim:
            commands = [["status"], ["version"], ["enroll", "--name", "ann"], ["users"],
                        ["info", "1"], ["verify"], ["delete", "1"], ["delete-all"], ["reset"],
                        ["ports", sim.device]]
            for command in commands:
                with self.subTest(command=command):
                    code, out, err = enrolink(sim, *command, json_out=True)
                    self.assertEqual((code, err), (0, ""))
                    self.assertIs(json.loads(out)["ok"], True)
                    self.assertTrue(out.startswith('{"ok":true'), out)


class IdleOptions(unittest.TestCase):
    """An option that would change nothing for the command is bad usage."""

    def test_refused_before_anything_is_done(self):
        cases = [
            (["--clear", "decode", "x"], "--clear has no effect on decode: it discards what the "
                                         "port holds before a module command"),
            (["-c", "ports"], "--clear has no effect on ports: it discards what the port holds "
                              "before a module command"),
            (["--trace", "decode", "x"], "--trace has no effect on decode: it traces the "
                                         "library's commands (ports: with --probe)"),
            (["ports", "-t"], "--trace has no effect on ports: it traces the library's commands "
                              "(ports: with --probe)"),
            (["sniff", "--link", "x", "--append"], "--append needs --raw FILE: it says what to do "
                                                   "with a capture there"),
            (["sniff", "--link", "x", "--force"], "--force needs --raw FILE: it says what to do "
                                                  "with a capture there"),
            (["status", "--summary"], "--summary is an option of decode only"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args), (2, "", usage_error(why)))
        self.assertFalse(os.path.lexists("x"))


class SniffKeepsItsCapture(unittest.TestCase):
    """sniff --raw FILE does not overwrite a file that is there, unless
    told: --append adds to a capture, --force replaces the file."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.capture = os.path.join(self.folder.name, "line.cap")

    def sniffed(self, *options):
        with Simulator(SIM, "--quiet") as sim:
            sniff = Sniff(sim, self.folder.name, "--raw", self.capture, *options)
            try:
                self.assertEqual(sniff.host("status")[0], 0)
                self.assertEqual(sniff.stop(), 0, sniff.stderr())
            finally:
                sniff.close()

    def records(self):
        with open(self.capture) as lines:
            return lines.read().splitlines()

    def test_refused_then_appended_then_replaced(self):
        self.sniffed()
        first = self.records()
        self.assertEqual(len(first), 3)  # the header, a request, its answer
        with Simulator(SIM, "--quiet") as sim:
            link = os.path.join(self.folder.name, "ttyMODULE")
            self.assertEqual(run_cli("sniff", "--device", sim.device, "--link", link, "--raw",
                                     self.capture), (2, "", usage_error(
                                         "'%s' exists: not overwriting it (--append adds to it, "
                                         "--force replaces it)" % self.capture)))
            self.assertFalse(os.path.lexists(link))
        self.assertEqual(self.records(), first)
        self.sniffed("--append")
        appended = self.records()
        self.assertEqual((appended[:3], len(appended)), (first, 5))
        self.assertEqual(appended.count("# enrolink capture v1"), 1)
        self.sniffed("--force")
        self.assertEqual(len(self.records()), 3)

    def test_append_only_to_a_capture(self):
        with open(self.capture, "w") as out:
            out.write("my notes\n")
        with Simulator(SIM, "--quiet") as sim:
            link = os.path.join(self.folder.name, "ttyMODULE")
            self.assertEqual(run_cli("sniff", "--device", sim.device, "--link", link, "--raw",
                                     self.capture, "--append"), (2, "", usage_error(
                                         "--append adds to a capture, and '%s' is none (its first "
                                         "line is not \"# enrolink capture v1\")" % self.capture)))
        with open(self.capture) as kept:
            self.assertEqual(kept.read(), "my notes\n")


class ProbeStatus(unittest.TestCase):
    """ports --probe: 0 when a module answered on a port probed, 1 when none
    did, 2 for a path that is no port."""

    def test_exit_status_says_what_the_probe_found(self):
        with Simulator(SIM, "--quiet") as sim, \
                Simulator(SIM, "--quiet", "--fault", "drop") as silent:
            cases = [
                ([sim.device], 0),
                ([silent.device, sim.device], 0),
                ([silent.device], 1),
                ([silent.device, "/dev/null"], 2),
                (["/nonexistent/port"], 2),
            ]
            for paths, status in cases:
                with self.subTest(paths=paths):
                    code, out, err = run_cli("ports", "--probe", *paths)
                    self.assertEqual((code, err), (status, ""))
                    self.assertEqual(len(out.splitlines()), len(paths))
            # Without --probe a listing is a success.
            self.assertEqual(run_cli("ports", "/dev/null")[0], 0)


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI", "COMPLETION", "SIM_COMPLETION"],
                  also=[test_cli, test_diagnostics])
