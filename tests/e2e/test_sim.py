#!/usr/bin/env python3
"""enrolink-sim as a long-running program in its own process: how it refuses
a store, answers a save that fails, survives a stalled request and a reader
of its standard error that goes away.

Usage: test_sim.py SIM CLI [TEST]... | --list
"""
import os
import re
import resource
import select
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import e2e_main  # noqa: E402
import test_cli  # noqa: E402  (the tool runner)
from raw_host import RawHost  # noqa: E402  (status exchanges by the thousand)
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)

from test_cli import enrolink  # noqa: E402

SIM = CLI = None

HEADER = "# enrolink-sim users v1: id attr data(hex, 32 bytes)\n"


def user_line(user_id, data=b""):
    return "%d 0 %s\n" % (user_id, data.ljust(32, b"\0").hex())


def refused(*options):
    done = subprocess.run([SIM, *options], capture_output=True, text=True, timeout=10)
    return done.returncode, done.stdout, done.stderr


class StoreRefused(unittest.TestCase):
    """A store it cannot use: exit 2, one line naming it and why, no device."""

    def test_each_kind_of_refusal(self):
        with tempfile.TemporaryDirectory() as folder:
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            twice = os.path.join(folder, "twice")
            with open(twice, "w") as out:
                out.write(HEADER + user_line(1) + user_line(2) + user_line(1))
            loop = os.path.join(folder, "loop")
            os.symlink(loop, loop)
            cases = [
                (fifo, fifo + ": not a regular file (a FIFO)"),
                (twice, twice + ": line 4: user 1 again (first on line 2)"),
                (loop, loop + ": Too many levels of symbolic links"),
            ]
            for store, message in cases:
                with self.subTest(store=store):
                    self.assertEqual(refused("--users", store),
                                     (2, "", "enrolink-sim: " + message + "\n"))

    def test_a_second_simulator_on_the_same_store(self):
        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "users.txt")
            with Simulator(SIM, "--users", store) as first:
                self.assertEqual(enrolink(first, "enroll", "--name", "ann")[0], 0)
                self.assertEqual(
                    refused("--users", store),
                    (2, "", "enrolink-sim: %s: store in use by another enrolink-sim\n" % store))
                self.assertEqual(enrolink(first, "enroll", "--name", "bob")[1], "enrolled user 2\n")
            with Simulator(SIM, "--users", store) as after:
                self.assertEqual(enrolink(after, "users")[1], "2 users: 1, 2\n")


    def test_simulators_racing_for_a_new_store(self):
        # One takes it; every other says the store is in use, whatever the
        # order in which they create, link, lock and clean up.
        for round_number in range(4):
            with self.subTest(round=round_number), tempfile.TemporaryDirectory() as folder:
                store = os.path.join(folder, "users.txt")
                start = os.path.join(folder, "start")
                os.mkfifo(start)
                # Each waits until the FIFO is opened for writing: all start at once.
                racers = [subprocess.Popen(["sh", "-c", 'cat "$0" >/dev/null && exec "$@"', start,
                                            SIM, "--quiet", "--users", store],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True) for _ in range(30)]
                time.sleep(0.2)
                os.close(os.open(start, os.O_WRONLY))
                refusals = []
                for racer in racers:
                    if racer.stdout.readline().startswith("/dev/"):
                        racer.terminate()
                    racer.wait(timeout=30)
                    refusals.append(racer.stderr.read())
                    racer.stdout.close()
                    racer.stderr.close()
                in_use = "enrolink-sim: %s: store in use by another enrolink-sim\n" % store
                self.assertEqual(sorted(set(refusals)), ["", in_use])


