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
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)

from test_cli import enrolink, run_cli, usage_error  # noqa: E402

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


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI", "COMPLETION", "SIM_COMPLETION"], also=[test_cli])
