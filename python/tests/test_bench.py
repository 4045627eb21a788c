"""The package's pytest fixtures as a host's tests use them: enrolink-sim
playing the situations a host must survive, through enrolink.Module."""

from __future__ import annotations

import json
import os
import time
from importlib import resources
from pathlib import Path

import pytest

import enrolink
from enrolink.pytest_plugin import Factory
from enrolink.testing import ScenarioRefused, SimulatedModule

from conftest import frame

MODULE_ERRORS = json.loads(resources.files("enrolink").joinpath("protocol.json")
                           .read_text())["module_errors"]


def test_unplugged_and_plugged_in_again_at_the_same_path(enrolink_sim: SimulatedModule) -> None:
    path = enrolink_sim.path
    first = enrolink_sim.device
    with enrolink.Module(path) as module:
        module.status()
        enrolink_sim.unplug(300)
        assert not os.path.lexists(path)
        with pytest.raises(enrolink.PortError) as hung_up:
            module.status()
        assert hung_up.value.reason == "Input/output error"
    assert enrolink_sim.wait_back().startswith("/dev/pts/")
    assert os.readlink(path) == enrolink_sim.device
    with enrolink.Module(path) as module:
        module.status()
    del first


@pytest.mark.enrolink_scenario("status 1-3 state busy")
def test_not_ready_for_three_queries(enrolink_sim: SimulatedModule) -> None:
    with enrolink.Module(enrolink_sim.path) as module:
        for _ in range(3):
            with pytest.raises(enrolink.NotReady) as busy:
                module.status()
            assert busy.value.state == 1
        module.status()


@pytest.mark.parametrize("error", MODULE_ERRORS, ids=[row["name"] for row in MODULE_ERRORS])
def test_verify_fails_with_each_module_code(enrolink_sim: SimulatedModule,
                                            error: dict[str, object]) -> None:
    with enrolink.Module(enrolink_sim.path) as module:
        module.enroll("ann")
        enrolink_sim.control(f"verify 1 error {error['name']}")
        with pytest.raises(enrolink.ModuleRefused) as refused:
            module.verify()
        assert refused.value.code == error["code"]
        assert module.verify().id == 1  # the next one as the module would


@pytest.mark.enrolink_scenario("verify 1 delay 800 user 3\nstatus 1 delay 400\n")
def test_a_late_answer(enrolink_sim: SimulatedModule) -> None:
    with enrolink.Module(enrolink_sim.path) as module:
        started = time.monotonic()
        assert module.verify().id == 3
        assert time.monotonic() - started >= 0.8
        # Later than the status query's 200 ms: no answer in time.
        with pytest.raises(enrolink.NoAnswer):
            module.status()


def capture_line(seconds: float, direction: str, data: bytes) -> str:
    return f"{seconds:.6f} {direction} {data.hex(' ')}\n"


def test_a_field_capture_replayed(enrolink_sim_factory: Factory, tmp_path: Path) -> None:
    # As `enrolink sniff --raw` wrote it in the field: a module still
    # starting up, then ready, then a verification answered 0.9 s late.
    status = frame(0x11, b"")
    verified = frame(0, bytes([0x12, 0, 0, 3]) + b"field".ljust(32, b"\0") + bytes([1]))
    capture = tmp_path / "field.cap"
    capture.write_text("# enrolink capture v1\n"
                       + capture_line(1766075040.0, ">", status)
                       + capture_line(1766075040.003, "<", frame(0, bytes([0x11, 0, 2])))
                       + capture_line(1766075040.5, ">", status)
                       + capture_line(1766075040.503, "<", frame(0, bytes([0x11, 0, 0])))
                       + capture_line(1766075041.0, ">", frame(0x12, bytes([0, 1])))
                       + capture_line(1766075041.9, "<", verified))
    sim = enrolink_sim_factory(options=["--replay", str(capture)])
    with enrolink.Module(sim.path) as module:
        with pytest.raises(enrolink.NotReady) as starting:
            module.status()
        assert starting.value.state == 2
        module.status()
        started = time.monotonic()
        user = module.verify()
        assert (user.id, user.name, user.attr) == (3, "field", 1)
        assert 0.85 <= time.monotonic() - started < 5
    assert "as captured (request 3 of 3)" in sim.log()


def test_a_bad_scenario_starts_nothing(enrolink_sim_factory: Factory) -> None:
    with pytest.raises(ScenarioRefused) as refused:
        enrolink_sim_factory("status 1-3 state busy\nverify error 0x42\n")
    assert str(refused.value).startswith("line 2: unknown error code '0x42' (one of bad-request")


def test_nothing_is_left_behind(enrolink_sim_factory: Factory) -> None:
    sim = enrolink_sim_factory("any delay 10", ["--quiet"])
    made = [sim.path, sim.control_path, os.path.dirname(sim.control_path)]
    assert all(os.path.lexists(path) for path in made)
    assert sim.stop() == 0
    assert not any(os.path.lexists(path) for path in made)
    assert not os.path.lexists(os.path.dirname(sim.path))


def test_a_refused_statement_changes_nothing(enrolink_sim: SimulatedModule) -> None:
    with pytest.raises(ScenarioRefused) as refused:
        enrolink_sim.control("status state busy delay x")
    assert str(refused.value) == "line 1: delay must be a number from 0 to 600000, not 'x'"
    with enrolink.Module(enrolink_sim.path) as module:
        module.status()
