"""``User``: one stored user, as the module describes it."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class User:
    """One stored user: ``id`` (0..65535), ``data`` (the 32 bytes as the
    module sent them) and ``attr`` (0..255)."""

    id: int
    data: bytes
    attr: int

    @property
    def name(self) -> str:
        """``data`` up to its first NUL byte, decoded as UTF-8 (undecodable
        bytes replaced)."""
        return self.data.split(b"\0", 1)[0].decode("utf-8", "replace")
