"""Each Module in a session of its own: several at once from several threads,
a budget per call or per Module, and the call in progress cancelled."""

from __future__ import annotations

import math
import threading
import time
from typing import Callable

import pytest

import enrolink
from enrolink import aio

from conftest import Simulator, session_steps, user_record, wait_for_request


def run_session(m: enrolink.Module, prefix: str) -> list[object]:
    return [getattr(m, name)(*arguments) for name, arguments, _ in session_steps(prefix)]


def session_results(prefix: str) -> list[object]:
    return [result for _, _, result in session_steps(prefix)]


def test_two_modules_from_two_threads_at_once(simulator: Callable[..., Simulator]) -> None:
    """Answers take a few milliseconds, so the two threads' calls overlap
    throughout: every result must be the thread's own module's."""
    sims = {"north": simulator("--delay", "5"), "south": simulator("--delay", "5")}
    results: dict[str, list[object]] = {}
    failures: list[BaseException] = []

    def drive(prefix: str) -> None:
        try:
            with enrolink.Module(sims[prefix].device) as m:
                results[prefix] = run_session(m, prefix)
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=drive, args=(prefix,)) for prefix in sims]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert failures == []
    assert results == {prefix: session_results(prefix) for prefix in sims}
    assert [len(sim.requests()) for sim in sims.values()] == [len(session_steps(""))] * 2


def test_a_call_waiting_on_one_module_holds_up_no_other(simulator: Callable[..., Simulator]) -> None:
    slow, quick = simulator(), simulator()
    assert slow.control("verify 1 delay 600") == "ok"
    with enrolink.Module(slow.device) as waiting, enrolink.Module(quick.device) as m:
        waiting.enroll("ann")
        verified: list[tuple[enrolink.User, float]] = []
        thread = threading.Thread(target=lambda: verified.append((waiting.verify(), time.monotonic())))
        thread.start()
        wait_for_request(slow, "verify")
        results = run_session(m, "quick")
        quick_done = time.monotonic()
        thread.join(timeout=30)
    assert results == session_results("quick")
    (user, verified_at), = verified
    assert user == user_record(1, "ann")
    assert quick_done < verified_at  # the whole session ran while the verification waited


# On a silent module: the Module's timeout, the call, the call's own
# timeout, and a bound well under the call's own budget (200 ms for the
# status query, 12 s for a verification).
SILENT_CALLS = [
    pytest.param(None, "status", 0.05, 0.15, id="the call's timeout"),
    pytest.param(0.05, "status", None, 0.15, id="the Module's timeout"),
    pytest.param(5, "verify", 0.05, 1.0, id="the call's timeout before the Module's"),
    pytest.param(0.05, "verify", None, 1.0, id="the Module's timeout on a verification"),
]


@pytest.mark.parametrize("module_timeout, method, call_timeout, within", SILENT_CALLS)
def test_a_timeout_bounds_the_wait_for_a_silent_module(
    simulator: Callable[..., Simulator], module_timeout: float | None, method: str, call_timeout: float | None,
    within: float,
) -> None:
    sim = simulator("--fault", "drop")
    with enrolink.Module(sim.device, timeout=module_timeout) as m:
        started = time.monotonic()
        with pytest.raises(enrolink.NoAnswer) as caught:
            getattr(m, method)(timeout=call_timeout)
        waited = time.monotonic() - started
    words = {"status": "the status query", "verify": "the verification"}[method]
    assert (str(caught.value), caught.value.stage) == (
        f"no answer from the module to {words}; the request was sent: the module may have carried it out", 1)
    assert 0.04 <= waited < within


