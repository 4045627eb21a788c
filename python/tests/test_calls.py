"""Calls and threads: the GIL is free during a call, calls on one Module
never overlap, Ctrl-C reaches the caller at once and cancels the call, and
the library's lines leave whatever else the process writes alone."""

from __future__ import annotations

import _thread
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time
from typing import Any, Callable

import pytest

import enrolink
from enrolink import _calls

from enrolink.testing import emulated
from conftest import Simulator, child_environment, interrupt_while_calling


def longest_pause_of_another_thread(call: Callable[[], object]) -> float:
    """The longest a busy Python thread went without running while call() ran."""
    stop = threading.Event()
    longest = 0.0

    def tick() -> None:
        nonlocal longest
        last = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            longest = max(longest, now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        call()
    finally:
        stop.set()
        ticker.join()
    return longest


def test_other_threads_run_while_a_call_waits(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--delay", "150")
    with enrolink.Module(sim.device) as m:
        started = time.monotonic()
        assert longest_pause_of_another_thread(m.status) < 0.05  # the answer takes 150 ms
        assert time.monotonic() - started >= 0.15
        from_a_thread: list[float] = []
        worker = threading.Thread(target=lambda: from_a_thread.append(longest_pause_of_another_thread(m.status)))
        worker.start()
        worker.join()
        assert from_a_thread[0] < 0.05


def test_calls_from_many_threads_on_one_module_never_overlap(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--delay", "5")
    failures: list[BaseException] = []
    with enrolink.Module(sim.device) as m:

        def session() -> None:
            try:
                for _ in range(4):
                    m.status()
                    assert m.version_text() == "enrolink-sim 1.0"
            except BaseException as error:
                failures.append(error)

        threads = [threading.Thread(target=session) for _ in range(4)]
        for thread in threads:
            thread.start()
        session()  # the main thread too
        for thread in threads:
            thread.join()
    assert failures == []
    assert len(sim.requests()) == 5 * 4 * 2


def test_ctrl_c_interrupts_a_call_at_once_and_cancels_it(
    simulator: Callable[..., Simulator], records: Any
) -> None:
    sim = simulator("--fault", "drop", "--every", "2")  # the second answer is dropped
    with enrolink.Module(sim.device) as m:
        m.status()
        timer = threading.Timer(0.05, _thread.interrupt_main)
        started = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            m.delete(1)  # no answer: the library would give up after 300 ms
        interrupted = time.time()
        assert time.monotonic() - started < 0.25
        m.status()  # discards what the deletion's answer might leave, then gets its own answer
        assert time.monotonic() - started >= 0.35  # the drain's 300 ms of quiet
    (cancelled,) = records.records  # the interrupted call's line
    assert cancelled.getMessage() == "enrolink_session: the call was cancelled after its request was sent"
    # It ended at its next step (10 ms), not after its 300 ms: a bound in
    # between, with room for a loaded machine or an emulator.
    assert cancelled.created - interrupted < 0.15
    assert [line.split(" (")[0] for line in sim.requests()] == [
        "enrolink-sim: status",
        "enrolink-sim: delete",
        "enrolink-sim: status",
    ]


def test_an_interrupted_call_still_waiting_for_its_turn_is_dropped(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop")
    with enrolink.Module(sim.device) as m:
        busy = threading.Thread(target=lambda: pytest.raises(enrolink.NoAnswer, m.delete, 1))
        busy.start()  # no answer: holds the lock for 300 ms
        time.sleep(0.05)
        threading.Timer(0.05, _thread.interrupt_main).start()
        with pytest.raises(KeyboardInterrupt):
            m.status()  # waits for the deletion's turn to end, and is interrupted meanwhile
        busy.join()
        time.sleep(0.2)  # the status query would have been sent by now
    assert [line.split(" (")[0] for line in sim.requests()] == ["enrolink-sim: delete"]


CHILD_IN_VERIFY = """
import sys, enrolink
m = enrolink.Module(sys.argv[1])
print("calling", flush=True)
m.verify()
"""


def test_sigint_ends_a_program_waiting_in_verify_within_a_second(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop")  # silent: verify would wait 12 s
    interrupt_while_calling(CHILD_IN_VERIFY, sim.device)


CHILD_LOGGING_SLOWLY = """
import logging, sys, time, enrolink

class Slowly(logging.Handler):
    def emit(self, record):
        time.sleep(0.2)  # the worker is still busy when the interrupt comes back
        print("logged:", record.getMessage(), file=sys.stderr, flush=True)

logging.getLogger("enrolink").addHandler(Slowly())
m = enrolink.Module(sys.argv[1])
print("calling", flush=True)
m.verify()
"""


def test_an_interrupt_that_ends_the_program_lets_its_cancelled_call_end_first(
    simulator: Callable[..., Simulator]
) -> None:
    # The program ends on the interrupt only once its call has left the
    # library and its lines are told: a call still running as the program
    # ends would use a session being closed under it.
    sim = simulator("--fault", "drop")
    err = interrupt_while_calling(CHILD_LOGGING_SLOWLY, sim.device)
    assert "logged: enrolink_session: the call was cancelled after its request was sent\n" in err, err


CHILD_CHATTER = """
import logging, os, sys, threading, time, enrolink

class ToStdout(logging.Handler):
    def emit(self, record):
        print("logged:", record.getMessage(), flush=True)

logging.getLogger("enrolink").addHandler(ToStdout())
m = enrolink.Module(sys.argv[1])
stop = threading.Event()

def chatter():
    n = 0
    while not stop.is_set():
        sys.stderr.write(f"python {n}\\n")
        sys.stderr.flush()
        os.write(2, f"fd {n}\\n".encode())
        n += 1
        time.sleep(0.002)
    print("wrote", n, flush=True)

thread = threading.Thread(target=chatter)
thread.start()
time.sleep(0.02)
try:
    m.status()
except enrolink.NoAnswer as e:
    print("log:", e.log, flush=True)
stop.set()
thread.join()
enrolink.lowlevel.log_print(2, b"C after the call\\n")
"""


def test_the_lines_of_a_call_leave_everything_else_the_process_writes_alone(
    simulator: Callable[..., Simulator],
) -> None:
    sim = simulator("--fault", "drop")
    done = subprocess.run(
        emulated([sys.executable, "-c", CHILD_CHATTER, sim.device]),
        capture_output=True, text=True, timeout=30, env=child_environment(),
    )
    out = done.stdout.splitlines()
    assert out[:3] == ["logged: 56", "logged: module_recv Error", "log: ('56', 'module_recv Error')"], done
    written = int(out[3].split()[1])
    assert written > 20  # the other thread kept writing during the 200 ms call
    err = done.stderr.splitlines()
    expected = {f"python {n}" for n in range(written)} | {f"fd {n}" for n in range(written)}
    assert set(err[:-1]) == expected and len(err) == 2 * written + 1
    assert err[-1] == "C after the call"  # the C library's own lines, as from C


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_during_a_call_can_call_at_once(simulator: Callable[..., Simulator]) -> None:
    slow, other = simulator("--fault", "drop"), simulator()
    m = enrolink.Module(slow.device)
    busy = threading.Thread(target=lambda: pytest.raises(enrolink.NoAnswer, m.delete, 1))
    busy.start()
    time.sleep(0.1)  # the deletion holds its Module's lock for 300 ms
    pid = os.fork()
    if pid == 0:
        try:
            code = 0 if enrolink.Module(other.device).version_text() == "enrolink-sim 1.0" else 1
        except BaseException:
            code = 2
        os._exit(code)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        finished, status = os.waitpid(pid, os.WNOHANG)
        if finished:
            break
        time.sleep(0.02)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung")
    busy.join()
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_after_fork_the_parents_module_is_the_parents_alone(simulator: Callable[..., Simulator]) -> None:
    sim, other = simulator(), simulator()
    m = enrolink.Module(sim.device)
    m.status()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child tells what it saw on the pipe; nothing else
        said = []
        # The parent's Module, one of the child's own, the parent's again, and
        # one of the child's own on the parent's port, which the parent holds.
        for attempt in (m.status, lambda: enrolink.Module(other.device).status(), m.status,
                        lambda: enrolink.Module(sim.device).status()):
            try:
                attempt()
                said.append("ok")
            except enrolink.Error as error:
                said.append(str(error))
            except BaseException as error:
                said.append(repr(error))
        os.write(writer, "\n".join(said).encode())
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as child:
        said = child.read().split("\n")
    os.waitpid(pid, 0)
    refused = (
        f"the Module for {sim.device} was opened by the parent of this process (before os.fork()): "
        "parent and child would talk over the one port at once; open a Module of its own here"
    )
    assert said == [refused, "ok", refused, f"{sim.device} is busy (another program is using it)"]
    m.status()  # the parent's Module is still the parent's
    assert [line.split(" ")[1] for line in sim.requests()] == ["status", "status"]
    assert [line.split(" ")[1] for line in other.requests()] == ["status"]


def test_a_logging_handler_may_itself_call_the_module(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--fault", "drop", "--every", "2")  # the second answer is dropped
    import logging

    with enrolink.Module(sim.device) as m:
        m.status()
        answered: list[bool] = []

        class CallsBack(logging.Handler):
            def emit(self, record: logging.LogRecord) -> None:
                if not answered:
                    answered.append(True)
                    m.status()  # the third answer comes

        handler = CallsBack()
        logging.getLogger("enrolink").addHandler(handler)
        try:
            caller = threading.Thread(target=lambda: pytest.raises(enrolink.NoAnswer, m.status))
            caller.start()
            caller.join(timeout=5)
            assert not caller.is_alive(), "deadlocked"
            with pytest.raises(enrolink.NoAnswer):
                m.status()  # from the main thread, through the worker
        finally:
            logging.getLogger("enrolink").removeHandler(handler)
    assert answered == [True]


def test_other_c_code_writing_to_stderr_during_a_call_is_left_alone(
    simulator: Callable[..., Simulator], capfd: pytest.CaptureFixture[str]
) -> None:
    sim = simulator("--fault", "drop")  # status: no answer after 200 ms
    libc = ctypes.CDLL(None)
    libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    libc.fflush.argtypes = [ctypes.c_void_p]
    c_stderr = ctypes.c_void_p.in_dll(libc, "stderr")
    m = enrolink.Module(sim.device)

    def chatter() -> None:  # C code of the program, writing while the call waits
        time.sleep(0.05)
        libc.fputs(b"chatter without a line end ", c_stderr.value)
        libc.fflush(c_stderr.value)

    other = threading.Thread(target=chatter)
    other.start()
    with pytest.raises(enrolink.NoAnswer) as caught:
        m.status()
    other.join()
    assert caught.value.log == ("56", "module_recv Error")
    assert capfd.readouterr().err == "chatter without a line end "


# What a session hands its sink during a call, and the lines made of it.
SINK_MESSAGES = [
    ("a message a line", [(2, "56\n"), (2, "module_recv Error\n")], [(2, "56"), (2, "module_recv Error")]),
    ("a frame's bytes are one line; empty lines are left out",
     [(4, "\ncmd = module_getStatus\n"), (4, "0xef\t"), (4, "0xaa\t"), (4, "\n-------------send end -------------\n")],
     [(4, "cmd = module_getStatus"), (4, "0xef\t0xaa\t"), (4, "-------------send end -------------")]),
    ("a change of level ends a line", [(4, "0xef\t"), (2, "check sum error\n")], [(4, "0xef\t"), (2, "check sum error")]),
    ("the call's end ends its last line", [(2, "module_recv Error")], [(2, "module_recv Error")]),
]


@pytest.mark.parametrize("messages, lines", [case[1:] for case in SINK_MESSAGES], ids=[case[0] for case in SINK_MESSAGES])
def test_the_lines_of_a_call_from_what_its_session_logged(
    messages: list[tuple[int, str]], lines: list[tuple[int, str]]
) -> None:
    log = _calls.CallLog()
    for level, text in messages:
        log.take(level, text)
    assert log.finish() == lines
    assert log.finish() == []  # the next call's start with none
