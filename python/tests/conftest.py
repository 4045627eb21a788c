"""Fixtures: enrolink-sim as its own process, a scripted module on a pty,
and the records of the logger "enrolink".

ENROLINK_SIM names the simulator program (CTest sets it); ENROLINK_LIBRARY the
library, as for any user of the package.
"""

from __future__ import annotations

import logging
import os
import select
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Callable

import pytest

CHECKOUT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(CHECKOUT / "python"), str(CHECKOUT / "tests" / "support")]

import enrolink  # noqa: E402
import simulator as simulator_process  # noqa: E402  (the tests' one enrolink-sim helper)
from enrolink import _calls  # noqa: E402
from enrolink.testing import emulated  # noqa: E402


def simulator_program() -> str:
    return os.environ.get("ENROLINK_SIM", str(CHECKOUT / "build" / "sim" / "enrolink-sim"))


# The package's own fixtures (enrolink_sim, enrolink_sim_factory), on the
# simulator these tests run.
pytest_plugins = ["enrolink.pytest_plugin"]
os.environ.setdefault("ENROLINK_SIM", simulator_program())


def child_environment(**extra: str) -> dict[str, str]:
    """The environment for a child Python that imports this package."""
    env = dict(os.environ, PYTHONPATH=str(CHECKOUT / "python"), PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


def interrupt_while_calling(script: str, device: str) -> str:
    """Runs ``script`` in a child Python on ``device``; once it prints
    "calling" and is well inside its call, sends it SIGINT. Checks that it
    ends within a second as Python does after an uncaught KeyboardInterrupt,
    and returns its standard error."""
    child = subprocess.Popen(
        emulated([sys.executable, "-c", script, device]),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_environment(),
    )
    assert child.stdout is not None and child.stdout.readline() == "calling\n"
    time.sleep(0.3)  # well inside the C call
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=10)
    assert time.monotonic() - sent < 1.0, err
    assert child.returncode == -signal.SIGINT
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    return err


class Simulator(simulator_process.Simulator):
    """enrolink-sim (ENROLINK_SIM) in the background; ``device`` is its port."""

    def __init__(self, *options: str) -> None:
        super().__init__(simulator_program(), *options)


def wait_for_request(sim: Simulator, word: str) -> None:
    """Until the simulator has read a request of ``word`` (it logs each as it comes)."""
    deadline = time.monotonic() + 10
    while not any(line.split(" ")[1] == word for line in sim.requests()):
        assert time.monotonic() < deadline, f"no {word} request came"
        time.sleep(0.005)


@pytest.fixture
def simulator() -> Iterator[Callable[..., Simulator]]:
    """Starts enrolink-sim with the given options; stopped after the test."""
    started: list[Simulator] = []

    def start(*options: str) -> Simulator:
        sim = Simulator(*options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(simulator: Callable[..., Simulator]) -> Simulator:
    return simulator()


def frame(msg_id: int, data: bytes) -> bytes:
    """A whole frame, written out here independently of the library."""
    body = bytes([msg_id, len(data) >> 8, len(data) & 0xFF]) + data
    check = 0
    for byte in body:
        check ^= byte
    return b"\xef\xaa" + body + bytes([check])


def user_record(uid: int, name: str, attr: int = 0) -> enrolink.User:
    return enrolink.User(id=uid, data=name.encode().ljust(32, b"\0"), attr=attr)


def session_steps(prefix: str) -> list[tuple[str, tuple[object, ...], object]]:
    """A session on a fresh enrolink-sim: each call (a Module method and its
    arguments) and what it returns, the names made of ``prefix`` so that a
    result from another module would show."""
    return [
        ("status", (), None),
        ("enroll", (f"{prefix} 1",), 1),
        ("enroll", (f"{prefix} 2", 2), 2),
        ("enroll", (f"{prefix} 3", 3), 3),
        ("user_ids", (), [1, 2, 3]),
        ("user", (2,), user_record(2, f"{prefix} 2", 2)),
        ("verify", (), user_record(3, f"{prefix} 3", 3)),  # the simulator recognises the last enrolled
        ("delete", (1,), None),
        ("user_ids", (), [2, 3]),
        ("user", (3,), user_record(3, f"{prefix} 3", 3)),
        ("version_text", (), "enrolink-sim 1.0"),
    ]


class ScriptedModule:
    """A module played by the test on a real pty: each request frame gets the
    next of the given answers as raw bytes (None: no answer at all)."""

    def __init__(self, answers: list[bytes | None]) -> None:
        self.master, self._slave = os.openpty()
        self.device = os.ttyname(self._slave)
        self.requests: list[bytes] = []
        self._answers = list(answers)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        pending = b""
        while not self._stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if not ready:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                return
            while len(pending) >= 6 and len(pending) >= 6 + (pending[3] << 8 | pending[4]):
                size = 6 + (pending[3] << 8 | pending[4])
                self.requests.append(pending[:size])
                pending = pending[size:]
                answer = self._answers.pop(0) if self._answers else None
                if answer:
                    os.write(self.master, answer)

    def hang_up(self) -> None:
        """Closes the module's side of the line, as a pulled adapter would."""
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        self.master = -1

    def close(self) -> None:
        if self.master >= 0:
            self.hang_up()
        os.close(self._slave)


@pytest.fixture
def scripted() -> Iterator[Callable[..., ScriptedModule]]:
    made: list[ScriptedModule] = []

    def make(*answers: bytes | None) -> ScriptedModule:
        module = ScriptedModule(list(answers))
        made.append(module)
        return module

    yield make
    for module in made:
        module.close()


class Records(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def lines(self, level: int | None = None) -> list[str]:
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]


@pytest.fixture
def records() -> Iterator[Records]:
    """Every record of the logger "enrolink" during the test."""
    logger = logging.getLogger("enrolink")
    handler = Records()
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old_level)


@pytest.fixture(autouse=True)
def default_log_level() -> Iterator[None]:
    yield
    enrolink.set_log_level(_calls.ERROR_LEVEL)
