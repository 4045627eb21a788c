"""pytest fixtures for host programs under test: enrolink-sim on a pty.

Loaded by pytest only: through the ``pytest11`` entry point of an installed
package, ``-p enrolink.pytest_plugin``, or ``pytest_plugins =
["enrolink.pytest_plugin"]`` in a conftest.py. Nothing runs until a test
asks for a fixture.

    @pytest.mark.enrolink_scenario("status 1-3 state busy")
    def test_waits_until_ready(enrolink_sim):
        run_my_host(enrolink_sim.path)

``enrolink_sim`` is an ``enrolink.testing.SimulatedModule`` playing the
scenario of the test's ``enrolink_scenario`` mark (none: a plain module),
stopped after the test with nothing left behind; ``enrolink_sim_factory``
starts more, each with its own scenario and options. The program is
``--enrolink-sim PATH``, else ``ENROLINK_SIM``, else ``enrolink-sim`` on the
PATH.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Callable

import pytest

from .testing import SimulatedModule, simulator_program

Factory = Callable[..., SimulatedModule]


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--enrolink-sim", metavar="PATH", default=None,
                     help="the enrolink-sim program for the enrolink_sim fixtures")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "enrolink_scenario(text, options=()): the scenario (and enrolink-sim "
        "options) the enrolink_sim fixture plays")


@pytest.fixture
def enrolink_sim_factory(request: pytest.FixtureRequest) -> Iterator[Factory]:
    """Starts enrolink-sim: ``start(scenario="", options=())``; every one
    started is stopped after the test."""
    program = request.config.getoption("--enrolink-sim") or simulator_program()
    started: list[SimulatedModule] = []

    def start(scenario: str = "", options: Iterable[str] = ()) -> SimulatedModule:
        sim = SimulatedModule(scenario, options, program=program)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def enrolink_sim(request: pytest.FixtureRequest,
                 enrolink_sim_factory: Factory) -> SimulatedModule:
    """enrolink-sim playing the test's ``enrolink_scenario`` mark."""
    mark = request.node.get_closest_marker("enrolink_scenario")
    if mark is None:
        return enrolink_sim_factory()
    return enrolink_sim_factory(*mark.args, **mark.kwargs)
