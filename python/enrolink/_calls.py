"""Calls into the library: one at a time, its lines captured, Ctrl-C at once.

Every call goes through ``call(fn)``. ``fn`` runs under the one process-wide
lock with C ``stderr`` pointed at the capture, so the lines the library writes
during it are exactly that call's; they go to the logger ``"enrolink"`` and
back to the caller for its exception. ``ctypes`` releases the GIL for the C
call itself, so other threads run meanwhile.

From the main thread, ``fn`` runs in the worker thread (one daemon, started
on first use) and the caller waits for it in short slices, so
``KeyboardInterrupt`` (raised only in the main thread) reaches the caller at
once. The C call cannot be stopped: it finishes in the background, its lines
still go to the logger, and the next call waits for it; an interrupted call
that had not yet got the lock is dropped without running (its ``Ticket``). The worker being a
daemon, a program that ends after the interrupt ends at once. From any other
thread ``fn`` runs right there; ``run_detached`` gives asyncio a daemon thread
per call whose ticket it can cancel.
"""

from __future__ import annotations

import atexit
import logging
import os
import queue
import threading
from collections.abc import Callable
from typing import Generic, TypeVar, cast

from . import lowlevel
from ._capture import Capture
from ._messages import is_trace

T = TypeVar("T")

ERROR_LEVEL = 2
TRACE_LEVEL = 4
WAIT_SLICE_S = 0.05

logger = logging.getLogger("enrolink")
logger.addHandler(logging.NullHandler())  # the application decides where lines go

_lock = threading.Lock()  # one C call at a time, process-wide
_routing = threading.RLock()  # keeps each call's log records together
_capture = Capture()
_level = ERROR_LEVEL  # what set_log_level asked for
_jobs: queue.SimpleQueue[_Job[object]] | None = None  # the worker's, once it runs


def set_level(level: int) -> None:
    """Routes failures (level 2 and up) and traces (4 and up) to the logger.

    The library's own threshold stays at 2 or more, so that a failed call
    always has its reason, whatever is routed.
    """
    global _level
    _level = level
    lowlevel.set_log_level(max(level, ERROR_LEVEL))


def lines_of(text: str) -> tuple[str, ...]:
    return tuple(line for line in text.split("\n") if line)


def _route(lines: tuple[str, ...]) -> None:
    for line in lines:
        if is_trace(line):
            if _level >= TRACE_LEVEL:
                logger.debug("%s", line)
        elif _level >= ERROR_LEVEL:
            logger.warning("%s", line)


class NotRun(Exception):
    """The call was cancelled before its turn: it was never made."""


class Ticket:
    """One call's place in line. Cancelled before its turn, the call is never
    made; cancelled once it has begun, it runs to its end (the library cannot
    stop it), and ``cancel`` says so."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._state = "waiting"

    def begin(self) -> bool:
        """Under the call lock, right before the call: False when it was
        cancelled and must not be made."""
        with self._lock:
            if self._state == "cancelled":
                return False
            self._state = "running"
            return True

    def cancel(self) -> bool:
        """Drops the call if it has not begun; True when it had."""
        with self._lock:
            if self._state == "waiting":
                self._state = "cancelled"
            return self._state == "running"


_thread_ticket = threading.local()  # the Ticket of the calls a detached thread makes


def _current_ticket() -> Ticket:
    ticket = getattr(_thread_ticket, "ticket", None)
    return ticket if isinstance(ticket, Ticket) else Ticket()


class _Job(Generic[T]):
    def __init__(self, fn: Callable[[], T], ticket: Ticket) -> None:
        self.fn = fn
        self.ticket = ticket
        self.done = threading.Lock()
        self.done.acquire()
        self.value: T | None = None
        self.error: BaseException | None = None
        self.lines: tuple[str, ...] = ()

    def run(self) -> None:
        try:
            self._run_locked()
        except BaseException as error:  # say, from a log handler: the caller gets it, the worker goes on
            if self.error is None:
                self.error = error
        finally:
            self.done.release()

    def _run_locked(self) -> None:
        with _lock:
            if not self.ticket.begin():
                self.error = NotRun()
                return
            _capture.start()
            try:
                self.value = self.fn()
            except BaseException as error:  # handed to the caller
                self.error = error
            finally:
                self.lines = lines_of(_capture.stop())
        # Outside the call lock, so that a logging handler may itself call.
        with _routing:
            _route(self.lines)

    def wait(self) -> None:
        try:
            while not self.done.acquire(timeout=WAIT_SLICE_S):
                pass
        except BaseException:
            self.ticket.cancel()
            raise

    def result(self) -> tuple[T, tuple[str, ...]]:
        if self.error is not None:
            raise self.error
        return cast(T, self.value), self.lines


def _serve(jobs: queue.SimpleQueue[_Job[object]]) -> None:
    while True:
        jobs.get().run()


def _worker_jobs() -> queue.SimpleQueue[_Job[object]]:
    # One long-lived worker: starting a thread per call would cost more than
    # the rest of the package's work on a call.
    global _jobs
    if _jobs is None:
        _jobs = queue.SimpleQueue()
        threading.Thread(target=_serve, args=(_jobs,), name="enrolink calls", daemon=True).start()
    return _jobs


def call(fn: Callable[[], T]) -> tuple[T, tuple[str, ...]]:
    """``fn()`` under the lock with the library's lines captured: its result
    and those lines. Exceptions from ``fn`` pass through."""
    job = _Job(fn, _current_ticket())
    if threading.current_thread() is threading.main_thread():
        _worker_jobs().put(cast("_Job[object]", job))
        job.wait()
    else:
        job.run()
    return job.result()


def run_detached(
    fn: Callable[[], T], ticket: Ticket, on_done: Callable[[T | None, BaseException | None], None]
) -> None:
    """``fn()`` in a daemon thread of its own, its calls under ``ticket``;
    then ``on_done(result, None)`` or ``on_done(None, error)`` in that thread
    (``NotRun`` when the ticket was cancelled before the call began). Being a
    daemon, the thread never holds up the end of the program."""

    def detached() -> None:
        _thread_ticket.ticket = ticket
        try:
            value = fn()
        except BaseException as error:  # handed to on_done
            on_done(None, error)
        else:
            on_done(value, None)

    threading.Thread(target=detached, name="enrolink call", daemon=True).start()


@atexit.register
def _at_exit() -> None:
    # An interrupted call may still run: nothing else the process writes on
    # its way out goes into the capture, and what the call wrote so far
    # reaches the logger.
    if _capture.active:
        _capture.release()
        _route(lines_of(_capture.drain()))


def _after_fork_in_child() -> None:
    # Only the forking thread lives on in the child: a call another thread
    # had running is gone, and so are its hold on the lock and the worker.
    global _lock, _routing, _jobs
    _capture.release()
    _lock = threading.Lock()
    _routing = threading.RLock()
    _jobs = None


os.register_at_fork(after_in_child=_after_fork_in_child)
