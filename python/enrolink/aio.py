"""The module from asyncio: ``enrolink.aio.Module`` has the methods of
``enrolink.Module`` as coroutines.

Each runs the blocking call in a daemon thread of its own, so the event loop
is never blocked; calls on one Module take turns through its own lock, as
``enrolink.Module``'s do. A call cancelled while it waits for its turn is
never sent. One cancelled while it runs is cancelled in its session and ends
at its next 10 ms step; when its request had been sent, the
``asyncio.CancelledError`` says that the module may still complete it. The
threads never hold up the end of the program: after Ctrl-C,
``asyncio.run`` returns at once.

    async with enrolink.aio.Module("/dev/ttyUSB0") as m:
        await m.status()
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from types import TracebackType
from typing import Any, TypeVar

from . import _calls, _module, _protocol
from ._errors import Cancelled, Error
from ._user import User

T = TypeVar("T")


def _after_cancel(words: str, outcome: asyncio.Future[T]) -> asyncio.CancelledError:
    """The CancelledError for a call cancelled while it ran, from how it
    ended: nothing to tell when it ended before its request was sent."""
    if outcome.cancelled():
        return asyncio.CancelledError()
    error = outcome.exception()
    if error is None:
        return asyncio.CancelledError(f"{words} was cancelled as it ended: the module completed it")
    if isinstance(error, Cancelled) and not error.sent:
        return asyncio.CancelledError()
    return asyncio.CancelledError(f"{words} was cancelled while it ran: the module may still complete it")


async def _in_thread(words: str, fn: Callable[[], T]) -> T:
    """``fn()`` in its own thread under a ticket that cancelling the task
    cancels; ``words`` name the call when it was cancelled as it ran."""
    loop = asyncio.get_running_loop()
    future: asyncio.Future[T] = loop.create_future()

    def settle(value: T | None, error: BaseException | None) -> None:
        if future.done():
            return
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(value)  # type: ignore[arg-type]

    def on_done(value: T | None, error: BaseException | None) -> None:
        try:
            loop.call_soon_threadsafe(settle, value, error)
        except RuntimeError:  # the loop is closed: no one waits any more
            pass

    ticket = _calls.Ticket()
    _calls.run_detached(fn, ticket, on_done)
    try:
        # Shielded: once the call runs, its end still tells how it went.
        return await asyncio.shield(future)
    except asyncio.CancelledError as cancelled:
        if not ticket.cancel():  # never made
            future.cancel()
            raise
        # Cancelled in its session: it ends at its next 10 ms step.
        await asyncio.wait([future])
        raise _after_cancel(words, future) from cancelled


class Module:
    """``enrolink.Module`` for asyncio. The port opens in ``async with`` or
    ``await m.open()``, not in the constructor, which would block."""

    def __init__(self, device: str | None = None, timeout: float | None = None) -> None:
        # Checked as enrolink.Module checks them, before anything is opened.
        self._device = _module.checked_device(device)
        _module._budget_ms(timeout)
        self._timeout = timeout
        self._module: _module.Module | None = None
        self._closed = False

    @property
    def device(self) -> str:
        return self._device

    @property
    def closed(self) -> bool:
        return self._closed or (self._module is not None and self._module.closed)

    async def open(self) -> None:
        """Opens the port (once; again after ``close`` it raises)."""
        if self._closed:
            raise Error(f"the Module for {self._device} is closed")
        if self._module is None:
            device, timeout = self._device, self._timeout
            self._module = await _in_thread(f"opening {device}", lambda: _module.Module(device, timeout))

    def close(self) -> None:
        """Marks the Module closed at once. The port is closed, and its lock
        given back, in a daemon thread once a call still running has ended,
        so that neither the event loop nor the end of the program (after
        Ctrl-C, say) waits for that call."""
        self._closed = True
        if self._module is not None:
            _calls.run_detached(self._module.close, _calls.Ticket(), lambda value, error: None)

    async def __aenter__(self) -> Module:
        await self.open()
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open" if self._module is not None else "not opened"
        return f"<enrolink.aio.Module {self._device!r} {state}>"

    def _opened(self) -> _module.Module:
        if self._module is None:
            raise Error(f"the Module for {self._device} is not open: use 'async with' or 'await m.open()'")
        return self._module

    async def _call(self, command: str, fn: Callable[[], T], **call_fill: int) -> T:
        return await _in_thread(_protocol.call_words(command, **call_fill), fn)

    def cancel(self) -> None:
        """Ends the call in progress at its next 10 ms step, as
        ``enrolink.Module.cancel`` does; cancelling its task does the same."""
        if self._module is not None:
            self._module.cancel()

    async def drain(self) -> None:
        """Discards what the port holds and what arrives until the line is
        quiet, as ``enrolink.Module.drain`` does."""
        await _in_thread("discarding what the port holds", self._opened().drain)

    # timeout: as enrolink.Module's, seconds for each read stage of the answer.

    async def command(self, name: str, *, timeout: float | None = None, **fields: Any) -> dict[str, Any]:
        """Any command of protocol.json by its name, as ``enrolink.Module.command``."""
        from . import _fields

        module = self._opened()
        fill = _fields.user_asked(_protocol.command(name), fields)
        return await self._call(name, lambda: module.command(name, timeout=timeout, **fields), **fill)

    async def status(self, *, timeout: float | None = None) -> None:
        module = self._opened()
        await self._call("status", lambda: module.status(timeout=timeout))

    async def reset(self, *, timeout: float | None = None) -> None:
        module = self._opened()
        await self._call("reset", lambda: module.reset(timeout=timeout))

    async def version(self, *, timeout: float | None = None) -> bytes:
        module = self._opened()
        return await self._call("version", lambda: module.version(timeout=timeout))

    async def version_text(self, *, timeout: float | None = None) -> str:
        module = self._opened()
        return await self._call("version", lambda: module.version_text(timeout=timeout))

    async def enroll(
        self, user_data: bytes | str, attr: int = 0, param1: int = 0, param2: int = 0, *, timeout: float | None = None
    ) -> int:
        module = self._opened()
        return await self._call("enroll", lambda: module.enroll(user_data, attr, param1, param2, timeout=timeout))

    async def verify(self, *, timeout: float | None = None) -> User:
        module = self._opened()
        return await self._call("verify", lambda: module.verify(timeout=timeout))

    async def user_ids(self, *, timeout: float | None = None) -> list[int]:
        module = self._opened()
        return await self._call("user_ids", lambda: module.user_ids(timeout=timeout))

    async def user(self, user_id: int, *, timeout: float | None = None) -> User:
        module = self._opened()
        return await self._call("user", lambda: module.user(user_id, timeout=timeout), user=user_id)

    async def delete(self, user_id: int, *, timeout: float | None = None) -> None:
        module = self._opened()
        await self._call("delete", lambda: module.delete(user_id, timeout=timeout), user=user_id)

    async def delete_all(self, *, timeout: float | None = None) -> None:
        module = self._opened()
        await self._call("delete_all", lambda: module.delete_all(timeout=timeout))
