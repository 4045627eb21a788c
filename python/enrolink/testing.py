"""enrolink-sim as a test bench for host programs, from Python and from the shell.

    from enrolink.testing import SimulatedModule
    with SimulatedModule("status 1-3 state busy") as sim:
        with enrolink.Module(sim.path) as m:
            ...                       # three NotReady, then ready
        sim.unplug(500)               # the host's port hangs up
        sim.wait_back()               # a new pty, behind the same sim.path

``Simulator`` runs the program as its own process and returns once it is
ready: it reads, from a pipe and within a timeout, the two lines the
simulator prints when it serves (its pty's path, then its control socket's;
a new pty's path follows on a line of its own each time it comes back from
a hang-up). ``SimulatedModule`` is one playing a scenario (the statements of
``enrolink-sim --help``; docs/tools.md) with a stable ``--link`` in a folder
of its own, so that ``path`` stays the same across hang-ups; the pytest
fixtures of ``enrolink.pytest_plugin`` are made of it. The project's tests
use ``Simulator`` (tests/support/simulator.py), its shell scripts the
command line (scripts/simulator.sh):

    python3 -I python/enrolink/testing.py [--timeout SECONDS] PROGRAM [OPTION...]

Standard library only: importing it starts nothing, and run by its path it
needs nothing else of the package (not its libraries).
"""

from __future__ import annotations

import fcntl
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from types import FrameType, TracebackType
from typing import IO, Any, Union

__all__ = ["ScenarioRefused", "SimulatedModule", "Simulator", "StartFailed", "appending_file",
           "command_line", "emulated", "main", "simulator_program"]

# Where the simulator's standard error may go, as subprocess takes it.
Target = Union[int, IO[Any], None]


class ScenarioRefused(ValueError):
    """The simulator refused a statement; the message is its own."""


class StartFailed(RuntimeError):
    """The simulator ended, or printed no pty's path within its time, before
    it was ready. ``log`` is what it wrote on standard error (when that went
    to the Simulator's file), ``status`` its exit status (None when it was
    still running and was killed)."""

    def __init__(self, message: str, log: str = "", status: int | None = None) -> None:
        super().__init__(message)
        self.log = log
        self.status = status


def simulator_program() -> str:
    """``ENROLINK_SIM`` when set, else ``enrolink-sim`` on the PATH."""
    named = os.environ.get("ENROLINK_SIM")
    if named:
        return named
    found = shutil.which("enrolink-sim")
    if found is None:
        raise FileNotFoundError("enrolink-sim is not on the PATH (set ENROLINK_SIM to the program)")
    return found


def appending_file() -> IO[str]:
    """A file of its own for a program's output (the simulator's log), read
    while the program writes it.

    Its offset is shared with the program, and a reader (logged()) seeks to
    its start to read it: only O_APPEND makes each line the program writes
    meanwhile go at the end instead of over the first ones. Mode "a+" does not set it
    on the descriptor TemporaryFile opens (it only seeks to the end once),
    so it is set here."""
    log = tempfile.TemporaryFile(mode="a+")
    fcntl.fcntl(log.fileno(), fcntl.F_SETFL, fcntl.fcntl(log.fileno(), fcntl.F_GETFL) | os.O_APPEND)
    return log


class _HeldStopSignals:
    """While a program starts, the stop signals (SIGTERM, SIGINT, SIGHUP)
    whose handlers are Python functions, such as main()'s or the default
    one that raises KeyboardInterrupt, are held: their exception, raised
    inside subprocess.Popen once the child is forked, would leave it running
    with no one to stop it (its pid lost with the Popen). ``release()``
    gives them back their handlers and raises each one that came, where the
    program is known and is stopped on an exception; a start that fails
    does the same as it ends. Only the main thread runs signal handlers, so
    there is nothing to hold in any other."""

    def __init__(self) -> None:
        self._handlers: dict[int, Any] = {}
        self._came: list[int] = []

    def __enter__(self) -> None:
        if threading.current_thread() is threading.main_thread():
            for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                handler = signal.getsignal(number)
                if callable(handler):
                    self._handlers[number] = handler
                    signal.signal(number, self._keep)

    def _keep(self, number: int, frame: FrameType | None) -> None:
        self._came.append(number)

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        if exc_type is not None:
            self.release()

    def release(self) -> None:
        for number, handler in self._handlers.items():
            signal.signal(number, handler)
        self._handlers.clear()
        came, self._came = self._came, []
        for number in came:
            signal.raise_signal(number)


