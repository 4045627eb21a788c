"""The one enrolink-sim process helper (enrolink.testing.Simulator) of the
fixtures, the tests and the shell scripts: ready once the simulator has
printed its pty's and its control socket's paths, read from a pipe; a start
that fails says why and leaves nothing running; its command line, and
scripts/simulator.sh on it."""

from __future__ import annotations

import os
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from contextlib import ExitStack
from pathlib import Path

import pytest

import enrolink
from enrolink import testing

import simulator as tests_simulator
from conftest import CHECKOUT, simulator_program

HELPER = CHECKOUT / "python" / "enrolink" / "testing.py"
BAD_OPTION = "enrolink-sim: unknown option '--bogus' (see enrolink-sim --help)"


def as_started_here(program: str, folder: Path) -> str:
    """A script that starts ``program`` as this machine can (through the
    emulator of a cross build's tests), whatever ENROLINK_EMULATOR says when
    it runs: for a test that changes the variable, or a shell script that
    runs the program itself."""
    script = folder / os.path.basename(program)
    script.write_text("#!/bin/sh\nexec " + shlex.join(testing.emulated([program])) + ' "$@"\n')
    script.chmod(0o755)
    return str(script)


def children() -> set[int]:
    """The processes whose parent is this one."""
    found = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == os.getpid():
                found.add(int(entry))
    return found


def test_ready_once_it_named_its_pty_and_control_socket() -> None:
    before = children()
    with testing.Simulator("--quiet", program=simulator_program()) as sim:
        assert sim.device.startswith("/dev/pts/") and os.path.exists(sim.device)
        assert sim.control("clear") == "ok"
        with enrolink.Module(sim.device) as module:
            module.status()
        assert children() == before | {sim.proc.pid}
    assert (sim.stop(), children(), os.path.lexists(sim.control_path)) == (0, before, False)


