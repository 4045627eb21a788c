"""enrolink.aio: the same calls as coroutines, never blocking the event loop."""

from __future__ import annotations

import asyncio
import time
from typing import Callable

import pytest

import enrolink
import enrolink.aio

from conftest import Simulator, interrupt_while_calling


def test_a_whole_session(sim: Simulator) -> None:
    async def session() -> None:
        async with enrolink.aio.Module(sim.device) as m:
            assert await m.status() is None
            assert await m.version() == b"enrolink-sim 1.0" + bytes(16)
            assert await m.version_text() == "enrolink-sim 1.0"
            assert await m.enroll("alice", attr=1) == 1
            assert await m.enroll(b"bob", 2, 3, 4) == 2
            assert await m.user_ids() == [1, 2]
            assert (await m.verify()).name == "bob"
            assert await m.user(1) == enrolink.User(id=1, data=b"alice" + bytes(27), attr=1)
            assert await m.delete(1) is None
            assert await m.reset() is None
            assert await m.delete_all() is None
            assert await m.user_ids() == []
            with pytest.raises(enrolink.ModuleRefused):
                await m.user(9)
            with pytest.raises(ValueError):
                await m.delete(-1)
        assert m.closed

    asyncio.run(session())


def test_the_event_loop_runs_while_a_call_waits(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--delay", "150")

    async def session() -> int:
        ticks = 0

        async def tick() -> None:
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        async with enrolink.aio.Module(sim.device) as m:
            ticker = asyncio.create_task(tick())
            await m.status()
            ticker.cancel()
        return ticks

    assert asyncio.run(session()) >= 8  # about 15 in the 150 ms


def test_a_cancelled_call_finishes_in_its_thread_before_the_next(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop", "--every", "2")

    async def session() -> float:
        async with enrolink.aio.Module(sim.device) as m:
            await m.status()
            started = time.monotonic()
            deletion = asyncio.create_task(m.delete(1))  # no answer: 300 ms
            await asyncio.sleep(0.05)
            deletion.cancel()
            with pytest.raises(asyncio.CancelledError):
                await deletion
            assert time.monotonic() - started < 0.25
            await m.status()
            return time.monotonic() - started

    assert asyncio.run(session()) >= 0.29
    assert [line.split(" (")[0] for line in sim.requests()] == [
        "enrolink-sim: status",
        "enrolink-sim: delete",
        "enrolink-sim: status",
    ]


def test_open_and_close(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop")

    async def session() -> None:
        m = enrolink.aio.Module(sim.device)
        assert repr(m) == f"<enrolink.aio.Module {sim.device!r} not opened>"
        with pytest.raises(enrolink.Error, match="not open"):
            await m.status()
        await m.open()
        with pytest.raises(enrolink.NoAnswer) as caught:
            await m.status()
        assert caught.value.log == ("56", "module_recv Error")
        m.close()
        with pytest.raises(enrolink.Error, match="is closed"):
            await m.status()
        with pytest.raises(enrolink.Error, match="is closed"):
            await m.open()
        with pytest.raises(enrolink.PortError):
            await enrolink.aio.Module("/nonexistent/port").open()

    asyncio.run(session())


def test_a_call_cancelled_before_its_turn_is_never_sent(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--delay", "200")

    async def session() -> list[int]:
        async with enrolink.aio.Module(sim.device) as m:
            await m.enroll("alice")
            enrolment = asyncio.create_task(m.enroll("bob"))
            await asyncio.sleep(0.05)  # the enrolment runs; the deletion waits for its turn
            deletion = asyncio.create_task(m.delete_all())
            await asyncio.sleep(0.05)
            deletion.cancel()
            with pytest.raises(asyncio.CancelledError) as cancelled:
                await deletion
            assert cancelled.value.args == ()  # nothing was sent: nothing to tell
            assert await enrolment == 2
            await asyncio.sleep(0.3)  # the deletion would have been answered by now
            return await m.user_ids()

    assert asyncio.run(session()) == [1, 2]
    assert [line.split(" (")[0] for line in sim.requests()] == [
        "enrolink-sim: enroll",
        "enrolink-sim: enroll",
        "enrolink-sim: users",
    ]


def test_a_call_cancelled_while_it_runs_says_the_module_may_complete_it(
    simulator: Callable[..., Simulator],
) -> None:
    sim = simulator("--delay", "200")

    async def session() -> None:
        async with enrolink.aio.Module(sim.device) as m:
            deletion = asyncio.create_task(m.delete(7))
            await asyncio.sleep(0.05)
            deletion.cancel()
            with pytest.raises(asyncio.CancelledError) as cancelled:
                await deletion
            assert cancelled.value.args == (
                "the deletion of user 7 was cancelled while it ran: the module may still complete it",
            )

    asyncio.run(session())


CHILD_IN_AIO_ENROLL = """
import asyncio, sys, enrolink.aio

async def main():
    async with enrolink.aio.Module(sys.argv[1]) as m:
        print("calling", flush=True)
        await m.enroll("alice")

asyncio.run(main())
"""


def test_ctrl_c_ends_an_asyncio_program_without_waiting_out_its_call(
    simulator: Callable[..., Simulator],
) -> None:
    sim = simulator("--delay", "3000")  # the enrolment's answer comes 3 s late
    interrupt_while_calling(CHILD_IN_AIO_ENROLL, sim.device)
