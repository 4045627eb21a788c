"""Capture of what the C library writes to the C ``stderr`` stream.

The library writes its reasons with ``vfprintf(stderr, ...)`` and flushes. On
the GNU C library ``stderr`` is an assignable variable, so while a call runs
it points at a memory stream of ours, and afterwards back at the real stream.
File descriptor 2 is never touched: Python's own ``sys.stderr`` writes to it
directly, so other threads' output goes out unchanged and undelayed.

The one memory stream lives as long as the process and is never closed, so C
code in another thread that picked up the swapped ``stderr`` can never write
into freed memory; such text (other C code writing to ``stderr`` while a call
runs) is captured with the library's lines.
"""

from __future__ import annotations

import ctypes
import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs more to import than the package
    from typing import Any

SEEK_SET = 0


def _gnu_libc() -> bool:
    try:
        return (os.confstr("CS_GNU_LIBC_VERSION") or "").startswith("glibc")
    except (ValueError, OSError):
        return False


if not _gnu_libc():
    raise ImportError("enrolink needs the GNU C library (its stderr stream is an assignable variable)")

# The global scope, not libc.so.6 alone: when the program has its own copy of
# `stderr` (a copy relocation, as python3 has), that copy is the one every
# library reads, and libc's original is unused.
_scope = ctypes.CDLL(None, use_errno=True)
_file = ctypes.c_void_p


def _c(name: str, restype: Any, *argtypes: Any) -> ctypes._NamedFuncPointer:
    function = _scope[name]
    function.restype = restype
    function.argtypes = argtypes
    return function


_open_memstream = _c("open_memstream", _file, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t))
_fflush = _c("fflush", ctypes.c_int, _file)
_fseek = _c("fseek", ctypes.c_int, _file, ctypes.c_long, ctypes.c_int)
_ftell = _c("ftell", ctypes.c_long, _file)
_flockfile = _c("flockfile", None, _file)
_funlockfile = _c("funlockfile", None, _file)


class Capture:
    """Points C ``stderr`` at a memory stream between ``start`` and ``stop``.

    ``start`` and ``stop`` are called under the caller's lock, one call at a
    time; ``release`` and ``drain`` may also be called from elsewhere (exit,
    fork) while a call is still running.
    """

    def __init__(self) -> None:
        self._stderr = ctypes.c_void_p.in_dll(_scope, "stderr")
        self._buffer = ctypes.c_void_p()
        self._size = ctypes.c_size_t()  # not read: the position says how much is new
        self._stream: int | None = _open_memstream(ctypes.byref(self._buffer), ctypes.byref(self._size))
        if not self._stream:
            raise ImportError(f"cannot open a memory stream: {os.strerror(ctypes.get_errno())}")
        self._real: int | None = None
        self.active = False

    def start(self) -> None:
        self._real = self._stderr.value
        self._stderr.value = self._stream
        self.active = True

    def release(self) -> None:
        """Points C ``stderr`` back at the real stream (idempotent)."""
        if self.active:
            self._stderr.value = self._real
            self.active = False

    def stop(self) -> str:
        self.release()
        return self.drain()

    def drain(self) -> str:
        """What the stream holds, emptied; under the stream's own lock, so a
        writer in another thread cannot move the buffer meanwhile."""
        _flockfile(self._stream)
        try:
            _fflush(self._stream)  # updates the buffer's address
            size, address = _ftell(self._stream), self._buffer.value
            data = ctypes.string_at(address, size) if size > 0 and address else b""
            _fseek(self._stream, 0, SEEK_SET)  # the next call writes over it
        finally:
            _funlockfile(self._stream)
        return data.decode("utf-8", "replace")
