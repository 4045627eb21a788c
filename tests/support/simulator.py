"""enrolink-sim in the background, for every test and benchmark that runs it
as its own process: the package's helper (``enrolink.testing.Simulator``,
which the shell scripts run too, through scripts/simulator.sh), with the
program named first and the wait for it to be ready scaled under an
emulator (emulation.start_allowance).

The helper's file (python/enrolink/testing.py) is loaded by its path:
importing the package would load its libraries, which under an emulator
are the target's and which many of these tests do not use. Standard library
only, so any python3 can import this by path.
"""

from __future__ import annotations

import importlib.util
import sys
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from emulation import start_allowance

HELPER = Path(__file__).resolve().parents[2] / "python" / "enrolink" / "testing.py"

if TYPE_CHECKING:
    from enrolink import testing
else:
    _spec = importlib.util.spec_from_file_location("enrolink_testing", HELPER)
    testing = importlib.util.module_from_spec(_spec)
    sys.modules[_spec.name] = testing
    _spec.loader.exec_module(testing)

Target = testing.Target
StartFailed = testing.StartFailed
appending_file = testing.appending_file
# A command line as this machine starts it: a target's program behind the
# emulator when ENROLINK_EMULATOR names one (enrolink.testing.emulated).
emulated = testing.emulated


class Simulator(testing.Simulator):
    """``program`` started with ``options``; ``device`` is its port (see
    enrolink.testing.Simulator: ``control``, ``next_device``, ``logged``,
    ``requests``, ``stop``)."""

    def __init__(
        self,
        program: str,
        *options: str,
        stderr: Target = None,
        preexec_fn: Callable[[], Any] | None = None,
    ) -> None:
        super().__init__(*options, program=program, stderr=stderr, preexec_fn=preexec_fn,
                         timeout=start_allowance(10))
