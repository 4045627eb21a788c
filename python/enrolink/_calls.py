"""Calls on a Module's session: one at a time per Module, its lines routed
to the logger, Ctrl-C at once, and cancellation.

Every call goes through ``call(slot, fn)``. ``fn`` runs under the lock of the
Module's ``slot``; the lines the session hands to its sink meanwhile are
that call's, and go to the logger ``"enrolink"`` once the lock is released.
``ctypes`` releases the GIL for the C call itself, so other threads run, and
calls on other Modules with them.

From the main thread, ``fn`` runs in the worker thread (one daemon, started
on first use) and the caller waits for it in short slices, so
``KeyboardInterrupt`` (raised only in the main thread) reaches the caller at
once. The interrupted call is cancelled in the session, so it ends at its
next 10 ms step instead of waiting out its budget; one still waiting for its
turn is dropped without running (its ``Ticket``). The worker being a daemon,
a program that ends after the interrupt ends at once. From any other thread
``fn`` runs right there; ``run_detached`` gives asyncio a daemon thread per
call whose ticket it can cancel.
"""

from __future__ import annotations

import _thread
import os
import sys

# typing, logging and even threading cost more to import than the whole
# package: the types are for the type checker only, logging is loaded with
# the first line there is to route, threading with the worker, and the locks
# and the queue are threading's own (from _thread and _queue).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import logging
    from collections.abc import Callable
    from typing import Generic, Protocol, TypeVar

    from queue import SimpleQueue
    from threading import RLock
    from threading import local as _local

    T = TypeVar("T")

    class Slot(Protocol):
        """A Module's place for calls: its lock, and the call in progress."""

        lock: _thread.LockType

        def enter(self) -> None:
            """A call begins, under the lock: cancel() now ends it."""

        def leave(self) -> None:
            """The call has ended, still under the lock."""

        def cancel(self) -> None:
            """Ends the call in progress at its next 10 ms step; none: nothing."""

        def release(self) -> None:
            """Gives the lock back at the end of a turn."""

else:
    from _queue import SimpleQueue
    from _thread import RLock
    from _thread import _local  # threading.local is this

    class Generic:
        def __class_getitem__(cls, _item: object) -> type:
            return cls

    T = Slot = None

ERROR_LEVEL = 2
TRACE_LEVEL = 4
WAIT_SLICE_S = 0.05
# How long an interrupted caller waits for its cancelled call to end (at its
# next 10 ms step) before the interrupt goes on.
CANCEL_WAIT_S = 1.0

Lines = list[tuple[int, str]]  # (level, line) as the session logged them

_logger: logging.Logger | None = None

_routing = RLock()  # keeps each call's log records together
_level = ERROR_LEVEL  # what set_log_level asked for
_jobs: SimpleQueue[_Job[object]] | None = None  # the worker's, once it runs
# The thread that gets KeyboardInterrupt: threading's main thread, or, when
# threading is not loaded yet, the thread importing the package, which is
# the one threading would take for the main thread if imported now.
_main_thread = sys.modules["threading"].main_thread().ident if "threading" in sys.modules else _thread.get_ident()


def set_level(level: int) -> None:
    """Routes failures (level 2 and up) and traces (4 and up) to the logger."""
    global _level
    _level = level


def level() -> int:
    return _level


def session_threshold() -> int:
    """The sessions' own threshold: never below the error level, so that a
    failed call always has its lines, whatever is routed."""
    return max(_level, ERROR_LEVEL)


class CallLog:
    """One call's lines, assembled from what the session hands its sink: a
    message runs on into the next one of the same level (a frame's bytes,
    "0x%x\\t" each, are one line) and ends at a line end or where the level
    changes; empty lines (the traces' separators) are left out."""

    def __init__(self) -> None:
        self._lines: Lines = []
        self._pending = ""
        self._pending_level = 0

    def take(self, level: int, text: str) -> None:
        if self._pending and level != self._pending_level:
            self._end_line()
        self._pending_level = level
        *ended, self._pending = (self._pending + text).split("\n")
        for line in ended:
            self._add(level, line)

    def _add(self, level: int, line: str) -> None:
        if line:
            self._lines.append((level, line))

    def _end_line(self) -> None:
        self._add(self._pending_level, self._pending)
        self._pending = ""

    def finish(self) -> Lines:
        """The call's lines; the log is empty again for the next call."""
        self._end_line()
        lines, self._lines = self._lines, []
        return lines


def failure_lines(lines: Lines) -> tuple[str, ...]:
    """The lines that say why a call failed, for its exception's ``log``."""
    return tuple(line for level, line in lines if level <= ERROR_LEVEL)


def logger() -> logging.Logger:
    """The logger ``"enrolink"``, given a NullHandler the first time: the
    application decides where lines go."""
    global _logger
    if _logger is None:
        import logging

        _logger = logging.getLogger("enrolink")
        _logger.addHandler(logging.NullHandler())
    return _logger


def route(lines: Lines, routed_level: int) -> None:
    """The lines up to ``routed_level`` to the logger: traces at DEBUG,
    failures at WARNING. Outside any Module's lock, so that a logging
    handler may itself call."""
    shown = [(level, line) for level, line in lines if level <= routed_level]
    if not shown:
        return
    with _routing:
        for level, line in shown:
            if level > ERROR_LEVEL:
                logger().debug("%s", line)
            else:
                logger().warning("%s", line)


