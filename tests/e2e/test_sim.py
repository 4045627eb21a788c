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
import shutil
import socket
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
from emulation import start_allowance  # noqa: E402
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


class StableLink(unittest.TestCase):
    """--link: a link to the pty, made safely, gone at exit."""

    def test_made_to_the_pty_and_removed_at_exit(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "ttyMODULE")
            with Simulator(SIM, "--link", link) as sim:
                self.assertEqual(os.readlink(link), sim.device)
                self.assertEqual(test_cli.run_cli("--device", link, "status"),
                                 (0, "module ready (state 0)\n", ""))
            self.assertEqual(os.listdir(folder), [])

    def test_a_dangling_link_to_a_pty_is_replaced(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "ttyMODULE")
            os.symlink("/dev/pts/999999", link)
            with Simulator(SIM, "--link", link) as sim:
                self.assertEqual(os.readlink(link), sim.device)
            self.assertEqual(os.listdir(folder), [])

    def test_anything_else_is_refused_and_kept(self):
        with tempfile.TemporaryDirectory() as folder:
            existing = os.path.join(folder, "ttyMODULE")
            for make in [lambda: open(existing, "w").close(),
                         lambda: os.symlink("/dev/null", existing),
                         lambda: os.symlink(os.path.join(folder, "elsewhere"), existing)]:
                make()
                with self.subTest(kind=os.path.islink(existing) and os.readlink(existing)):
                    self.assertEqual(refused("--link", existing), (
                        2, "", "enrolink-sim: '%s' exists and is not a link left by an earlier "
                               "enrolink-sim: not replacing it (see enrolink-sim --help)\n"
                               % existing))
                    self.assertTrue(os.path.lexists(existing))
                os.unlink(existing)
            self.assertEqual(refused("--link", os.path.join(folder, "no", "such")), (
                2, "", "enrolink-sim: cannot make the lock file '%s.lock': No such file or "
                       "directory (see enrolink-sim --help)\n" % os.path.join(folder, "no", "such")))

    def test_the_link_of_one_killed_is_taken_over_and_a_live_one_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "ttyMODULE")
            with Simulator(SIM, "--link", link) as first:
                self.assertEqual(refused("--link", link), (
                    2, "", "enrolink-sim: '%s' is in use by another enrolink-sim (it holds "
                           "'%s.lock') (see enrolink-sim --help)\n" % (link, link)))
                first.proc.kill()  # SIGKILL: its link and lock file stay behind
                first.proc.wait(timeout=10)
                shutil.rmtree(os.path.dirname(first.control_path))  # and its control folder
                self.assertTrue(os.path.islink(link))
                with Simulator(SIM, "--link", link) as second:
                    self.assertEqual(os.readlink(link), second.device)
                    self.assertEqual(test_cli.run_cli("--device", link, "status")[0], 0)
            self.assertEqual(os.listdir(folder), [])


