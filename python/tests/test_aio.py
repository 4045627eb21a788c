"""enrolink.aio: the same calls as coroutines, never blocking the event loop,
on several modules at once, a cancelled task cancelling its call."""

from __future__ import annotations

import asyncio
import time
from typing import Callable

import pytest

import enrolink
import enrolink.aio

from conftest import Simulator, interrupt_while_calling, session_steps, wait_for_request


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


def test_any_command_by_its_name(sim: Simulator) -> None:
    async def session() -> None:
        async with enrolink.aio.Module(sim.device) as m:
            assert await m.command("enroll", user_data="alice", attr=1) == {"user_id": 1}
            assert await m.command("user_ids", timeout=1) == {"ids": [1]}
            with pytest.raises(enrolink.ModuleRefused, match="^the module refused the query for user 9: "):
                await m.command("user", user_id=9)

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


def test_a_cancelled_call_ends_at_once_and_the_next_call_drains_first(simulator: Callable[..., Simulator]) -> None:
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

    assert asyncio.run(session()) >= 0.35  # the drain's 300 ms of quiet
    assert [line.split(" (")[0] for line in sim.requests()] == [
        "enrolink-sim: status",
        "enrolink-sim: delete",
        "enrolink-sim: status",
    ]


def test_a_task_cancelled_in_a_verification_ends_within_50_ms(sim: Simulator) -> None:
    async def session() -> None:
        async with enrolink.aio.Module(sim.device) as m:
            await m.enroll("ann")
            assert sim.control("verify 1 fault drop") == "ok"  # no answer: it would wait 12 s
            verification = asyncio.create_task(m.verify())
            await asyncio.sleep(0.2)
            cancelled_at = time.monotonic()
            verification.cancel()
            with pytest.raises(asyncio.CancelledError) as cancelled:
                await verification
            assert time.monotonic() - cancelled_at < 0.05
            assert cancelled.value.args == (
                "the verification was cancelled while it ran: the module may still complete it",
            )
            assert (await m.verify()).name == "ann"

    asyncio.run(session())
    assert [line.split(" ")[1] for line in sim.requests()] == ["enroll", "verify", "verify"]


def test_two_modules_at_once(simulator: Callable[..., Simulator]) -> None:
    sims = {"north": simulator("--delay", "5"), "south": simulator("--delay", "5")}

    async def session(prefix: str) -> list[object]:
        async with enrolink.aio.Module(sims[prefix].device) as m:
            return [await getattr(m, name)(*arguments) for name, arguments, _ in session_steps(prefix)]

    async def both() -> list[list[object]]:
        return list(await asyncio.gather(*(session(prefix) for prefix in sims)))

    assert asyncio.run(both()) == [[result for _, _, result in session_steps(prefix)] for prefix in sims]


def test_a_call_waiting_on_one_module_holds_up_no_other(simulator: Callable[..., Simulator]) -> None:
    slow, quick = simulator(), simulator()
    assert slow.control("verify 1 delay 600") == "ok"

    async def session() -> None:
        async with enrolink.aio.Module(slow.device) as waiting, enrolink.aio.Module(quick.device) as m:
            await waiting.enroll("ann")
            verification = asyncio.create_task(waiting.verify())
            await asyncio.to_thread(wait_for_request, slow, "verify")
            assert await m.enroll("bob") == 1
            assert await m.user_ids() == [1]
            assert (await m.verify()).name == "bob"
            assert not verification.done()  # still waiting for its answer
            assert (await verification).name == "ann"

    asyncio.run(session())


def test_timeouts_as_the_modules(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop")

    async def session() -> None:
        async with enrolink.aio.Module(sim.device, timeout=0.05) as m:
            for call in (m.verify(), m.status(timeout=0.1)):
                started = time.monotonic()
                with pytest.raises(enrolink.NoAnswer):
                    await call
                assert time.monotonic() - started < 1.0  # not the verification's own 12 s

    asyncio.run(session())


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
