"""The Python examples of the docs (README.md and docs/*.md) run as written
against enrolink-sim."""

from __future__ import annotations

import subprocess
import sys
from typing import Callable

from enrolink.testing import emulated
from conftest import CHECKOUT, Simulator, child_environment
from readme import documents, python_blocks

ALICE = "User(id=1, data=b'alice" + "\\x00" * 27 + "', attr=1)"

# What each example prints, document by document, in their order. A document
# that gains or loses an example fails the test until it is listed here.
EXPECTED = {
    "README.md": [f"{ALICE}\n"],
    "docs/python.md": [
        f"1 alice 1\n{ALICE}\n",
        "the module refused the query for user 4242: error code 0x05\n5\n('error code = 0x5',)\n",
        "alice\n",
        "enrolink-sim 1.0\n",
        "",
        "",  # the pytest fixtures: test functions, defined only
    ],
}


def examples() -> dict[str, list[str]]:
    found = {str(doc.relative_to(CHECKOUT)): python_blocks(doc) for doc in documents()}
    return {name: blocks for name, blocks in found.items() if blocks}


def test_every_document_with_examples_is_listed() -> None:
    assert {name: len(blocks) for name, blocks in examples().items()} == {
        name: len(outputs) for name, outputs in EXPECTED.items()}


def test_every_example_runs_as_written(simulator: Callable[..., Simulator]) -> None:
    for name, blocks in examples().items():
        for block, expected in zip(blocks, EXPECTED.get(name, [])):
            sim = simulator("--quiet")
            done = subprocess.run(
                emulated([sys.executable, "-c", block]), capture_output=True, text=True, timeout=30,
                env=child_environment(ENROLINK_DEVICE=sim.device),
            )
            assert (done.returncode, done.stdout, done.stderr) == (0, expected, ""), (name, block)
