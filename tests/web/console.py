"""The Cockpit page in a real browser: cockpit-ws with a bridge of the local
session (`--local-session=cockpit-bridge`), run as a test user of one role
(setpriv: uid 65534, the role's group by number), talking to a private bus
(tests/support/private_bus.py) as its system bus, and headless Chromium
driven by Debian's chromedriver through selenium.

The bridge finds the page in the build tree (XDG_DATA_DIRS: the build's
web/share first, then /usr/share for Cockpit's own base1 and shell), so no
install is needed. Nothing is loaded from outside the host: the browser
starts with its background traffic off and a profile of its own.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any

COCKPIT_WS = "/usr/lib/cockpit/cockpit-ws"
COCKPIT_BRIDGE = "/usr/bin/cockpit-bridge"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
TEST_UID = 65534
PAGE = "/cockpit/@localhost/enrolink/index.html"
CHROMIUM_FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--window-size=1280,1000")


# Cockpit's own pages the tests use: cockpit.js (cockpit-bridge) and the
# shell with its menu (cockpit-system), each as it is or compressed.
COCKPIT_FILES = ("/usr/share/cockpit/base1/cockpit.js", "/usr/share/cockpit/shell/index.html")


def missing() -> list[str]:
    """What of the browser and Cockpit this host lacks."""
    absent = [path for path in (COCKPIT_WS, COCKPIT_BRIDGE, CHROMIUM, CHROMEDRIVER)
              if not os.access(path, os.X_OK)]
    absent += [path for path in COCKPIT_FILES
               if not os.path.exists(path) and not os.path.exists(path + ".gz")]
    try:
        import selenium  # noqa: F401
    except ImportError:
        absent.append("python3-selenium")
    return absent


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class Console:
    """cockpit-ws on a port of its own for one person: uid TEST_UID with
    exactly the groups ``gids``; ``url`` is the page's address."""

    def __init__(self, bus_address: str, data_dir: str, gids: Sequence[int]) -> None:
        self.home = tempfile.mkdtemp(prefix="enrolink-web-home-")
        os.chown(self.home, TEST_UID, TEST_UID)
        self.port = free_port()
        environment = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.home,
            "XDG_DATA_DIRS": f"{data_dir}:/usr/share",
            "DBUS_SYSTEM_BUS_ADDRESS": bus_address,
        }
        groups = ",".join(str(gid) for gid in gids) if gids else ""
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(
            ["setpriv", f"--reuid={TEST_UID}", f"--regid={TEST_UID}",
             f"--groups={groups}" if groups else "--clear-groups",
             COCKPIT_WS, f"--local-session={COCKPIT_BRIDGE}", "--no-tls",
             "--address", "127.0.0.1", "--port", str(self.port)],
            env=environment, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.url = f"http://127.0.0.1:{self.port}{PAGE}"
        self._wait_listening()

    def _wait_listening(self) -> None:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("cockpit-ws did not listen: " + self.said())

    def said(self) -> str:
        self.log.seek(0)
        return self.log.read()

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)  # cockpit-ws and its bridge
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


@contextlib.contextmanager
def browser() -> Iterator[Any]:
    """Headless Chromium with a fresh profile, removed when it quits."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    options: Any = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="enrolink-web-profile-")
    for flag in (*CHROMIUM_FLAGS, f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    try:
        driver = webdriver.Chrome(service=DriverService(CHROMEDRIVER), options=options)
        try:
            yield driver
        finally:
            driver.quit()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def wait_until(check: Callable[[], Any], what: Callable[[], str], timeout: float = 20) -> Any:
    """``check()`` once it is true, or an AssertionError saying ``what()``.
    The default allows for a loaded machine (CI runs the tests in parallel);
    only a failing check waits it out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except Exception:  # the element may not be there yet, or be replaced
            result = None
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(what())
        time.sleep(0.05)
