"""Whether the tests run under an emulator: CTest sets ENROLINK_EMULATOR in
every test's environment (cmake/emulator.cmake), to the emulator's command
line in a cross build and empty in a native one. A test the emulator cannot
run is decorated with ``skip_under_emulation(reason)``: skipped there with
the reason, always run on a real machine (the C++ tests have the same in
emulation.h). Programs the tests start need nothing of this: CMake hands
them a path that runs them through the emulator (enrolink_program), and a
target's program named by its file, or a target's python3 (sys.executable
where the tests run on it), goes through enrolink.testing.emulated
(simulator.emulated here).
"""

from __future__ import annotations

import os
import unittest
from collections.abc import Callable
from typing import Any, TypeVar

T = TypeVar("T", bound=Callable[..., Any])


def under_emulation() -> bool:
    """True when the programs under test run through an emulator."""
    return bool(os.environ.get("ENROLINK_EMULATOR", ""))


def skip_under_emulation(reason: str) -> Callable[[T], T]:
    """Skips the test or class under an emulator, printing why."""
    emulator = os.environ.get("ENROLINK_EMULATOR", "")
    return unittest.skipIf(bool(emulator), f"skipped under emulation ({emulator}): {reason}")


def start_allowance(seconds: float) -> float:
    """How long a test lets a program it has just started get to work before
    it acts on it (sends a signal, say): ``seconds`` on a real machine, ten
    times as long under the emulator, which translates each part of a
    program's code the first time it runs."""
    return seconds * 10 if under_emulation() else seconds