class HangUp(unittest.TestCase):
    """A hang-up asked for on the control socket: the host's line hangs up,
    the link goes, and after the time given a new pty is behind it."""

    def test_the_host_sees_a_hang_up_and_the_module_comes_back_at_the_link(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "ttyMODULE")
            with Simulator(SIM, "--link", link) as sim:
                first = sim.device
                fd = raw_line(link)
                try:
                    started = time.monotonic()
                    self.assertEqual(sim.control("hangup 400"), "ok")
                    self.assertFalse(os.path.lexists(link), "the link is still there")
                    # Its path stays its own while it is away.
                    self.assertEqual(refused("--link", link)[0], 2)
                    ready, _, _ = select.select([fd], [], [], 2)
                    self.assertEqual(ready, [fd], "the host's line did not hang up")
                    with self.assertRaises(OSError):
                        if os.read(fd, 10) == b"":
                            raise OSError("end of file")
                finally:
                    os.close(fd)
                second = sim.next_device()
                self.assertGreaterEqual(time.monotonic() - started, 0.4)
                self.assertTrue(second.startswith("/dev/pts/"), second)
                self.assertEqual(os.readlink(link), second)
                self.assertEqual(test_cli.run_cli("--device", link, "status"),
                                 (0, "module ready (state 0)\n", ""))
                del first
            self.assertEqual(os.listdir(folder), [])

    def test_a_file_put_at_the_link_meanwhile_is_kept(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "ttyMODULE")
            with Simulator(SIM, "--link", link, stderr=subprocess.PIPE) as sim:
                control = os.path.dirname(sim.control_path)
                self.assertEqual(sim.control("hangup 300"), "ok")
                with open(link, "w") as out:
                    out.write("mine\n")
                self.assertEqual(sim.proc.wait(timeout=10), 1)
                self.assertEqual(sim.proc.stderr.read(), (
                    "enrolink-sim: cannot come back after the hang-up: '%s' exists and is not a "
                    "link left by an earlier enrolink-sim: not replacing it\n" % link))
            with open(link) as kept:
                self.assertEqual(kept.read(), "mine\n")
            self.assertFalse(os.path.lexists(control))

    def test_a_rule_hangs_up_instead_of_answering(self):
        with tempfile.TemporaryDirectory() as folder:
            link = os.path.join(folder, "ttyMODULE")
            with Simulator(SIM, "--link", link) as sim:
                self.assertEqual(sim.control("status 2 hangup 100"), "ok")
                self.assertEqual(test_cli.run_cli("--device", link, "status")[0], 0)
                code, out, err = test_cli.run_cli("--device", link, "status")
                self.assertEqual((code, out), (1, ""))
                self.assertIn("status failed", err)
                self.assertTrue(sim.next_device().startswith("/dev/pts/"))
                self.assertEqual(test_cli.run_cli("--device", link, "status")[0], 0)
                self.assertIn("enrolink-sim: status (0x11) [] -> hang-up, back in 100 ms\n",
                              sim.logged())