def test_a_longer_timeout_waits_for_a_late_answer(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--delay", "400")  # later than the status query's own 200 ms
    with enrolink.Module(sim.device) as m:
        with pytest.raises(enrolink.NoAnswer):
            m.status()
        m.status(timeout=1)
    with enrolink.Module(sim.device, timeout=1) as m:
        m.status()
        m.status(timeout=4294967.295)  # the longest there is
    assert len(sim.requests()) == 4


RANGE = "from 0.001 to 4294967.295 seconds"
POLLED = "(the longest each read stage of the answer waits; the line is polled every 10 ms)"
BAD_TIMEOUTS = [
    (0, ValueError, f"timeout must be {RANGE}, not 0 {POLLED}"),
    (-1, ValueError, f"timeout must be {RANGE}, not -1 {POLLED}"),
    (0.0004, ValueError, f"timeout must be {RANGE}, not 0.0004 {POLLED}"),
    (math.nan, ValueError, f"timeout must be {RANGE}, not nan {POLLED}"),
    (math.inf, ValueError, f"timeout must be {RANGE}, not inf {POLLED}"),
    (4294967.296, ValueError, f"timeout must be {RANGE}, not 4294967.296 {POLLED}"),
    (True, TypeError, "timeout must be a number of seconds, not bool"),
    ("1", TypeError, "timeout must be a number of seconds, not str"),
]


@pytest.mark.parametrize("timeout, error, message", BAD_TIMEOUTS, ids=[repr(t[0]) for t in BAD_TIMEOUTS])
def test_a_bad_timeout_is_refused_before_anything_is_sent(
    sim: Simulator, timeout: object, error: type[Exception], message: str
) -> None:
    for make in (lambda: enrolink.Module(sim.device, timeout=timeout), lambda: aio.Module(sim.device, timeout=timeout)):
        with pytest.raises(error) as refused:
            make()
        assert str(refused.value) == message
    with enrolink.Module(sim.device) as m:  # the refused Module left the port free
        for call in (m.status, m.reset, m.version, m.version_text, m.verify, m.user_ids, m.delete_all,
                     lambda timeout: m.enroll("x", timeout=timeout), lambda timeout: m.user(1, timeout=timeout),
                     lambda timeout: m.delete(1, timeout=timeout)):
            with pytest.raises(error) as refused:
                call(timeout=timeout)
            assert str(refused.value) == message
    assert sim.requests() == []


def cancel_once_sent(m: enrolink.Module, sim: Simulator, cancelled_at: list[float]) -> None:
    wait_for_request(sim, "verify")
    time.sleep(0.05)  # well inside the wait for the answer
    cancelled_at.append(time.monotonic())
    m.cancel()


def verify_cancelled(m: enrolink.Module, sim: Simulator, caller: str) -> tuple[BaseException, float]:
    """m.verify() made from ``caller``, cancelled from the other thread once
    its request is on the line: its exception, and how long after the cancel
    it came."""
    cancelled_at: list[float] = []
    ended: list[tuple[BaseException, float]] = []

    def verify() -> None:
        try:
            m.verify()
        except BaseException as error:
            ended.append((error, time.monotonic()))

    if caller == "the main thread":
        canceller = threading.Thread(target=cancel_once_sent, args=(m, sim, cancelled_at))
        canceller.start()
        verify()
        canceller.join()
    else:
        calling = threading.Thread(target=verify)
        calling.start()
        cancel_once_sent(m, sim, cancelled_at)
        calling.join(timeout=30)
    (error, at), = ended
    return error, at - cancelled_at[0]


@pytest.mark.parametrize("caller", ["the main thread", "another thread"])
def test_cancel_ends_a_verification_at_its_next_step(sim: Simulator, caller: str) -> None:
    with enrolink.Module(sim.device) as m:
        m.enroll("ann")
        assert sim.control("verify 1 fault drop") == "ok"  # no answer: it would wait 12 s
        error, latency = verify_cancelled(m, sim, caller)
        assert type(error) is enrolink.Cancelled
        assert latency < 0.05
        assert (str(error), error.log, error.kind, error.sent) == (
            "the verification was cancelled while it waited for its answer; the request was sent: "
            "the module may have carried it out",
            ("enrolink_session: the call was cancelled after its request was sent",), "cancelled", True)
        assert m.verify() == user_record(1, "ann")  # after the drain, its own answer
    assert [line.split(" ")[1] for line in sim.requests()] == ["enroll", "verify", "verify"]


def test_a_cancel_with_no_call_in_progress_is_kept_for_no_later_call(sim: Simulator) -> None:
    with enrolink.Module(sim.device) as m:
        m.cancel()
        m.status()
        m.close()
        m.cancel()
    assert len(sim.requests()) == 1
