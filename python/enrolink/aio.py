"""The module from asyncio: ``enrolink.aio.Module`` has the methods of
``enrolink.Module`` as coroutines.

Each runs the blocking call in a thread (``asyncio.to_thread``) under the same
process-wide lock as ``enrolink.Module``, so the event loop is never blocked.
Cancelling an awaiting task does not stop the library's call: it finishes in
its thread and the next call waits for it.

    async with enrolink.aio.Module("/dev/ttyUSB0") as m:
        await m.status()
"""

from __future__ import annotations

import asyncio
from types import TracebackType

from . import _module
from ._errors import Error
from ._user import User


class Module:
    """``enrolink.Module`` for asyncio. The port opens in ``async with`` or
    ``await m.open()``, not in the constructor, which would block."""

    def __init__(self, device: str = "/dev/ttyS0") -> None:
        self._device = device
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
            self._module = await asyncio.to_thread(_module.Module, self._device)

    def close(self) -> None:
        """Marks the Module closed, as ``enrolink.Module.close`` does."""
        self._closed = True
        if self._module is not None:
            self._module.close()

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

    async def status(self) -> None:
        await asyncio.to_thread(self._opened().status)

    async def reset(self) -> None:
        await asyncio.to_thread(self._opened().reset)

    async def version(self) -> bytes:
        return await asyncio.to_thread(self._opened().version)

    async def version_text(self) -> str:
        return await asyncio.to_thread(self._opened().version_text)

    async def enroll(self, user_data: bytes | str, attr: int = 0, param1: int = 0, param2: int = 0) -> int:
        return await asyncio.to_thread(self._opened().enroll, user_data, attr, param1, param2)

    async def verify(self) -> User:
        return await asyncio.to_thread(self._opened().verify)

    async def user_ids(self) -> list[int]:
        return await asyncio.to_thread(self._opened().user_ids)

    async def user(self, user_id: int) -> User:
        return await asyncio.to_thread(self._opened().user, user_id)

    async def delete(self, user_id: int) -> None:
        await asyncio.to_thread(self._opened().delete, user_id)

    async def delete_all(self) -> None:
        await asyncio.to_thread(self._opened().delete_all)
