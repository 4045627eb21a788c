"""The port as several programs share it: a Module takes the tool's lock, so
a second Module or program on it is told it is busy, gives it back when let
go, discards a late answer before the next call, and opens the path again
after the port itself failed."""

from __future__ import annotations

import asyncio
import errno
import os
import signal
import subprocess
import threading
import time
from collections.abc import Callable
from pathlib import Path

import pytest

import enrolink
from enrolink.testing import emulated
from conftest import Simulator


def tool_program() -> str:
    return os.environ.get("ENROLINK_TOOL", str(Path(__file__).resolve().parents[2] / "build" / "cli" / "enrolink"))


def tool(device: str, *words: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(emulated([tool_program(), "--device", device, *words]), capture_output=True, text=True, timeout=60)


def test_a_module_holds_the_tools_lock_until_it_is_closed(sim: Simulator) -> None:
    with enrolink.Module(sim.device) as module:
        started = time.monotonic()
        busy = tool(sim.device, "status")
        assert (busy.returncode, busy.stderr) == (1, f"enrolink: '{sim.device}' is busy (another program is using it)\n")
        assert time.monotonic() - started < 1.0
        module.status()
    assert tool(sim.device, "status").returncode == 0
    assert len(sim.requests()) == 2


def test_a_port_the_tool_holds_is_busy_at_once(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--delay", "1000")
    first = subprocess.Popen(
        emulated([tool_program(), "-d", sim.device, "enroll", "-n", "x"]),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 10
    while not sim.requests() and time.monotonic() < deadline:
        time.sleep(0.02)
    with pytest.raises(enrolink.PortError) as caught:
        enrolink.Module(sim.device)
    assert str(caught.value) == f"{sim.device} is busy (another program is using it)"
    assert caught.value.kind == "port"
    assert first.communicate(timeout=30) == ("enrolled user 1\n", "")
    assert len(sim.requests()) == 1


@pytest.mark.parametrize("second_path", ["the same path", "a link to it"])
def test_a_second_module_on_an_open_port_is_busy_at_once(sim: Simulator, tmp_path: Path, second_path: str) -> None:
    path = sim.device
    if second_path == "a link to it":
        path = str(tmp_path / "link")
        os.symlink(sim.device, path)
    with enrolink.Module(sim.device) as first:
        started = time.monotonic()
        with pytest.raises(enrolink.PortError) as busy:
            enrolink.Module(path)
        assert time.monotonic() - started < 1.0
        assert str(busy.value) == f"{path} is busy (another program is using it)"
        assert (busy.value.device, busy.value.reason, busy.value.log) == (
            path, os.strerror(errno.EWOULDBLOCK), (f"enrolink_session_open: {path} is busy, another program holds its lock",))
        first.status()  # the first one is left as it was
    assert len(sim.requests()) == 1


def closed_by_close(device: str, kept: list[enrolink.Module]) -> None:
    module = enrolink.Module(device)
    kept.append(module)
    module.status()
    module.close()


def closed_by_leaving_with(device: str, kept: list[enrolink.Module]) -> None:
    with enrolink.Module(device) as module:
        kept.append(module)
        module.status()


def closed_as_garbage(device: str, kept: list[enrolink.Module]) -> None:
    enrolink.Module(device).status()  # nothing keeps it: its finaliser closes it


@pytest.mark.parametrize("let_go", [closed_by_close, closed_by_leaving_with, closed_as_garbage],
                         ids=lambda let_go: let_go.__name__)
def test_a_module_let_go_gives_the_port_back(sim: Simulator, let_go: Callable[[str, list[enrolink.Module]], None]) -> None:
    kept: list[enrolink.Module] = []
    let_go(sim.device, kept)
    assert all(module.closed for module in kept)
    with enrolink.Module(sim.device) as module:
        module.status()
    assert tool(sim.device, "status").returncode == 0
    assert len(sim.requests()) == 3


def test_a_late_answer_does_not_shift_the_calls_after_it(simulator: Callable[..., Simulator]) -> None:
    # status gives up after 200 ms; its answer comes at 350 ms.
    sim = simulator("--delay", "350")
    with enrolink.Module(sim.device) as module:
        with pytest.raises(enrolink.NoAnswer):
            module.status()
        assert module.version_text() == "enrolink-sim 1.0"
        assert module.user_ids() == []
    assert len(sim.requests()) == 3


def test_after_an_unplug_calls_fail_at_once_and_work_once_the_device_is_back(tmp_path: Path) -> None:
    link = str(tmp_path / "port")
    first = Simulator()
    os.symlink(first.device, link)
    try:
        module = enrolink.Module(link)
        module.status()
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=10)
        started = time.monotonic()
        with pytest.raises(enrolink.PortError):
            module.status()
        os.unlink(link)
        with pytest.raises(enrolink.PortError) as gone:
            module.status()
        assert str(gone.value) == f"cannot open {link}: No such file or directory"
        assert time.monotonic() - started < 1.0
    finally:
        first.stop()
    second = Simulator()
    try:
        os.symlink(second.device, link)
        module.status()
        assert module.version_text() == "enrolink-sim 1.0"
        assert len(second.requests()) == 2
    finally:
        second.stop()


def test_a_python_service_and_the_tool_on_one_port_never_break_each_other(sim: Simulator) -> None:
    """A service calling in a loop while `enrolink version` is run 20 times:
    without the lock they read each other's answers; with it every tool run
    is told the port is busy, and every one of the service's calls works."""
    stop = threading.Event()
    failures: list[BaseException] = []
    calls = 0

    def service() -> None:
        nonlocal calls
        with enrolink.Module(sim.device) as module:
            started.set()
            while not stop.is_set():
                try:
                    module.status()
                    calls += 1
                except enrolink.Error as error:
                    failures.append(error)

    started = threading.Event()
    thread = threading.Thread(target=service)
    thread.start()
    try:
        assert started.wait(10)
        runs = [tool(sim.device, "version") for _ in range(20)]
    finally:
        stop.set()
        thread.join(timeout=30)
    assert failures == []
    assert calls > 0
    busy = f"enrolink: '{sim.device}' is busy (another program is using it)\n"
    assert [(run.returncode, run.stdout, run.stderr) for run in runs] == [(1, "", busy)] * 20
    assert all(line.split(" ")[1] == "status" for line in sim.requests())


def test_aio_drains_as_the_module_does(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--delay", "350")

    async def session() -> str:
        async with enrolink.aio.Module(sim.device) as module:
            with pytest.raises(enrolink.NoAnswer):
                await module.status()
            await module.drain()
            return await module.version_text()

    assert asyncio.run(session()) == "enrolink-sim 1.0"