def another_client(sim: testing.Simulator, kept: ExitStack) -> None:
    """A client of its own, kept open once it is answered (so taken in)."""
    client = kept.enter_context(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
    client.settimeout(10)
    client.connect(sim.control_path)
    client.sendall(b"# here\n")
    assert client.recv(100) == b"ok\n"


@pytest.mark.parametrize("options, meanwhile, line", [
    pytest.param((), lambda sim, kept: None, 2, id="its connection kept: lines numbered on"),
    pytest.param(("--idle-timeout", "100"), lambda sim, kept: time.sleep(0.3), 1, id="closed when idle"),
    pytest.param(("--most-clients", "1"), another_client, 1, id="closed to make room"),
])
def test_control_connects_again_once_the_simulator_closed_its_connection(
        options: tuple[str, ...], meanwhile: Callable[[testing.Simulator, ExitStack], None], line: int) -> None:
    with testing.Simulator(*options, program=simulator_program()) as sim, ExitStack() as kept:
        assert sim.control("status state busy") == "ok"
        meanwhile(sim, kept)
        assert sim.control("status every 0 state busy") == (
            f"error: line {line}: every must be a number from 1 to 1073741823, not '0'")
        with enrolink.Module(sim.device) as module:  # the rule taken first is still in force
            with pytest.raises(enrolink.NotReady):
                module.status()


def test_its_log_keeps_every_line_while_it_is_read() -> None:
    # The log read over and over while the module answers, as a test that
    # waits for a request does: each line the simulator writes meanwhile
    # goes at the end, none over the lines before it.
    with testing.Simulator(program=simulator_program()) as sim:
        done = threading.Event()

        def read_until_done() -> None:
            while not done.is_set():
                sim.logged()

        reader = threading.Thread(target=read_until_done)
        reader.start()
        try:
            with enrolink.Module(sim.device) as module:
                for name in ("ann", "bob", "cy"):
                    module.enroll(name)
                for _ in range(100):
                    module.status()
        finally:
            done.set()
            reader.join(timeout=10)
        words = [line.split(" ")[1] for line in sim.requests()]
    assert words == ["enroll"] * 3 + ["status"] * 100


@pytest.mark.parametrize("program, options, timeout, message", [
    (None, ("--bogus",), 10, f"enrolink-sim exited (status 2) before it was ready:\n{BAD_OPTION}"),
    ("sleep", ("30",), 0.3, "sleep was not ready within 0.3 s"),
    ("true", (), 10, "true exited (status 0) before it was ready"),
    ("sh", ("-c", "echo /dev/pts/99; echo half a start >&2; exit 3"), 10,
     "sh exited (status 3) before it was ready:\nhalf a start"),
])
def test_a_start_that_fails_says_why_and_leaves_nothing_running(
        program: str | None, options: tuple[str, ...], timeout: float, message: str) -> None:
    before = children()
    started = time.monotonic()
    with pytest.raises(testing.StartFailed) as failed:
        testing.Simulator(*options, program=program or simulator_program(), timeout=timeout)
    assert str(failed.value) == message
    assert time.monotonic() - started < timeout + 2
    assert children() == before


def test_a_scenario_refused_is_the_simulators_word() -> None:
    with pytest.raises(testing.ScenarioRefused) as refused:
        testing.SimulatedModule(options=["--bogus"], program=simulator_program())
    assert str(refused.value) == "unknown option '--bogus'"


@pytest.mark.parametrize("emulator, timeout", [("", 10), ("qemu-aarch64 -L /usr/aarch64-linux-gnu", 100)])
def test_the_tests_wait_longer_under_an_emulator(monkeypatch: pytest.MonkeyPatch, tmp_path: Path,
                                                 emulator: str, timeout: float) -> None:
    program = as_started_here(simulator_program(), tmp_path)
    monkeypatch.setenv("ENROLINK_EMULATOR", emulator)
    with tests_simulator.Simulator(program, "--quiet") as sim:
        assert sim.timeout == timeout


@pytest.mark.parametrize("argv, emulator, parsed", [
    (["enrolink-sim", "--quiet"], "", (10, ["enrolink-sim", "--quiet"])),
    (["enrolink-sim"], "qemu-s390x", (100, ["enrolink-sim"])),
    (["--timeout", "2.5", "enrolink-sim", "--link", "/tmp/x"], "qemu-s390x", (2.5, ["enrolink-sim", "--link", "/tmp/x"])),
    ([], "", None),
    (["--timeout"], "", None),
    (["--timeout", "soon", "enrolink-sim"], "", None),
    (["--timeout", "0", "enrolink-sim"], "", None),
    (["--timeout", "3"], "", None),
    (["--help"], "", None),
])
def test_its_command_line(monkeypatch: pytest.MonkeyPatch, argv: list[str], emulator: str,
                          parsed: tuple[float, list[str]] | None) -> None:
    monkeypatch.setenv("ENROLINK_EMULATOR", emulator)
    assert testing.command_line(argv) == parsed


def helper(*args: str) -> subprocess.Popen[str]:
    """The helper run by its path, as the scripts run it."""
    return subprocess.Popen(testing.emulated([sys.executable, "-I", str(HELPER), *args]), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_the_command_serves_until_sigterm_and_passes_on_a_new_pty() -> None:
    served = helper(simulator_program(), "--quiet")
    assert served.stdout is not None
    device, control = served.stdout.readline().rstrip("\n"), served.stdout.readline().rstrip("\n")
    assert device.startswith("/dev/pts/") and os.path.exists(control)
    with enrolink.Module(device) as module:
        module.status()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(10)
        connection.connect(control)
        connection.sendall(b"hangup 100\n")
        assert connection.makefile("r").readline() == "ok\n"
    back = served.stdout.readline().rstrip("\n")
    assert back.startswith("/dev/pts/")
    with enrolink.Module(back) as module:
        module.status()
    served.send_signal(signal.SIGTERM)
    out, err = served.communicate(timeout=10)
    assert (served.returncode, out, err) == (0, "", "")
    assert not os.path.lexists(control)


@pytest.mark.parametrize("args, status, err", [
    ((simulator_program(), "--bogus"), 1, f"testing.py: enrolink-sim exited (status 2) before it was ready:\n"
                                          f"{BAD_OPTION}\n"),
    (("--timeout", "0.3", "sleep", "30"), 1, "testing.py: sleep was not ready within 0.3 s\n"),
    ((), 2, testing.USAGE),
    (("--timeout", "x", "sleep"), 2, testing.USAGE),
])
def test_the_commands_failures(args: tuple[str, ...], status: int, err: str) -> None:
    done = helper(*args)
    out, said = done.communicate(timeout=10)
    assert (done.returncode, out, said) == (status, "", err)


def test_a_signal_while_it_starts_stops_the_program(tmp_path: Path) -> None:
    pid_file = tmp_path / "pid"
    starting = helper("sh", "-c", f'echo $$ > "{pid_file}"; exec sleep 30')
    deadline = time.monotonic() + 10
    while not pid_file.exists() or not pid_file.read_text().endswith("\n"):
        assert time.monotonic() < deadline, "the program never started"
        time.sleep(0.01)
    pid = int(pid_file.read_text())
    starting.send_signal(signal.SIGTERM)
    out, err = starting.communicate(timeout=10)
    assert (starting.returncode, out, err) == (1, "", "")
    assert not os.path.exists(f"/proc/{pid}")


SCRIPT = """
set -euo pipefail
source scripts/simulator.sh
start_simulator "$SIM" --quiet
"$TOOL" --device "$sim_device" status
[ -S "$sim_control" ] && echo "its control socket is there"
stop_simulator
[ -e "$sim_control" ] && echo "its control socket is left" || echo "stopped, nothing left"
start_simulator "$SIM" --bogus || echo "start_simulator failed: $?"
echo "running: ${sim_pid:-none}"
"""


def test_the_scripts_start_and_stop_it_through_the_helper(tmp_path: Path) -> None:
    tool = as_started_here(os.environ.get("ENROLINK_TOOL", str(CHECKOUT / "build" / "cli" / "enrolink")),
                           tmp_path)
    done = subprocess.run(["bash", "-c", SCRIPT], capture_output=True, text=True, timeout=20, cwd=CHECKOUT,
                          env=dict(os.environ, SIM=simulator_program(), TOOL=tool))
    assert (done.returncode, done.stdout, done.stderr) == (
        0, "module ready (state 0)\nits control socket is there\nstopped, nothing left\nstart_simulator failed: 1\nrunning: none\n",
        f"testing.py: enrolink-sim exited (status 2) before it was ready:\n{BAD_OPTION}\n")
