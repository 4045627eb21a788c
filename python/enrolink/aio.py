"""The module from asyncio: ``enrolink.aio.Module`` has the methods of
``enrolink.Module`` as coroutines.

Each runs the blocking call in a daemon thread of its own under the same
process-wide lock as ``enrolink.Module``, so the event loop is never blocked.
A call cancelled while it waits for its turn is never sent. One cancelled
while it runs cannot be stopped: it finishes in its thread, the next call
waits for it, and the ``asyncio.CancelledError`` says that the module may
still complete it. The threads never hold up the end of the program: after
Ctrl-C, ``asyncio.run`` returns at once, whatever call still runs.

    async with enrolink.aio.Module("/dev/ttyUSB0") as m:
        await m.status()
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from types import TracebackType
from typing import TypeVar

from . import _calls, _module, _protocol
from ._errors import Error
from ._user import User

T = TypeVar("T")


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
        return await future
    except asyncio.CancelledError as cancelled:
        if ticket.cancel():
            raise asyncio.CancelledError(
                f"{words} was cancelled while it ran: the module may still complete it"
            ) from cancelled
        raise


class Module:
    """``enrolink.Module`` for asyncio. The port opens in ``async with`` or
    ``await m.open()``, not in the constructor, which would block."""

    def __init__(self, device: str | None = None) -> None:
        # Checked as enrolink.Module checks it, before anything is opened.
        self._device = _module.checked_device(device)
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
            device = self._device
            self._module = await _in_thread(f"opening {device}", lambda: _module.Module(device))

    def close(self) -> None:
        """Marks the Module closed at once, as ``enrolink.Module.close`` does.
        The port's lock is given back in a daemon thread once a call still
        running has ended, so that neither the event loop nor the end of the
        program (after Ctrl-C, say) waits for that call."""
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

    async def drain(self) -> None:
        """Discards what the port holds and what arrives until the line is
        quiet, as ``enrolink.Module.drain`` does."""
        await _in_thread("discarding what the port holds", self._opened().drain)

    async def status(self) -> None:
        await self._call("status", self._opened().status)

    async def reset(self) -> None:
        await self._call("reset", self._opened().reset)

    async def version(self) -> bytes:
        return await self._call("version", self._opened().version)

    async def version_text(self) -> str:
        return await self._call("version", self._opened().version_text)

    async def enroll(self, user_data: bytes | str, attr: int = 0, param1: int = 0, param2: int = 0) -> int:
        module = self._opened()
        return await self._call("enroll", lambda: module.enroll(user_data, attr, param1, param2))

    async def verify(self) -> User:
        return await self._call("verify", self._opened().verify)

    async def user_ids(self) -> list[int]:
        return await self._call("user_ids", self._opened().user_ids)

    async def user(self, user_id: int) -> User:
        module = self._opened()
        return await self._call("user", lambda: module.user(user_id), user=user_id)

    async def delete(self, user_id: int) -> None:
        module = self._opened()
        await self._call("delete", lambda: module.delete(user_id), user=user_id)

    async def delete_all(self) -> None:
        await self._call("delete_all", self._opened().delete_all)
