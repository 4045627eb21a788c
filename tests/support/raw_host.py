"""A host program that sends status requests itself, so that thousands of
exchanges through a sniffer or the simulator take a second. Standard
library only, so any python3 can import it by path."""

from __future__ import annotations

import os
import select
import time
import tty

# The status request and the simulator's answer to it, as they are on the line.
STATUS_REQUEST = bytes.fromhex("efaa1100" "0011")
STATUS_REPLY = bytes.fromhex("efaa000003110000" "12")


class RawHost:
    """The port at ``path``, raw."""

    def __init__(self, path: str) -> None:
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def exchanges(self, count: int, timeout: float = 1.0) -> int:
        """Up to ``count`` status exchanges, each answered within ``timeout``
        seconds: how many were, until the first that was not."""
        for done in range(count):
            os.write(self.fd, STATUS_REQUEST)
            answer = b""
            deadline = time.monotonic() + timeout
            while len(answer) < len(STATUS_REPLY):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                    return done
                answer += os.read(self.fd, len(STATUS_REPLY) - len(answer))
            if answer != STATUS_REPLY:
                raise AssertionError(f"exchange {done}: {answer.hex()}")
        return count

    def close(self) -> None:
        os.close(self.fd)