class NotRun(Exception):
    """The call was cancelled before its turn: it was never made."""


class Ticket:
    """One call's place in line. Cancelled before its turn, the call is never
    made; cancelled once it has begun, it is cancelled in its session and
    ends at its next 10 ms step."""

    def __init__(self) -> None:
        self._lock = _thread.allocate_lock()
        self._state = "waiting"
        self._slot: Slot | None = None

    def begin(self, slot: Slot) -> bool:
        """Under the slot's lock, right before the call: False when it was
        cancelled and must not be made. The slot enters the call under the
        ticket's own lock, so a cancel can never fall between the two."""
        with self._lock:
            if self._state == "cancelled":
                return False
            self._state = "running"
            self._slot = slot
            slot.enter()
            return True

    def end(self) -> None:
        with self._lock:
            if self._slot is not None:
                self._slot.leave()
            self._state = "ended"

    @property
    def dropped(self) -> bool:
        return self._state == "cancelled"

    def cancel(self) -> bool:
        """Drops the call if it has not begun, cancels it in its session if
        it runs; True when it had begun (its end tells how it went)."""
        with self._lock:
            if self._state == "waiting":
                self._state = "cancelled"
            elif self._state == "running" and self._slot is not None:
                self._slot.cancel()
            return self._state != "cancelled"


_thread_ticket = _local()  # the Ticket of the calls a detached thread makes


def _current_ticket() -> Ticket:
    ticket = getattr(_thread_ticket, "ticket", None)
    return ticket if isinstance(ticket, Ticket) else Ticket()


class _Job(Generic[T]):
    def __init__(self, slot: Slot, fn: Callable[[], tuple[T, Lines]], ticket: Ticket) -> None:
        self.slot = slot
        self.fn = fn
        self.ticket = ticket
        self.done = _thread.allocate_lock()
        self.done.acquire()
        self.value: T | None = None
        self.error: BaseException | None = None
        self.lines: Lines = []
        self.routed_level = _level

    def run(self) -> None:
        try:
            self._run_in_turn()
            route(self.lines, self.routed_level)
        except BaseException as error:  # say, from a log handler: the caller gets it, the worker goes on
            if self.error is None:
                self.error = error
        finally:
            self.done.release()

    def _take_turn(self) -> bool:
        """Waits for the slot's lock, in slices: a call dropped while it waits
        must not hold up the worker's next call, on another Module. True
        with the lock held."""
        while not self.slot.lock.acquire(timeout=WAIT_SLICE_S):
            if self.ticket.dropped:
                return False
        if self.ticket.begin(self.slot):
            return True
        self.slot.release()
        return False

    def _run_in_turn(self) -> None:
        if not self._take_turn():
            self.error = NotRun()
            return
        try:
            self.value, self.lines = self.fn()
        except BaseException as error:  # handed to the caller
            self.error = error
        finally:
            self.ticket.end()
            self.slot.release()

    def run_in_worker(self) -> None:
        """Hands the job to the worker and waits for it in slices: an
        interrupt, wherever it comes, cancels the call."""
        try:
            _worker_jobs().put(self)  # type: ignore[arg-type]
            while not self.done.acquire(timeout=WAIT_SLICE_S):
                pass
        except BaseException:
            self.ticket.cancel()
            # The worker leaves the library at the call's next step. Until
            # then the session is in use: an interrupt that ends the program
            # would close it under the call (a crash at exit).
            self.done.acquire(timeout=CANCEL_WAIT_S)
            raise

    def result(self) -> T:
        if self.error is not None:
            raise self.error
        return self.value  # type: ignore[return-value]  # set when no error


def _serve(jobs: SimpleQueue[_Job[object]]) -> None:
    while True:
        jobs.get().run()


def _worker_jobs() -> SimpleQueue[_Job[object]]:
    # One long-lived worker: starting a thread per call would cost more than
    # the rest of the package's work on a call.
    global _jobs
    if _jobs is None:
        # Here, in the main thread: threading takes the thread that first
        # imports it for the main thread, and the worker may import it
        # (through logging).
        import threading

        _jobs = SimpleQueue()
        threading.Thread(target=_serve, args=(_jobs,), name="enrolink calls", daemon=True).start()
    return _jobs


def call(slot: Slot, fn: Callable[[], tuple[T, Lines]]) -> T:
    """``fn()`` under the slot's lock, as the slot's call in progress: its
    value; the lines it gives with it go to the logger. Exceptions from
    ``fn`` pass through."""
    job = _Job(slot, fn, _current_ticket())
    if _thread.get_ident() == _main_thread:
        job.run_in_worker()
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

    import threading  # asyncio, which calls this, has loaded it already

    threading.Thread(target=detached, name="enrolink call", daemon=True).start()


def _after_fork_in_child() -> None:
    # Only the forking thread lives on in the child: a call another thread
    # had running is gone, and so are its hold on the routing and the worker.
    global _routing, _jobs, _main_thread
    _routing = RLock()
    _jobs = None
    _main_thread = _thread.get_ident()  # as threading has it in the child


os.register_at_fork(after_in_child=_after_fork_in_child)
