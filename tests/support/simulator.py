"""enrolink-sim in the background, for every test and benchmark that runs it
as its own process (the shell scripts have start_simulator, in
scripts/simulator.sh).

The simulator prints its pseudo-terminal's path on the first line of its
standard output, its control socket's path on the second (and a new
pseudo-terminal's path on a line of its own each time it comes back from a
hang-up), and serves until SIGTERM. Standard library only, so any
python3 can import it by path.
"""

from __future__ import annotations

import socket
import subprocess
import tempfile
from collections.abc import Callable
from types import TracebackType
from typing import IO, Any, Union

# Where the simulator's standard error may go, as subprocess takes it.
Target = Union[int, IO[Any], None]


class Simulator:
    """``program`` started with ``options``; ``device`` is its port.

    Its log (standard error) goes to a temporary file, read by ``logged()``
    and ``requests()``, unless ``stderr`` names another target (a pipe, kept
    open until the end for the caller to read). ``preexec_fn`` runs in the
    child before the program, as in subprocess.
    """

    def __init__(
        self,
        program: str,
        *options: str,
        stderr: Target = None,
        preexec_fn: Callable[[], Any] | None = None,
    ) -> None:
        # Appending: the file's offset is shared with the simulator, and
        # logged() seeks to its start to read it; without O_APPEND a line the
        # simulator writes meanwhile would land over the first ones.
        self._log: IO[str] | None = tempfile.TemporaryFile(mode="a+") if stderr is None else None
        self.proc: subprocess.Popen[str] = subprocess.Popen(
            [program, *options],
            stdout=subprocess.PIPE,
            stderr=self._log if self._log is not None else stderr,
            text=True,
            preexec_fn=preexec_fn,
        )
        self._status: int | None = None
        assert self.proc.stdout is not None
        self.device = self.proc.stdout.readline().strip()
        self.control_path = self.proc.stdout.readline().strip()
        self._control: socket.socket | None = None
        if not self.device.startswith("/dev/"):
            self.proc.kill()
            self.proc.wait(timeout=10)
            said = self.logged().strip() if self._log is not None else ""
            self.stop()
            raise RuntimeError("enrolink-sim printed no device path" + (": " + said if said else ""))

    def control(self, statement: str) -> str:
        """Sends one statement on the control socket; its answer ("ok" or
        "error: WHY"). The connection stays open, so lines are numbered on."""
        if self._control is None:
            self._control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._control.settimeout(10)
            self._control.connect(self.control_path)
            self._answers = self._control.makefile("r")
        self._control.sendall(statement.encode() + b"\n")
        return self._answers.readline().rstrip("\n")

    def next_device(self) -> str:
        """Waits for the line it prints on coming back from a hang-up: the
        new pseudo-terminal's path (also the new ``device``)."""
        assert self.proc.stdout is not None
        self.device = self.proc.stdout.readline().strip()
        return self.device

    def logged(self) -> str:
        """Everything it wrote on standard error so far."""
        if self._log is None:
            raise RuntimeError("the simulator's log went to the stderr given, not to a file")
        self._log.seek(0)
        return self._log.read()

    def requests(self) -> list[str]:
        """Its line per request it answered, in order."""
        return [line for line in self.logged().splitlines() if line.startswith("enrolink-sim:")]

    def stop(self) -> int:
        """Stops it with SIGTERM (unless it ended already); its exit status.
        Again after the first time: the same status."""
        if self._status is None:
            if self._control is not None:
                self._answers.close()
                self._control.close()
            if self.proc.poll() is None:
                self.proc.terminate()
            self._status = self.proc.wait(timeout=10)
            assert self.proc.stdout is not None
            self.proc.stdout.close()
            if self._log is not None:
                self._log.close()
        return self._status

    def __enter__(self) -> Simulator:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.stop()
        if self.proc.stderr is not None:  # a pipe, left open by stop() to be read
            self.proc.stderr.close()
