#!/usr/bin/env python3
"""The C++ interface as programs meet it: a C++ host (tests/cxx_host.cpp) in
a process of its own against the tool and a Python program on one port,
across a simulator killed and started again at the same path, and with a
late answer that must not shift the calls after it.

Usage: ENROLINK_LIBRARY=LIB test_cxx.py SIM CLI HOST [TEST]... | --list
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "support"))
import e2e_main  # noqa: E402
from simulator import Simulator, emulated  # noqa: E402  (enrolink-sim in its own process)

SIM = CLI = HOST = None

# A Python program that holds the port until its standard input ends.
PYTHON_HOLDER = """
import sys
import enrolink
try:
    module = enrolink.Module(sys.argv[1])
except enrolink.Error as error:
    print("error", type(error).__name__, error, flush=True)
    sys.exit(0)
print("ok", flush=True)
sys.stdin.read()
"""


def python_env():
    return dict(os.environ, PYTHONPATH=str(CHECKOUT / "python"), PYTHONDONTWRITEBYTECODE="1")


class Host:
    """The C++ host serving commands from its standard input."""

    def __init__(self):
        self.proc = subprocess.Popen([HOST, "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        """Its answer to one command line, and the seconds it took."""
        started = time.monotonic()
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        return answer, time.monotonic() - started

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def tool(device, *args):
    done = subprocess.run([CLI, "--device", device, *args], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


class Lock(unittest.TestCase):
    """The tool, Python and C++ take the one lock: whoever holds the port,
    the others are told it is busy at once, and nothing is sent."""

    def test_cxx_against_the_tool(self):
        with Simulator(SIM) as sim, Host() as host:
            self.assertEqual(host.ask("open " + sim.device)[0], "ok")
            started = time.monotonic()
            self.assertEqual(tool(sim.device, "status"),
                             (1, "", f"enrolink: '{sim.device}' is busy (another program is using"
                                     " it)\n"))
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(sim.requests(), [])
            self.assertEqual(host.ask("status")[0], "ok")
            self.assertEqual(host.ask("close")[0], "ok")
            self.assertEqual(tool(sim.device, "status")[0], 0, "the lock goes with the Module")

    def test_the_tool_against_cxx(self):
        with Simulator(SIM, "--delay", "1500") as sim, Host() as host:
            first = subprocess.Popen([CLI, "-d", sim.device, "enroll", "-n", "first"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 10
            while not sim.requests() and time.monotonic() < deadline:
                time.sleep(0.02)
            answer, took = host.ask("open " + sim.device)
            self.assertEqual(answer, f"error PortError port: {sim.device} is busy (another"
                                     " program is using it)")
            self.assertLess(took, 1.0)
            self.assertEqual(first.communicate(timeout=30), ("enrolled user 1\n", ""))
            self.assertEqual(host.ask("open " + sim.device)[0], "ok")
            self.assertEqual(host.ask("user_ids")[0], "ok 1")

    def test_cxx_against_python(self):
        with Simulator(SIM) as sim:
            with Host() as host:
                self.assertEqual(host.ask("open " + sim.device)[0], "ok")
                done = subprocess.run(emulated([sys.executable, "-c", PYTHON_HOLDER, sim.device]),
                                      input="", capture_output=True, text=True, timeout=30,
                                      env=python_env())
                self.assertEqual(done.stdout, f"error PortError {sim.device} is busy (another"
                                              " program is using it)\n", done.stderr)
            holder = subprocess.Popen(emulated([sys.executable, "-c", PYTHON_HOLDER, sim.device]),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      env=python_env())
            try:
                self.assertEqual(holder.stdout.readline(), "ok\n")
                with Host() as host:
                    self.assertEqual(host.ask("open " + sim.device)[0],
                                     f"error PortError port: {sim.device} is busy (another"
                                     " program is using it)")
            finally:
                holder.stdin.close()
                holder.wait(timeout=30)
                holder.stdout.close()
            self.assertEqual(sim.requests(), [])


class Unplug(unittest.TestCase):
    """The simulator killed, then started again behind the same path (a link,
    as /dev/serial/by-id is): the next call fails at once, so does every call
    while the device is gone, and the first call after it is back works."""

    def test_the_next_call_fails_at_once_and_a_call_after_replugging_works(self):
        with tempfile.TemporaryDirectory() as folder, Host() as host:
            link = os.path.join(folder, "port")
            first = Simulator(SIM)
            os.symlink(first.device, link)
            try:
                self.assertEqual(host.ask("open " + link)[0], "ok")
                self.assertEqual(host.ask("enroll alice")[0], "ok 1")
                first.proc.send_signal(signal.SIGKILL)
                first.proc.wait(timeout=10)
                answer, took = host.ask("status")
                self.assertTrue(answer.startswith("error PortError port: writing to " + link +
                                                  " failed during the status query: "), answer)
                self.assertLess(took, 1.0)
                os.unlink(link)
                answer, took = host.ask("status")
                self.assertEqual(answer, f"error PortError port: cannot open {link}: No such file"
                                         " or directory")
                self.assertLess(took, 1.0)
            finally:
                first.stop()
            with Simulator(SIM) as second:
                os.symlink(second.device, link)
                self.assertEqual(host.ask("status")[0], "ok")
                self.assertEqual(host.ask("version")[0], "ok enrolink-sim 1.0")
                self.assertEqual(len(second.requests()), 2)


class LateAnswer(unittest.TestCase):
    """The status query gives up after 200 ms; its answer comes at 350 ms,
    while the next call waits. Read as the next call's answer unless the
    interface discards it first."""

    def test_a_late_answer_does_not_shift_the_calls_after_it(self):
        with Simulator(SIM, "--delay", "350") as sim, Host() as host:
            self.assertEqual(host.ask("open " + sim.device)[0], "ok")
            self.assertEqual(host.ask("status")[0],
                             "error NoAnswer no-answer: no answer from the module to the status"
                             " query; the request was sent: the module may have carried it out")
            self.assertEqual(host.ask("version")[0], "ok enrolink-sim 1.0")
            self.assertEqual(host.ask("user_ids")[0], "ok")
            self.assertEqual(host.ask("enroll bob")[0], "ok 1")
            self.assertEqual(host.ask("user_ids")[0], "ok 1")
            self.assertEqual(len(sim.requests()), 5)


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI", "HOST"])