def _machine(program: str) -> bytes | None:
    """The machine an ELF program is for (its class, byte order and machine
    fields), found on the PATH too; None for a script or no file."""
    try:
        with open(shutil.which(program) or program, "rb") as file:
            head = file.read(20)
    except OSError:
        return None
    return head[4:6] + head[18:20] if head[:4] == b"\x7fELF" and len(head) == 20 else None


def emulated(command: Sequence[str]) -> list[str]:
    """``command`` as this machine starts it. When ``ENROLINK_EMULATOR`` names
    an emulator's command line (a cross build's tests set it: ``qemu-aarch64
    -L SYSROOT``), a program for another machine than the emulator's own (an
    ELF file of the target) is run through it: the kernel runs no other
    machine's programs by itself. This machine's programs and scripts (such
    as a cross build's run/NAME, which calls the emulator itself), and every
    program when the variable is empty or unset, are run as they are."""
    emulator = os.environ.get("ENROLINK_EMULATOR", "").split()
    if not emulator:
        return list(command)
    machine = _machine(command[0])
    if machine is None or machine == _machine(emulator[0]):
        return list(command)
    return emulator + list(command)


class Simulator:
    """``program`` (default: ``simulator_program()``) started with
    ``options``; ``device`` is its pty, ``control_path`` its control socket.

    It is ready when it has printed both: read from its standard output (a
    pipe) for at most ``timeout`` seconds; StartFailed else, with nothing
    left running. Its log (standard error) goes to a file of its own, read
    by ``logged()`` and ``requests()``, unless ``stderr`` names another
    target (a pipe: kept open until the end for the caller to read).
    ``preexec_fn`` runs in the child before the program, as in subprocess.
    Under an emulator (``ENROLINK_EMULATOR``) a target's program runs
    through it (``emulated``).
    """

    def __init__(
        self,
        *options: str,
        program: str | None = None,
        stderr: Target = None,
        preexec_fn: Callable[[], Any] | None = None,
        timeout: float = 10.0,
    ) -> None:
        self.timeout = timeout
        self._status: int | None = None
        self._control: socket.socket | None = None
        self._answers: IO[str] | None = None
        self._lines: queue.Queue[str] = queue.Queue()
        self._log: IO[str] | None = appending_file() if stderr is None else None
        self.program = program or simulator_program()
        self._reader = threading.Thread(target=self._read_lines, daemon=True)
        held = _HeldStopSignals()
        try:
            with held:
                self.proc: subprocess.Popen[str] = subprocess.Popen(
                    emulated([self.program, *options]), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=self._log if self._log is not None else stderr, text=True,
                    preexec_fn=preexec_fn)
        except BaseException:
            if self._log is not None:
                self._log.close()
            raise
        try:
            # Its reader started while they are still held (an exception
            # inside Thread.start() would leave the thread half started);
            # then, here, where the program is stopped on an exception, a
            # stop signal that came meanwhile.
            try:
                self._reader.start()
            finally:
                held.release()
            deadline = time.monotonic() + timeout
            self.device = self._ready_line(deadline)
            self.control_path = self._ready_line(deadline)
        except BaseException:  # StartFailed, or a signal's exception while waiting
            if self.proc.poll() is None:
                self.proc.kill()
            self.stop()
            raise

    def _ready_line(self, deadline: float) -> str:
        try:
            return self.next_line(max(0.0, deadline - time.monotonic()))
        except (TimeoutError, EOFError) as failure:
            status = self.proc.poll()
            if isinstance(failure, EOFError) and status is None:
                # Its output ends as it exits, a moment before its exit
                # status is there to be had: waited for, within the start's time.
                try:
                    status = self.proc.wait(max(0.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
            log = self.logged() if self._log is not None else ""
            if status is None:
                what = f"{os.path.basename(self.program)} was not ready within {self.timeout:g} s"
            else:
                what = f"{os.path.basename(self.program)} exited (status {status}) before it was ready"
            said = log.strip()
            raise StartFailed(what + (":\n" + said if said else ""), log, status) from failure

    def _read_lines(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put("")  # the end: it has exited

    def next_line(self, timeout: float | None = None) -> str:
        """The next line it prints, within ``timeout`` seconds (default:
        the start's); TimeoutError, or EOFError once it has exited."""
        wait = self.timeout if timeout is None else timeout
        try:
            line = self._lines.get(timeout=wait)
        except queue.Empty:
            raise TimeoutError(f"enrolink-sim printed nothing within {wait:g} s") from None
        if not line:
            self._lines.put("")
            raise EOFError("enrolink-sim has exited")
        return line

    def next_device(self, timeout: float | None = None) -> str:
        """Waits for the line it prints on coming back from a hang-up: the
        new pseudo-terminal's path (also the new ``device``)."""
        self.device = self.next_line(timeout)
        return self.device

    def control(self, statement: str) -> str:
        """Sends one statement on the control socket; its answer ("ok" or
        "error: WHY"). The connection stays open, so lines are numbered on,
        until the simulator closes it (idle for its --idle-timeout, or to
        make room past its --most-clients): then a new one is made, its
        lines numbered from 1, and the statement sent again. The simulator
        answers every line it takes before it closes a connection, so a
        statement met by the close was not taken."""
        answer = self._sent(statement)
        if answer is None:
            self._disconnect()
            answer = self._sent(statement)
        if answer is None:
            raise ConnectionError("enrolink-sim closed its control connection at once")
        return answer

    def _sent(self, statement: str) -> str | None:
        """The answer to ``statement`` on the connection (made if there is
        none); None when the simulator had closed it instead."""
        if self._control is None:
            self._control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._control.settimeout(10)
            self._control.connect(self.control_path)
            self._answers = self._control.makefile("r")
        assert self._answers is not None
        try:
            self._control.sendall(statement.encode() + b"\n")
            answer = self._answers.readline()
        except (BrokenPipeError, ConnectionResetError):
            return None
        if not answer or answer.startswith("error: closed: "):
            return None
        return answer.rstrip("\n")

    def _disconnect(self) -> None:
        if self._answers is not None:
            self._answers.close()
            self._answers = None
        if self._control is not None:
            self._control.close()
            self._control = None

    def logged(self) -> str:
        """Everything it wrote on standard error so far."""
        if self._log is None:
            raise RuntimeError("the simulator's log went to the stderr given, not to a file")
        self._log.seek(0)
        return self._log.read()

    def requests(self) -> list[str]:
        """Its line per request it answered, in order: whole lines only (the
        last may be read while the simulator is still writing it)."""
        whole = self.logged().rpartition("\n")[0]
        return [line for line in whole.splitlines() if line.startswith("enrolink-sim:")]

    def stop(self) -> int:
        """Stops it with SIGTERM (unless it ended already); its exit status.
        Again after the first time: the same status."""
        if self._status is None:
            self._disconnect()
            if self.proc.poll() is None:
                self.proc.terminate()
            try:
                self._status = self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self._status = self.proc.wait(timeout=10)
            if self._reader.is_alive():  # not when its start failed
                self._reader.join(timeout=10)
            assert self.proc.stdout is not None
            self.proc.stdout.close()
            if self._log is not None:
                self._log.close()
        return self._status

    def __enter__(self) -> Simulator:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.stop()
        if self.proc.stderr is not None:  # a pipe, left open by stop() to be read
            self.proc.stderr.close()


class SimulatedModule:
    """enrolink-sim playing ``scenario`` (text, one statement a line) with
    ``options`` (its command-line options: ``["--replay", CAPTURE]`` plays a
    capture of ``enrolink sniff --raw`` instead). ``path`` is the stable link a
    host opens; ``device`` the pty behind it just now.

    A scenario the simulator refuses raises ScenarioRefused with its message
    naming the line, and nothing is left running.
    """

    def __init__(self, scenario: str = "", options: Iterable[str] = (),
                 program: str | None = None, timeout: float = 10.0) -> None:
        self._folder = tempfile.mkdtemp(prefix="enrolink-sim-")
        self.path = os.path.join(self._folder, "module")
        scenario_file = os.path.join(self._folder, "scenario")
        with open(scenario_file, "w") as out:
            out.write(scenario)
        # No scenario at all (a replay has none): no --scenario either.
        played = ["--scenario", scenario_file] if scenario else []
        try:
            self._simulator = Simulator("--link", self.path, *played, *options, program=program, timeout=timeout)
        except StartFailed as failed:
            self._remove_folder()
            raise ScenarioRefused(self._refusal(failed.log, scenario_file) or "enrolink-sim printed no device path") \
                from None
        except BaseException:
            self._remove_folder()
            raise
        self.proc = self._simulator.proc
        self.control_path = self._simulator.control_path

    @property
    def device(self) -> str:
        return self._simulator.device

    @staticmethod
    def _refusal(log: str, scenario_file: str) -> str:
        """Its last word, without the name of the scenario file made here."""
        lines = log.strip().splitlines()
        said = lines[-1] if lines else ""
        for noise in ("enrolink-sim: ", scenario_file + ": "):
            said = said.removeprefix(noise)
        return said.removesuffix(" (see enrolink-sim --help)")

    def control(self, statement: str) -> None:
        """Sends one statement to the running simulator (a rule, ``clear``,
        ``hangup MS``); raises ScenarioRefused with its answer when refused.
        Rules count their requests from now on."""
        answer = self._simulator.control(statement)
        if answer != "ok":
            raise ScenarioRefused(answer.removeprefix("error: "))

    def unplug(self, back_after_ms: int) -> None:
        """The module goes: the host's port hangs up and ``path`` is gone
        until it comes back, ``back_after_ms`` later (see wait_back)."""
        self.control(f"hangup {back_after_ms}")

    def wait_back(self, timeout: float = 10) -> str:
        """Waits until the module is back after a hang-up; the new pty's path
        (``path`` leads there again)."""
        return self._simulator.next_device(timeout)

    def log(self) -> str:
        """What it wrote on standard error so far: a line per request."""
        return self._simulator.logged()

    def stop(self) -> int:
        """Stops it (SIGTERM) and removes everything it made; its exit status."""
        status = self._simulator.stop()
        self._remove_folder()
        return status

    def _remove_folder(self) -> None:
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self) -> SimulatedModule:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.stop()


USAGE = """usage: testing.py [--timeout SECONDS] PROGRAM [OPTION...]
Starts PROGRAM (enrolink-sim) with its OPTIONs and waits until it is ready;
then prints its pty's path and its control socket's path, a line each (and
a new pty's path on a line of its own each time it comes back from a
hang-up), and keeps it serving until SIGTERM, SIGINT or SIGHUP: then stops
it and exits with its status. When it is not ready within SECONDS (10; 100
when ENROLINK_EMULATOR names an emulator, as in a cross build's tests),
says why on standard error, with its log, and exits 1 with nothing left
running.
"""


class _Stopped(BaseException):
    """A signal to stop came. Not an Exception, as KeyboardInterrupt is not:
    raised wherever the program is, it must pass through the standard
    library's handlers of errors (threading's start, say) untouched."""


def _stop(number: int, frame: FrameType | None) -> None:
    raise _Stopped(number)


def _print(line: str) -> None:
    try:
        print(line, flush=True)
    except BrokenPipeError:  # whoever read the first lines has gone
        pass


def command_line(argv: Sequence[str]) -> tuple[float, list[str]] | None:
    """The start's timeout and the program's command line of ``argv`` (the
    arguments after the command's name); None when it is not USAGE's."""
    args = list(argv)
    timeout = 100.0 if os.environ.get("ENROLINK_EMULATOR") else 10.0
    if args[:1] == ["--timeout"]:
        try:
            timeout = float(args[1])
        except (IndexError, ValueError):
            return None
        del args[:2]
    if not args or args[0].startswith("-") or not timeout > 0:
        return None
    return timeout, args


def main(argv: Sequence[str] | None = None) -> int:
    """The command line (USAGE); its exit status."""
    parsed = command_line(sys.argv[1:] if argv is None else argv)
    if parsed is None:
        print(USAGE, end="", file=sys.stderr)
        return 2
    timeout, args = parsed
    # The handlers first: a signal that comes while it starts still stops it.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, _stop)
    sim: Simulator | None = None
    try:
        sim = Simulator(*args[1:], program=args[0], timeout=timeout)
        _print(sim.device)
        _print(sim.control_path)
        while True:
            try:
                _print(sim.next_line(3600))
            except TimeoutError:
                continue
            except EOFError:  # it ended by itself
                break
    except StartFailed as failed:
        print(f"testing.py: {failed}", file=sys.stderr)
        return 1
    except _Stopped:
        pass
    finally:
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)  # stopping it is not cut short
    return sim.stop() if sim is not None else 1


if __name__ == "__main__":
    sys.exit(main())
