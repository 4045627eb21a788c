"""enrolink-sim as a test bench for host programs, from Python.

    from enrolink.testing import SimulatedModule
    with SimulatedModule("status 1-3 state busy") as sim:
        with enrolink.Module(sim.path) as m:
            ...                       # three NotReady, then ready
        sim.unplug(500)               # the host's port hangs up
        sim.wait_back()               # a new pty, behind the same sim.path

The simulator runs as its own process with a scenario (the statements of
``enrolink-sim --help``; docs/tools.md) and a stable ``--link`` in a
folder of its own, so that ``path`` stays the same across hang-ups. The
pytest fixtures of ``enrolink.pytest_plugin`` are made of this class.
Standard library only: importing it starts nothing.
"""

from __future__ import annotations

import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
from collections.abc import Iterable
from types import TracebackType
from typing import IO

__all__ = ["SimulatedModule", "ScenarioRefused", "simulator_program"]


class ScenarioRefused(ValueError):
    """The simulator refused a statement; the message is its own."""


def simulator_program() -> str:
    """``ENROLINK_SIM`` when set, else ``enrolink-sim`` on the PATH."""
    named = os.environ.get("ENROLINK_SIM")
    if named:
        return named
    found = shutil.which("enrolink-sim")
    if found is None:
        raise FileNotFoundError("enrolink-sim is not on the PATH (set ENROLINK_SIM to the program)")
    return found


class SimulatedModule:
    """enrolink-sim playing ``scenario`` (text, one statement a line) with
    ``options`` (its command-line options: ``["--replay", CAPTURE]`` plays a
    capture of ``enrolink sniff --raw`` instead). ``path`` is the stable link a
    host opens; ``device`` the pty behind it just now.

    A scenario the simulator refuses raises ScenarioRefused with its message
    naming the line, and nothing is left running.
    """

    def __init__(self, scenario: str = "", options: Iterable[str] = (),
                 program: str | None = None) -> None:
        self._folder = tempfile.mkdtemp(prefix="enrolink-sim-")
        self.path = os.path.join(self._folder, "module")
        scenario_file = os.path.join(self._folder, "scenario")
        with open(scenario_file, "w") as out:
            out.write(scenario)
        # No scenario at all (a replay has none): no --scenario either.
        played = ["--scenario", scenario_file] if scenario else []
        self._log: IO[str] = open(os.path.join(self._folder, "log"), "w+")
        self._control: socket.socket | None = None
        self._answers: IO[str] | None = None
        self._status: int | None = None
        self._lines: queue.Queue[str] = queue.Queue()
        self.proc = subprocess.Popen(
            [program or simulator_program(), "--link", self.path, *played, *options],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log, text=True)
        self._reader = threading.Thread(target=self._read_lines, daemon=True)
        self._reader.start()
        try:
            self.device = self._next_line(10)
            self.control_path = self._next_line(10)
        except (TimeoutError, EOFError):
            if self.proc.poll() is None:
                self.proc.terminate()
            self.proc.wait(timeout=10)
            said = self._refusal(scenario_file)
            self.stop()
            raise ScenarioRefused(said or "enrolink-sim printed no device path") from None

    def _refusal(self, scenario_file: str) -> str:
        """Its last word, without the name of the scenario file made here."""
        lines = self.log().strip().splitlines()
        said = lines[-1] if lines else ""
        for noise in ("enrolink-sim: ", scenario_file + ": "):
            said = said.removeprefix(noise)
        return said.removesuffix(" (see enrolink-sim --help)")

    def _read_lines(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put("")  # the end: it has exited

    def _next_line(self, timeout: float) -> str:
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"enrolink-sim printed nothing within {timeout} s") from None
        if not line:
            self._lines.put("")
            raise EOFError("enrolink-sim has exited")
        return line

    def control(self, statement: str) -> None:
        """Sends one statement to the running simulator (a rule, ``clear``,
        ``hangup MS``); raises ScenarioRefused with its answer when refused.
        Rules count their requests from now on."""
        if self._control is None:
            self._control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._control.settimeout(10)
            self._control.connect(self.control_path)
            self._answers = self._control.makefile("r")
        assert self._answers is not None
        self._control.sendall(statement.encode() + b"\n")
        answer = self._answers.readline().rstrip("\n")
        if answer != "ok":
            raise ScenarioRefused(answer.removeprefix("error: "))

    def unplug(self, back_after_ms: int) -> None:
        """The module goes: the host's port hangs up and ``path`` is gone
        until it comes back, ``back_after_ms`` later (see wait_back)."""
        self.control(f"hangup {back_after_ms}")

    def wait_back(self, timeout: float = 10) -> str:
        """Waits until the module is back after a hang-up; the new pty's path
        (``path`` leads there again)."""
        self.device = self._next_line(timeout)
        return self.device

    def log(self) -> str:
        """What it wrote on standard error so far: a line per request."""
        self._log.seek(0)
        return self._log.read()

    def stop(self) -> int:
        """Stops it (SIGTERM) and removes everything it made; its exit status."""
        if self._status is None:
            if self._answers is not None:
                self._answers.close()
            if self._control is not None:
                self._control.close()
            if self.proc.poll() is None:
                self.proc.terminate()
            self._status = self.proc.wait(timeout=10)
            self._reader.join(timeout=10)
            assert self.proc.stdout is not None
            self.proc.stdout.close()
            self._log.close()
            self._remove_folder()
        return self._status

    def _remove_folder(self) -> None:
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self) -> SimulatedModule:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.stop()
