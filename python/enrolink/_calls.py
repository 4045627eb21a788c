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

import _thread
import atexit
import os
import sys

from . import lowlevel
from ._capture import Capture

# typing, logging and even threading cost more to import than the whole
# package: the types are for the type checker only, logging is loaded with
# the first line there is to route, threading with the worker, and the locks
# and the queue are threading's own (from _thread and _queue).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import logging
    from collections.abc import Callable
    from typing import Generic, TypeVar

    from queue import SimpleQueue
    from threading import RLock
    from threading import local as _local

    T = TypeVar("T")
else:
    from _queue import SimpleQueue
    from _thread import RLock
    from _thread import _local  # threading.local is this

    class Generic:
        def __class_getitem__(cls, _item: object) -> type:
            return cls

    T = None

ERROR_LEVEL = 2
TRACE_LEVEL = 4
WAIT_SLICE_S = 0.05

_logger: logging.Logger | None = None

_lock = _thread.allocate_lock()  # one C call at a time, process-wide
_routing = RLock()  # keeps each call's log records together
_capture = Capture()
_level = ERROR_LEVEL  # what set_log_level asked for
_jobs: SimpleQueue[_Job[object]] | None = None  # the worker's, once it runs
# The thread that gets KeyboardInterrupt: threading's main thread, or, when
# threading is not loaded yet, the thread importing the package, which is
# the one threading would take for the main thread if imported now.
_main_thread = sys.modules["threading"].main_thread().ident if "threading" in sys.modules else _thread.get_ident()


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


def logger() -> logging.Logger:
    """The logger ``"enrolink"``, given a NullHandler the first time: the
    application decides where lines go."""
    global _logger
    if _logger is None:
        import logging

        _logger = logging.getLogger("enrolink")
        _logger.addHandler(logging.NullHandler())
    return _logger


def _route(lines: tuple[str, ...]) -> None:
    if not lines:
        return
    from ._messages import is_trace

    for line in lines:
        if is_trace(line):
            if _level >= TRACE_LEVEL:
                logger().debug("%s", line)
        elif _level >= ERROR_LEVEL:
            logger().warning("%s", line)


class NotRun(Exception):
    """The call was cancelled before its turn: it was never made."""


class Ticket:
    """One call's place in line. Cancelled before its turn, the call is never
    made; cancelled once it has begun, it runs to its end (the library cannot
    stop it), and ``cancel`` says so."""

    def __init__(self) -> None:
        self._lock = _thread.allocate_lock()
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


_thread_ticket = _local()  # the Ticket of the calls a detached thread makes


def _current_ticket() -> Ticket:
    ticket = getattr(_thread_ticket, "ticket", None)
    return ticket if isinstance(ticket, Ticket) else Ticket()


class _Job(Generic[T]):
    def __init__(self, fn: Callable[[], T], ticket: Ticket) -> None:
        self.fn = fn
        self.ticket = ticket
        self.done = _thread.allocate_lock()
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
        return self.value, self.lines  # type: ignore[return-value]  # set when no error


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


def call(fn: Callable[[], T]) -> tuple[T, tuple[str, ...]]:
    """``fn()`` under the lock with the library's lines captured: its result
    and those lines. Exceptions from ``fn`` pass through."""
    job = _Job(fn, _current_ticket())
    if _thread.get_ident() == _main_thread:
        _worker_jobs().put(job)  # type: ignore[arg-type]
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

    import threading  # asyncio, which calls this, has loaded it already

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
    global _lock, _routing, _jobs, _main_thread
    _capture.release()
    _lock = _thread.allocate_lock()
    _routing = RLock()
    _jobs = None
    _main_thread = _thread.get_ident()  # as threading has it in the child


os.register_at_fork(after_in_child=_after_fork_in_child)
