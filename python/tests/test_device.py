"""Which port a Module opens: the path given, else ENROLINK_DEVICE, else
/dev/enrolink (as the tool); an empty path is refused before anything opens."""

from __future__ import annotations

import os

import pytest

import enrolink
from conftest import Simulator
from enrolink import aio


def test_enrolink_device_names_the_port(sim: Simulator, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENROLINK_DEVICE", sim.device)
    with enrolink.Module() as module:
        assert module.device == sim.device
        module.status()


def test_the_default_is_the_stable_name(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("ENROLINK_DEVICE", raising=False)
    if os.path.lexists("/dev/enrolink"):
        pytest.skip("this machine has a /dev/enrolink")
    with pytest.raises(enrolink.PortError) as missing:
        enrolink.Module()
    assert (missing.value.device, missing.value.reason) == ("/dev/enrolink",
                                                            "No such file or directory")


@pytest.mark.parametrize("device, env, why", [
    ("", None, "the device path given is empty"),
    (None, "", "ENROLINK_DEVICE is set but empty"),
    ("/dev/tty\0S0", None, "device path contains a NUL character"),
])
def test_an_empty_path_is_refused_before_anything_opens(
        monkeypatch: pytest.MonkeyPatch, device: str | None, env: str | None, why: str) -> None:
    if env is None:
        monkeypatch.delenv("ENROLINK_DEVICE", raising=False)
    else:
        monkeypatch.setenv("ENROLINK_DEVICE", env)
    with pytest.raises(ValueError, match=f"^{why}$"):
        enrolink.Module(device)
    with pytest.raises(ValueError, match=f"^{why}$"):
        aio.Module(device)
