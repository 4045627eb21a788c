#!/usr/bin/env python3
"""The session library from a C99 host (tests/session_c_host.c): two
sessions on two enrolink-sim processes, each driven from a thread of its own
at the same time, every result checked.

Usage: test_session_c.py SIM HOST [TEST]... | --list
"""
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
import e2e_main  # noqa: E402
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)

SIM = HOST = None
ROUNDS = 20  # five calls a round


class TwoSessions(unittest.TestCase):
    def run_host(self, first, second):
        return subprocess.run([HOST, first, second, str(ROUNDS)], capture_output=True, text=True,
                              timeout=120)

    def test_two_modules_from_two_threads_at_once(self):
        with Simulator(SIM, "--delay", "5") as a, Simulator(SIM, "--delay", "5") as b:
            both = self.run_host(a.device, b.device)
            self.assertEqual((both.returncode, both.stderr), (0, ""))
            self.assertEqual(both.stdout, f"{a.device}: {ROUNDS} rounds ok\n{b.device}: {ROUNDS} rounds ok\n")
            # Every call of each was its own module's: five a round.
            self.assertEqual([len(a.requests()), len(b.requests())], [5 * ROUNDS] * 2)
            # The same port twice: the second session finds it busy.
            busy = self.run_host(a.device, a.device)
            self.assertEqual(busy.returncode, 1)
            self.assertIn("cannot open (kind port)", busy.stdout)

if __name__ == "__main__":
    e2e_main.main(["SIM", "HOST"])