class Store(unittest.TestCase):
    def test_leftover_temporary_files_are_removed_at_start(self):
        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "users.txt")
            with open(store, "w") as out:
                out.write(HEADER + user_line(4, b"kept"))
            leftover = store + ".tmp.99999999"
            with open(leftover, "w") as out:
                out.write(HEADER)
            with Simulator(SIM, "--users", store) as sim:
                self.assertEqual(enrolink(sim, "users")[1], "1 user: 4\n")
                self.assertIn("enrolink-sim: removed %s, left by a save that was cut short\n"
                              % leftover, sim.logged())
            self.assertEqual(os.listdir(folder), ["users.txt"])

    def test_a_failed_save_is_answered_and_undone(self):
        # A file size limit that holds the header and one user, not two:
        # every save of a second user fails as on a full disk. The log goes
        # to a pipe, which the limit does not cut short.
        limit = len(HEADER) + len(user_line(1)) + 10

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "users.txt")
            with Simulator(SIM, "--users", store, stderr=subprocess.PIPE,
                           preexec_fn=limit_file_size) as sim:
                self.assertEqual(enrolink(sim, "enroll", "--name", "ann"), (0, "enrolled user 1\n", ""))
                self.assertEqual(enrolink(sim, "enroll", "--name", "bob"),
                                 (1, "", "enrolink: enroll failed: "
                                         "the module answered error code = 0x7\n"))
                self.assertEqual(enrolink(sim, "users")[1], "1 user: 1\n")
                self.assertEqual(enrolink(sim, "verify")[1], 'verified user 1: data "ann", attr 0\n')
                with open(store) as saved:
                    self.assertEqual(saved.read(), HEADER + user_line(1, b"ann"))
                self.assertEqual(os.listdir(folder), ["users.txt"])
                self.assertEqual(sim.stop(), 0)
                self.assertIn("enrolink-sim: cannot save the users, the change is undone: "
                              "%s.tmp.%d: File too large\n" % (store, sim.proc.pid),
                              sim.proc.stderr.read())
        help_text = subprocess.run([SIM, "--help"], capture_output=True, text=True).stdout
        self.assertRegex(help_text, r"\n  0x07 +the store could not be saved")


def raw_line(device):
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    return fd


def read_for(fd, count, seconds):
    got = b""
    deadline = time.monotonic() + seconds
    while len(got) < count:
        ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
        if not ready:
            break
        got += os.read(fd, count - len(got))
    return got


class Line(unittest.TestCase):
    STATUS = bytes([0xEF, 0xAA, 0x11, 0x00, 0x00, 0x11])
    STATUS_ANSWER = bytes([0xEF, 0xAA, 0x00, 0x00, 0x03, 0x11, 0x00, 0x00, 0x12])
    STALLED = bytes([0xEF, 0xAA, 0x11, 0x03, 0xFA])  # announces 1018 bytes

    def test_a_stalled_request_costs_only_itself(self):
        with Simulator(SIM) as sim:
            fd = raw_line(sim.device)
            try:
                os.write(fd, self.STALLED + self.STATUS)
                self.assertEqual(read_for(fd, len(self.STATUS_ANSWER), 2), self.STATUS_ANSWER)
                time.sleep(0.2)
                os.write(fd, self.STATUS)
                self.assertEqual(read_for(fd, len(self.STATUS_ANSWER), 2), self.STATUS_ANSWER)
            finally:
                os.close(fd)
            log = sim.logged().splitlines()
            self.assertEqual(log[0], "enrolink-sim: dropped a partial request: 11 bytes")
            self.assertEqual(len(log), 3, log)

    def test_answers_on_when_the_log_reader_stalls(self):
        reader, writer = os.pipe()  # read only at the end
        try:
            with Simulator(SIM, stderr=writer) as sim:
                os.close(writer)
                writer = None
                host = RawHost(sim.device)
                try:
                    self.assertEqual(host.exchanges(3000), 3000)
                finally:
                    host.close()
                stopping = threading.Thread(target=sim.stop)
                stopping.start()
                log = b""
                while chunk := os.read(reader, 65536):  # the reader comes back
                    log += chunk
                stopping.join()
        finally:
            os.close(reader)
            if writer is not None:
                os.close(writer)
        lines = log.decode().splitlines()
        dropped = [line for line in lines if "dropped: standard error" in line]
        self.assertEqual(len(dropped), 1, lines[-3:])
        count = int(re.fullmatch(r"enrolink-sim: (\d+) log lines dropped: standard error did "
                                 r"not keep up", dropped[0])[1])
        self.assertEqual(len(lines) - 1 + count, 3000)
        self.assertGreater(count, 0)

    def test_answers_on_when_the_log_reader_goes_away(self):
        with Simulator(SIM, stderr=subprocess.PIPE) as sim:
            self.assertEqual(enrolink(sim, "status")[0], 0)
            sim.proc.stderr.close()
            for _ in range(3):
                self.assertEqual(enrolink(sim, "status"), (0, "module ready (state 0)\n", ""))
            self.assertIsNone(sim.proc.poll())
            self.assertEqual(sim.stop(), 0)


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI"], also=[test_cli])
