#!/usr/bin/env python3
"""enrolink-sim --replay: a capture of `enrolink sniff --raw` played back to
a host, request by request, each in its own process on a real pty.

Usage: test_replay.py SIM CLI [TEST]... | --list
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import e2e_main  # noqa: E402
import test_cli  # noqa: E402  (the tool runner)
import test_diagnostics  # noqa: E402  (the sniffer and the session)
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)
from test_diagnostics import SESSION, UTC, Sniff, without_times  # noqa: E402

from test_cli import run_cli  # noqa: E402

SIM = CLI = None


def usage(why):
    return "enrolink-sim: " + why + " (see enrolink-sim --help)\n"


class Replay(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def file(self, name):
        return os.path.join(self.folder.name, name)

    def captured(self, name, sim_options, commands):
        """Sniffs the commands, run against a simulator with these options,
        into the capture `name`; the host's results."""
        capture = self.file(name)
        link_folder = tempfile.mkdtemp(dir=self.folder.name)
        with Simulator(SIM, "--quiet", *sim_options) as sim:
            sniff = Sniff(sim, link_folder, "--raw", capture)
            try:
                results = [sniff.host(*args) for args in commands]
                self.assertEqual(sniff.stop(), 0, sniff.stderr())
            finally:
                sniff.close()
        return capture, results

    def test_a_replayed_session_decodes_as_its_capture(self):
        field, expected = self.captured("field.cap", [], SESSION)
        replay, results = self.captured("replay.cap", ["--replay", field], SESSION)
        self.assertEqual(results, expected)
        decoded = [run_cli("decode", "--raw", capture, env=UTC) for capture in (field, replay)]
        self.assertEqual([code for code, _, _ in decoded], [0, 0])
        self.assertEqual(without_times(decoded[1][1]), without_times(decoded[0][1]))
        self.assertEqual(len(without_times(decoded[0][1])), 2 * len(SESSION))

    def test_the_capture_s_timing_or_a_faster_one(self):
        field, _ = self.captured("slow.cap", ["--delay", "800"], [["version"]])
        # 800 ms as captured, 200 ms four times faster: bounds with room for a
        # loaded machine's slow start of the tool.
        for speed, low, high in [(None, 0.79, 1.19), ("4", 0.19, 0.6)]:
            options = ["--replay", field] + (["--replay-speed", speed] if speed else [])
            with self.subTest(speed=speed), Simulator(SIM, *options) as sim:
                started = time.monotonic()
                self.assertEqual(test_cli.enrolink(sim, "version")[1], 'version "enrolink-sim 1.0"\n')
                self.assertTrue(low <= time.monotonic() - started < high)

    def test_a_request_other_than_the_captured_one(self):
        field, _ = self.captured("field.cap", [], [["version"], ["status"]])
        expected = ("expected version (0x30) ef aa 30 00 00 30, came status (0x11) "
                    "ef aa 11 00 00 11")
        with Simulator(SIM, "--replay", field) as sim:
            self.assertEqual(test_cli.enrolink(sim, "status"), (
                1, "", "enrolink: status failed: no answer from the module" + test_cli.MAYBE + "\n"))
            # Refused: the capture still waits for its version request.
            self.assertEqual(test_cli.enrolink(sim, "version")[0], 0)
            self.assertEqual(test_cli.enrolink(sim, "status")[0], 0)
            self.assertEqual(test_cli.enrolink(sim, "status")[0], 1)
            log = sim.logged()
        self.assertIn("enrolink-sim: request 1 differs from the capture's request 1: " + expected
                      + "; refused (not answered)\n", log)
        self.assertIn("enrolink-sim: request 4 came after the end of the capture (2 requests): "
                      "status (0x11) ef aa 11 00 00 11; not answered\n", log)
        with Simulator(SIM, "--replay", field, "--on-mismatch", "answer") as sim:
            code, _, err = test_cli.enrolink(sim, "status")
            self.assertEqual(code, 1)
            self.assertEqual(err, "enrolink: status failed: the answer was not a reply to this "
                                  "command (if an earlier command's answer came late, --clear "
                                  "discards it first)\n")
            self.assertIn("request 1 differs from the capture's request 1: " + expected
                          + "; answered as captured\n", sim.logged())

    def test_what_cannot_be_replayed_is_refused_at_start(self):
        not_capture = self.file("notes.txt")
        with open(not_capture, "w") as out:
            out.write("status\n")
        broken = self.file("broken.cap")
        with open(broken, "w") as out:
            out.write("# enrolink capture v1\n1.000000 > ef aa 11 00 00 11\nsomething else\n")
        empty = self.file("empty.cap")
        with open(empty, "w") as out:
            out.write("# enrolink capture v1\n# nothing\n")
        cases = [
            (["--replay", not_capture], not_capture + ": line 1: not a capture (its first line "
                                                      "is \"# enrolink capture v1\")"),
            (["--replay", broken], broken + ": line 3: not a record (TIME > HEX or TIME < HEX)"),
            (["--replay", empty], empty + ": no request of the host in the capture: nothing to "
                                          "replay"),
            (["--replay", empty, "--fault", "drop"],
             "--fault has no effect with --replay: the capture's bytes are the answers"),
            (["--replay", empty, "--users", broken],
             "--users has no effect with --replay: the capture's bytes are the answers"),
            (["--replay-speed", "2"], "--replay-speed needs --replay: it says how to play a "
                                      "capture"),
            (["--on-mismatch", "answer"], "--on-mismatch needs --replay: it says how to play a "
                                          "capture"),
            (["--replay", empty, "--replay-speed", "0"],
             "--replay-speed must be a number above 0 and up to 1000000, not '0'"),
            (["--replay", empty, "--on-mismatch", "ignore"],
             "--on-mismatch takes refuse or answer, not 'ignore'"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli_sim(*args), (2, "", usage(why)))

    def test_rules_are_refused_on_the_control_socket_during_a_replay(self):
        field, _ = self.captured("field.cap", [], [["status"]])
        with Simulator(SIM, "--replay", field) as sim:
            self.assertEqual(sim.control("status state busy"),
                             "error: line 1: a replay answers with the capture's bytes: no rules")
            self.assertEqual(test_cli.enrolink(sim, "status")[0], 0)


def run_cli_sim(*args):
    done = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=10)
    return done.returncode, done.stdout, done.stderr


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI"], also=[test_cli, test_diagnostics])