class Scenarios(unittest.TestCase):
    """--scenario FILE and the options for the common cases."""

    def test_a_file_played_request_by_request(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = os.path.join(folder, "scenario")
            with open(scenario, "w") as out:
                out.write("# the host's retry logic\n"
                          "verify 1-2 error no-such-user\n"
                          "verify 3 delay 300 user 3\n"
                          "status 1-2 state starting\n")
            with Simulator(SIM, "--scenario", scenario) as sim:
                for _ in range(2):
                    self.assertEqual(enrolink(sim, "verify"), (
                        1, "", "enrolink: verify failed: the module answered error code = 0x5\n"))
                started = time.monotonic()
                self.assertEqual(enrolink(sim, "verify"), (0, 'verified user 3: data "", attr 0\n', ""))
                self.assertGreaterEqual(time.monotonic() - started, 0.3)
                self.assertEqual(enrolink(sim, "verify")[2],
                                 "enrolink: verify failed: the module answered error code = 0x6\n")
                for _ in range(2):
                    self.assertEqual(enrolink(sim, "status")[2],
                                     "enrolink: status failed: the module is not ready (state 0x2)\n")
                self.assertEqual(enrolink(sim, "status"), (0, "module ready (state 0)\n", ""))

    def test_a_bad_file_starts_nothing_and_names_its_line(self):
        with tempfile.TemporaryDirectory() as folder:
            scenario = os.path.join(folder, "scenario")
            with open(scenario, "w") as out:
                out.write("status state busy\n\nverify error 0x42\n")
            self.assertEqual(refused("--scenario", scenario), (
                2, "", "enrolink-sim: %s: line 3: unknown error code '0x42' (one of bad-request (1), "
                       "unknown-command (2), bad-check-byte (3), store-full (4), no-such-user (5), "
                       "nobody-to-verify (6), not-saved (7)) (see enrolink-sim --help)\n" % scenario))
            self.assertEqual(refused("--scenario", folder), (
                2, "", "enrolink-sim: '%s': not a regular file (see enrolink-sim --help)\n" % folder))
            missing = os.path.join(folder, "missing")
            self.assertEqual(refused("--scenario", missing), (
                2, "", "enrolink-sim: '%s': No such file or directory (see enrolink-sim --help)\n"
                       % missing))

    def test_options_for_the_common_cases(self):
        with Simulator(SIM, "--not-ready", "2", "--fail-verify", "nobody-to-verify") as sim:
            for _ in range(2):
                self.assertEqual(enrolink(sim, "status")[0], 1)
            self.assertEqual(enrolink(sim, "status")[0], 0)
            self.assertEqual(enrolink(sim, "verify")[2],
                             "enrolink: verify failed: the module answered error code = 0x6\n")
        cases = [
            (["--every", "3"], "--every needs --fault: it says which answers to spoil"),
            (["--not-ready", "0"], "--not-ready must be a number from 1 to 1000000, not '0'"),
            (["--fail-verify", "9"], "--fail-verify: unknown error code '9' (one of bad-request "
                                     "(1), unknown-command (2), bad-check-byte (3), store-full (4), "
                                     "no-such-user (5), nobody-to-verify (6), not-saved (7))"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.assertEqual(refused(*args), (2, "", "enrolink-sim: %s (see enrolink-sim "
                                                         "--help)\n" % why))


CLOSED_IDLE = b"error: closed: 64 clients were connected and this one was idle the longest (--most-clients)\n"
FULL = "10000 rules in force already, the most there can be (--most-rules; clear forgets them)"


def control_client(sim):
    client = socket.socket(socket.AF_UNIX)
    client.settimeout(start_allowance(10))  # a simulator under an emulator reads slowly
    client.connect(sim.control_path)
    return client


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


class Control(unittest.TestCase):
    """The control socket: private, answering each line, gone at exit."""

    def test_private_and_removed_at_exit(self):
        with Simulator(SIM) as sim:
            path = sim.control_path
            self.assertEqual(os.path.basename(path), "control")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)
        self.assertFalse(os.path.lexists(os.path.dirname(path)))

    def test_clients_at_once_are_limited(self):
        # The 65th client gets in: the one heard from longest ago is told
        # and closed to make room, the others carry on.
        with Simulator(SIM) as sim:
            clients = []
            try:
                for _ in range(64):
                    client = control_client(sim)
                    clients.append(client)
                    client.sendall(b"# here\n")
                    self.assertEqual(client.recv(100), b"ok\n")
                extra = control_client(sim)
                clients.append(extra)
                extra.sendall(b"status state busy\n")
                self.assertEqual(extra.recv(100), b"ok\n")
                self.assertEqual(clients[0].recv(100), CLOSED_IDLE)
                self.assertEqual(clients[0].recv(100), b"")
                for client in clients[1:]:
                    client.sendall(b"# still here\n")
                    self.assertEqual(client.recv(100), b"ok\n")
                # The helper's own connection gets in the same way.
                self.assertEqual(sim.control("clear"), "ok")
                self.assertEqual(clients[1].recv(100), CLOSED_IDLE)
            finally:
                for client in clients:
                    client.close()

    def test_each_line_is_answered_and_a_bad_one_changes_nothing(self):
        with Simulator(SIM) as sim:
            self.assertEqual(sim.control("# nothing"), "ok")
            self.assertEqual(sim.control("status every 0 state busy"),
                             "error: line 2: every must be a number from 1 to 1073741823,"
                             " not '0'")
            self.assertEqual(sim.control("status state busy error 1"),
                             "error: line 3: error and state cannot go together: an error reply "
                             "carries neither")
            self.assertEqual(enrolink(sim, "status"), (0, "module ready (state 0)\n", ""))
            self.assertEqual(sim.control("status state busy"), "ok")
            self.assertEqual(enrolink(sim, "status")[2],
                             "enrolink: status failed: the module is not ready (state 0x1)\n")
            self.assertEqual(sim.control("clear"), "ok")
            self.assertEqual(enrolink(sim, "status")[0], 0)


class ControlBounds(unittest.TestCase):
    """The control socket's bounds: the rules in force, a line's bytes, a
    client's unread answers, the clients at once; each refusal its own
    client's, and no client holding up another."""

    def answers(self, client, count):
        lines = client.makefile("rb")
        try:
            return [lines.readline().decode() for _ in range(count)]
        finally:
            lines.close()

    def test_rules_past_the_most_are_refused_naming_each_line(self):
        with Simulator(SIM, "--client-rules", "20000") as sim:
            first, second = control_client(sim), control_client(sim)
            try:
                first.sendall(b"any answer\n" * 10003)
                got = self.answers(first, 10003)
                self.assertEqual(got[:10000].count("ok\n"), 10000)
                cases = [
                    # (client, statement, its answer)
                    (None, None, ["error: line %d: %s\n" % (n, FULL) for n in (10001, 10002, 10003)]),
                    (second, b"status state busy\n", ["error: line 1: %s\n" % FULL]),
                    (second, b"# a comment is no rule\n", ["ok\n"]),
                    (first, b"clear\n", ["ok\n"]),
                    (second, b"status state busy\n", ["ok\n"]),
                ]
                for client, statement, answer in cases:
                    with self.subTest(statement=statement):
                        if client is None:
                            self.assertEqual(got[10000:], answer)
                            continue
                        client.sendall(statement)
                        self.assertEqual(self.answers(client, len(answer)), answer)
                self.assertEqual(enrolink(sim, "status")[2],
                                 "enrolink: status failed: the module is not ready (state 0x1)\n")
            finally:
                first.close()
                second.close()

    def test_a_flood_of_rules_keeps_the_memory_bounded(self):
        # 200,000 rules sent on one connection allowed them all: 10,000
        # taken, every other one refused, and the simulator's memory grows by
        # no more than what 10,000 rules take.
        with Simulator(SIM, "--quiet", "--client-rules", "1000000") as sim:
            before = vm_rss_kib(sim.proc.pid)
            client = control_client(sim)
            try:
                reader = threading.Thread(target=lambda: got.extend(self.answers(client, 200000)))
                got = []
                reader.start()
                client.sendall(b"verify delay 1 user 7\n" * 200000)
                reader.join(start_allowance(30))
                self.assertEqual(got.count("ok\n"), 10000)
                self.assertEqual(got[10000], "error: line 10001: %s\n" % FULL)
                self.assertEqual(got[-1], "error: line 200000: %s\n" % FULL)
                if not os.environ.get("ENROLINK_SANITIZED"):  # ASan keeps what was freed a while
                    self.assertLess(vm_rss_kib(sim.proc.pid) - before, 4096)
            finally:
                client.close()

    def test_a_scenario_file_past_the_most_starts_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            rules = "status answer\n" * 10000
            cases = [
                # (the file, options before it, the line refused or None)
                (rules + "verify error 5\n", [], 10001),
                (rules, ["--delay", "5"], 10000),
                (rules, ["--fault", "drop", "--not-ready", "1"], 9999),
                (rules + "clear\n" + rules, [], None),
                ("# only comments\n" * 20000 + rules, [], None),
            ]
            for number, (text, options, refused_line) in enumerate(cases):
                scenario = os.path.join(folder, "s%d.txt" % number)
                with open(scenario, "w") as out:
                    out.write(text)
                with self.subTest(options=options, refused_line=refused_line):
                    if refused_line is not None:
                        self.assertEqual(refused(*options, "--scenario", scenario), (
                            2, "", "enrolink-sim: %s: line %d: %s (see enrolink-sim --help)\n"
                                   % (scenario, refused_line, FULL)))
                        continue
                    with Simulator(SIM, "--quiet", *options, "--scenario", scenario) as sim:
                        self.assertEqual(sim.control("any answer"), "error: line 1: " + FULL)
                        self.assertEqual(sim.control("clear"), "ok")
                        self.assertEqual(sim.control("any answer"), "ok")

    def test_each_bound_met_is_named_and_changes_nothing_in_force(self):
        # Each bound set low by its option: the client that meets it is told
        # which, one refused goes on (closed ones are told first); the rules
        # in force stay as they were: A's still makes the module busy, and
        # the room left for rules is what was taken leaves.
        most_rules = "error: line 4: 4 rules in force already, the most there can be (--most-rules; " \
                     "clear forgets them)\n"
        client_rules = "error: line 3: 2 rules of this connection in force already, the most one " \
                       "connection may have (--client-rules; clear forgets them)\n"
        too_long = "error: line %d: longer than 20 bytes, the longest a line may be (--longest-line)\n"
        every_0 = "error: line 3: every must be a number from 1 to 1073741823, not '0'\n"
        most_clients = "error: closed: 2 clients were connected and this one was idle the longest " \
                       "(--most-clients)\n"
        idle = "error: closed: idle for 200 ms, the longest a client may be (--idle-timeout)\n"
        cases = [
            # (the bound's option, then each client's (bytes sent, answers read: "" the end),
            # the room for rules left at the end)
            (["--most-rules", "4"], [
                ("B", b"verify error 5\nany answer\nany answer\nstatus error 3\n",
                 ["ok\n", "ok\n", "ok\n", most_rules]),
                ("B", b"# on\n", ["ok\n"]),
            ], 0),
            (["--client-rules", "2"], [
                ("B", b"verify error 5\nany answer\nstatus error 3\n", ["ok\n", "ok\n", client_rules]),
                ("B", b"# on\n", ["ok\n"]),
                ("C", b"any answer\n", ["ok\n"]),  # a share of its own
            ], 0),
            (["--longest-line", "20"], [
                ("B", b"status error 3 # 25 bytes\n", [too_long % 1]),
                ("B", b"status" + b" " * 15, [too_long % 2]),
                ("B", b"error 3\nstatus every 0\n", [every_0]),  # line 2's rest dropped
            ], 3),
            (["--most-clients", "2"], [
                ("B", b"# b\n", ["ok\n"]),
                ("C", b"# c\n", ["ok\n"]),
                ("A", b"", [most_clients, ""]),
                ("B", b"# on\n", ["ok\n"]),
            ], 3),
            (["--idle-timeout", "200"], [
                ("B", b"# b\n", ["ok\n"]),
                ("A", b"", [idle, ""]),
                ("B", b"", [idle, ""]),
            ], 3),
        ]
        for options, steps, room in cases:
            with self.subTest(option=options[0]), Simulator(SIM, "--most-rules", "4", *options) as sim:
                clients = {"A": control_client(sim)}
                try:
                    started = time.monotonic()  # before A's last byte
                    clients["A"].sendall(b"status state busy\n")
                    self.assertEqual(self.answers(clients["A"], 1), ["ok\n"])
                    for name, sent, expected in steps:
                        if name not in clients:
                            clients[name] = control_client(sim)
                        if sent:
                            clients[name].sendall(sent)
                        self.assertEqual(self.answers(clients[name], len(expected)), expected)
                        if idle in expected:  # not before its time
                            self.assertGreaterEqual(time.monotonic() - started, 0.2)
                    filler = control_client(sim)
                    clients["filler"] = filler
                    filler.sendall(b"any answer\n" * 5)
                    self.assertEqual(self.answers(filler, 5).count("ok\n"), room)
                    self.assertEqual(enrolink(sim, "status")[2],
                                     "enrolink: status failed: the module is not ready (state 0x1)\n")
                finally:
                    for client in clients.values():
                        client.close()

    def test_the_bounds_options_take_numbers_in_their_ranges(self):
        cases = [
            (["--most-rules", "0"], "--most-rules must be a number from 1 to 1000000, not '0'"),
            (["--client-rules", "1000001"],
             "--client-rules must be a number from 1 to 1000000, not '1000001'"),
            (["--most-clients", "0"], "--most-clients must be a number from 1 to 1000, not '0'"),
            (["--idle-timeout", "-1"], "--idle-timeout must be a number from 0 to 86400000, not '-1'"),
            (["--longest-line", "15"], "--longest-line must be a number from 16 to 1048576, not '15'"),
            (["--most-unread", "65537"], "--most-unread must be a number from 1 to 65536, not '65537'"),
            (["--most-rules", "1", "--delay", "5", "--fault", "drop"],
             "--most-rules 1 is fewer than the 2 rules the options give"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.assertEqual(refused(*args), (2, "", "enrolink-sim: %s (see enrolink-sim "
                                                         "--help)\n" % why))

    def test_a_line_past_the_most_bytes_is_refused_and_the_connection_goes_on(self):
        # The refusal comes once the line is too long; what is left of it is
        # dropped up to its line end, sent before or after the refusal came;
        # the next line is taken, numbered on.
        too_long = "error: line 2: longer than 4096 bytes, the longest a line may be (--longest-line)\n"
        cases = [
            # (the line, in pieces of; the answer; the rest of it, sent once the answer came)
            (b"#" * 4096 + b"\n", 1000, "ok\n", b""),
            (b"status state busy" + b" " * 4079 + b"\n", 4096, "ok\n", b""),
            (b"#" * 4097, 1000, too_long, b"\n"),
            (b"#" * 4097 + b"\n", 5000, too_long, b""),
            (b"status" + b" " * 10000, 20000, too_long, b" state busy\n"),
            (b"status" + b" " * 5000 + b"state busy\n", 1000, too_long, b""),
        ]
        with Simulator(SIM) as sim:
            for line, piece, answer, rest in cases:
                with self.subTest(length=len(line), piece=piece):
                    client = control_client(sim)
                    try:
                        client.sendall(b"# first\n")
                        self.assertEqual(client.recv(100), b"ok\n")
                        for start in range(0, len(line), piece):  # as a slow client sends it
                            client.sendall(line[start:start + piece])
                            time.sleep(0.002)
                        self.assertEqual(self.answers(client, 1), [answer])
                        client.sendall(rest + b"status every 0 state busy\n")
                        self.assertEqual(self.answers(client, 1), [
                            "error: line 3: every must be a number from 1 to 1073741823, not '0'\n"])
                        self.assertEqual(sim.control("# another client"), "ok")
                    finally:
                        client.close()

    def test_idle_clients_hold_up_no_one(self):
        # 63 clients saying nothing, some in the middle of a line: a 64th's
        # statement is answered at once, and the module goes on answering.
        with Simulator(SIM) as sim:
            idle = [control_client(sim) for _ in range(63)]
            try:
                for client in idle[::3]:
                    client.sendall(b"status sta")
                for round_number in range(3):
                    with self.subTest(round=round_number):
                        started = time.monotonic()
                        self.assertEqual(sim.control("status 1 state busy"), "ok")
                        self.assertLess(time.monotonic() - started, 1.0)
                        self.assertEqual(enrolink(sim, "status")[2], "enrolink: status failed: "
                                         "the module is not ready (state 0x1)\n")
                for client in idle[::3]:
                    client.sendall(b"te ready # finished\n")
                    self.assertEqual(client.recv(100), b"ok\n")
            finally:
                for client in idle:
                    client.close()

    def test_many_clients_at_once_each_get_in(self):
        # 200 clients connect at once and say nothing: the 64 connected last
        # stay, every earlier one is told why it was closed; none is turned
        # away at the door, and a statement after them is answered.
        with Simulator(SIM) as sim:
            crowd = [control_client(sim) for _ in range(200)]
            try:
                self.assertEqual(sim.control("# after the crowd"), "ok")
                told = [client.recv(100) for client in crowd[:137]]
                self.assertEqual(told, [CLOSED_IDLE] * 137)
                for client in crowd[137:]:
                    client.sendall(b"# here\n")
                    self.assertEqual(client.recv(100), b"ok\n")
            finally:
                for client in crowd:
                    client.close()

    def test_a_client_that_reads_no_answers_holds_up_no_one_and_loses_none(self):
        # Its lines wait while 64 KiB of its answers are unread; meanwhile
        # another client is answered at once; then it reads every answer.
        with Simulator(SIM) as sim:
            flood = control_client(sim)
            flood.settimeout(30)
            try:
                sender = threading.Thread(target=flood.sendall, args=(b"# flood\n" * 300000,))
                sender.start()
                time.sleep(0.3)
                self.assertTrue(sender.is_alive())  # held back: its answers are unread
                started = time.monotonic()
                self.assertEqual(sim.control("status state busy"), "ok")
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertEqual(enrolink(sim, "status")[0], 1)
                got = self.answers(flood, 300000)
                sender.join(30)
                self.assertEqual((len(got), got.count("ok\n")), (300000, 300000))
                flood.sendall(b"status every 0 state busy\n")
                self.assertEqual(self.answers(flood, 1), [
                    "error: line 300001: every must be a number from 1 to 1073741823, not '0'\n"])
            finally:
                flood.close()

    def test_the_answers_held_unread_are_as_many_as_most_unread_says(self):
        # A client that sends "# x" lines and reads nothing: the simulator
        # takes its lines until --most-unread KiB of "ok" answers wait beyond
        # what the sockets hold, then reads no more. Each KiB more held lets
        # 4/3 KiB more of its lines in (4 bytes a line, 3 an answer).
        def pushed(kib):
            with Simulator(SIM, "--most-unread", str(kib)) as sim:
                client = control_client(sim)
                client.setblocking(False)
                sent, last_taken = 0, time.monotonic()
                try:
                    while time.monotonic() - last_taken < 1.0:  # the simulator has stopped reading
                        try:
                            sent += client.send(b"# x\n" * 256)
                            last_taken = time.monotonic()
                        except BlockingIOError:
                            time.sleep(0.01)
                finally:
                    client.close()
                return sent

        least = pushed(1)
        self.assertEqual([pushed(kib) - least for kib in (4, 64)], [3 * 1024 * 4 // 3, 63 * 1024 * 4 // 3])

    def test_a_client_that_ends_its_side_gets_every_answer(self):
        # As `socat - UNIX:PATH <statements` does: it sends them all and ends
        # its side, then reads, slowly; far more answers than a socket holds,
        # most of them still to send when the simulator sees the end.
        count = 5000
        refusal = "error: line %d: error code must be a number from 1 to 255, not '0'\n"
        expected = ["ok\n"] + [refusal % n for n in range(2, count + 2)] + ["ok\n"]
        with Simulator(SIM) as sim:
            client = control_client(sim)

            def send():
                client.sendall(b"status state busy\n" + b"verify error 0\n" * count + b"# last\n")
                client.shutdown(socket.SHUT_WR)

            sender = threading.Thread(target=send)
            try:
                sender.start()
                sender.join(0.5)  # reading only once it has sent (or the sending waits)
                answers = b""
                while chunk := client.recv(4096):
                    answers += chunk
                    time.sleep(0.001)
                sender.join(30)
                got = answers.decode().splitlines(keepends=True)
                # Not a diff of 5,000 lines: where they part, if they do.
                parted = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), None)
                self.assertEqual((len(got), parted, got[-1:]), (count + 2, None, ["ok\n"]))
                self.assertEqual(enrolink(sim, "status")[0], 1)
            finally:
                client.close()


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI"], also=[test_cli])
