"""The README's Python examples run as written against enrolink-sim."""

from __future__ import annotations

import subprocess
import sys
from typing import Callable

from conftest import CHECKOUT, Simulator, child_environment
from readme import python_blocks

ALICE = "User(id=1, data=b'alice" + "\\x00" * 27 + "', attr=1)"

# What each example prints, in README order.
EXPECTED = [
    f"1 alice 1\n{ALICE}\n",
    "the module refused the query for user 4242: error code 0x05\n5\n('error code = 0x5',)\n",
    "enrolink-sim 1.0\n",
    "",
]


def test_every_example_runs_as_written(simulator: Callable[..., Simulator]) -> None:
    blocks = python_blocks(CHECKOUT / "README.md")
    assert len(blocks) == len(EXPECTED)
    for block, expected in zip(blocks, EXPECTED):
        sim = simulator("--quiet")
        done = subprocess.run(
            [sys.executable, "-c", block], capture_output=True, text=True, timeout=30,
            env=child_environment(ENROLINK_DEVICE=sim.device),
        )
        assert (done.returncode, done.stdout, done.stderr) == (0, expected, ""), block
