#!/usr/bin/python3
"""The Cockpit page (web/) in headless Chromium, as the people who enrol
users meet it: enrolinkd on a private bus (tests/support/private_bus.py)
with two simulated modules, door1 and lobby, and cockpit-ws with a bridge
of the local session for a test user of each role (tests/web/console.py).
The tests read the page as a person would (the visible text, whether a
button may be pressed) and act through it: enrol, delete, verify, cancel,
a module going offline and coming back, an action refused for a lower role.

Needs root (setpriv, and the group file of the roles' groups) and Debian's
chromium, chromium-driver, python3-selenium, cockpit-ws, cockpit-bridge and
cockpit-system; without them the run is skipped (exit status 77), or fails
when ENROLINK_REQUIRE_WEB_TESTS=1 (CI).

With ENROLINK_WEB_SCREENSHOTS=FOLDER the tests also save a PNG of each
main view there (docs/web/, for docs/web.md: scripts/web-screenshots.sh).

Usage: test_web.py SIM ENROLINKD SHARE WEB_DATA [PYTEST ARGUMENT...]
  SHARE     the service's shipped bus files (service/dbus)
  WEB_DATA  the build's data folder holding cockpit/enrolink (build/web/share)
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]

import console  # noqa: E402
from console import Console, wait_until  # noqa: E402

SKIP = 77
MODULES = "/org/enrolink1/modules/"
INTERFACE = "org.enrolink1.Module"
ARGUMENTS = ("SIM", "ENROLINKD", "SHARE", "WEB_DATA")

import pytest  # noqa: E402


def setting(name: str) -> str:
    """One of the command line's ARGUMENTS: pytest imports this file anew,
    so they reach the tests through the environment."""
    return os.environ["ENROLINK_WEB_" + name]


# Each role's person: the groups (by the role) and what the page says and
# allows them. The hints are the page's words with the service's groups.
JOIN_OBSERVE = "needs the observe role: join group enrolink-observe."
JOIN_VERIFY = "needs the verify role: join group enrolink."
JOIN_MANAGE = "needs the manage role: join group enrolink-admin."
ROLES = {
    "none": {
        "access": "You have no role on enrolinkd. Join group enrolink-observe for the observe "
                  "role, enrolink for the verify role, enrolink-admin for the manage role.",
        "problem": "Seeing the modules' state " + JOIN_OBSERVE,
        "verify": (False, "Verifying " + JOIN_VERIFY),
        "enrol": (False, "Enrolling " + JOIN_MANAGE),
        "users": "Seeing the users " + JOIN_MANAGE,
        "delete-all": (False, "Deleting users " + JOIN_MANAGE),
    },
    "observe": {
        "access": "Your roles: observe. Join group enrolink for the verify role, "
                  "enrolink-admin for the manage role.",
        "problem": "",
        "verify": (False, "Verifying " + JOIN_VERIFY),
        "enrol": (False, "Enrolling " + JOIN_MANAGE),
        "users": "Seeing the users " + JOIN_MANAGE,
        "delete-all": (False, "Deleting users " + JOIN_MANAGE),
    },
    "verify": {
        "access": "Your roles: observe, verify. Join group enrolink-admin for the manage role.",
        "problem": "",
        "verify": (True, ""),
        "enrol": (False, "Enrolling " + JOIN_MANAGE),
        "users": "Seeing the users " + JOIN_MANAGE,
        "delete-all": (False, "Deleting users " + JOIN_MANAGE),
    },
    "manage": {
        "access": "Your roles: observe, verify, manage.",
        "problem": "",
        "verify": (True, ""),
        "enrol": (True, ""),
        "users": "No user is enrolled on door1.",
        "delete-all": (False, ""),  # until the module's name is typed
    },
}


class Stack:
    """The bus, the simulators, the service and a console per role."""

    def __init__(self) -> None:
        from private_bus import PrivateBus, Service
        from simulator import Simulator

        self.folder = tempfile.mkdtemp(prefix="web-")
        os.chmod(self.folder, 0o755)
        self.bus = PrivateBus(os.path.join(setting("SHARE"), "org.enrolink1.conf"))
        self.door1_path = os.path.join(self.folder, "door1")
        self.door1 = Simulator(setting("SIM"), "--link", self.door1_path)
        self.lobby = Simulator(setting("SIM"), "--version-text", "lobby-sim 2.1")
        self.service = Service(setting("ENROLINKD"), self.bus,
                               {"door1": self.door1_path, "lobby": self.lobby.device})
        groups = self.bus.groups
        self.gids: dict[str, list[int]] = {
            "none": [], "observe": [groups.observe_gid], "verify": [groups.verify_gid],
            "manage": [groups.manage_gid]}

    def console(self, role: str) -> Console:
        """A console of its own for a person of ``role``, for one test: a
        local session's bridge left without a page for some seconds was seen
        to answer the next page's calls no more."""
        return Console(self.bus.address, setting("WEB_DATA"), self.gids[role])

    def busctl(self, module: str, method: str, *args: str) -> str:
        """A call as root (the manage role), its reply as busctl prints it."""
        done = subprocess.run(["busctl", f"--address={self.bus.address}", "--timeout=40", "call",
                               "org.enrolink1", MODULES + module, INTERFACE, method, *args],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def enrol(self, module: str, name: str, attr: int = 1) -> int:
        reply = self.busctl(module, "Enroll", "syyy", name, str(attr), "0", "0")
        return int(reply.split()[1])  # "q 3"

    def stop(self) -> None:
        self.service.close()
        self.door1.stop()
        self.lobby.stop()
        self.bus.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


class Page:
    """The browser on the page, read as a person reads it; ``open`` starts a
    console for a person of a role (stopped by ``close``)."""

    def __init__(self, driver: Any, stack: Stack | None = None) -> None:
        self.driver = driver
        self.stack = stack
        self.consoles: list[Console] = []

    def open(self, role: str) -> None:
        assert self.stack is not None
        where = self.stack.console(role)
        self.consoles.append(where)
        self.load(where)

    def close(self) -> None:
        self.driver.get("about:blank")
        for each in self.consoles:
            each.stop()

    def load(self, where: Console) -> None:
        self.driver.get(where.url)
        try:
            self.wait_text("access", lambda text: not text.startswith("Asking"))
        except AssertionError as error:
            raise AssertionError(f"{error}\nbrowser: {self.driver.get_log('browser')}\n"
                                 f"cockpit-ws: {where.said()}") from None

    def find(self, element_id: str) -> Any:
        return self.driver.find_element("id", element_id)

    def text(self, element_id: str) -> str:
        element = self.find(element_id)
        return str(element.text) if element.is_displayed() else ""

    def enabled(self, element_id: str) -> bool:
        return bool(self.find(element_id).is_enabled())

    def wait_text(self, element_id: str, expected: Any, timeout: float = 20) -> str:
        """The element's visible text once it is ``expected`` (or ``expected``
        says yes to it)."""
        matches = expected if callable(expected) else (lambda text: text == expected)
        return str(wait_until(lambda: matches(self.text(element_id)) and self.text(element_id),
                              lambda: f"#{element_id} shows {self.text(element_id)!r}, "
                                      f"not {expected!r}", timeout))

    def rows(self, table_id: str, columns: tuple[int, ...]) -> list[tuple[str, ...]]:
        """The visible rows of a table, the cells of ``columns`` of each."""
        table = self.find(table_id)
        if not table.is_displayed():
            return []
        result = []
        for row in table.find_elements("css selector", "tbody tr"):
            cells = row.find_elements("css selector", "th, td")
            result.append(tuple(str(cells[column].text) for column in columns))
        return result

    def wait_rows(self, table_id: str, columns: tuple[int, ...], expected: list[tuple[str, ...]]) -> None:
        wait_until(lambda: self.rows(table_id, columns) == expected,
                   lambda: f"#{table_id} has {self.rows(table_id, columns)}, not {expected}")

    def type_into(self, element_id: str, text: str) -> None:
        field = self.find(element_id)
        field.clear()
        field.send_keys(text)

    def click(self, element_id: str) -> None:
        self.find(element_id).click()

    def shot(self, name: str) -> None:
        """A PNG of the page as it is, when screenshots are asked for."""
        folder = os.environ.get("ENROLINK_WEB_SCREENSHOTS")
        if not folder:
            return
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        metrics = {"width": 1280, "height": max(600, int(height)), "deviceScaleFactor": 1,
                   "mobile": False}
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
        self.driver.save_screenshot(os.path.join(folder, name + ".png"))
        self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


@pytest.fixture(scope="module")
def stack() -> Iterator[Stack]:
    made = Stack()
    try:
        yield made
    finally:
        made.stop()


@pytest.fixture(scope="module")
def driver() -> Iterator[Any]:
    with console.browser() as made:
        yield made


@pytest.fixture
def page(stack: Stack, driver: Any) -> Iterator[Page]:
    """Each test from no user and no rule on the simulators."""
    for name, sim in (("door1", stack.door1), ("lobby", stack.lobby)):
        assert sim.control("clear") == "ok"
        stack.busctl(name, "DeleteAllUsers")
    made = Page(driver, stack)
    try:
        yield made
    finally:
        made.close()


def module_rows(stack: Stack, states: tuple[str, str], versions: tuple[str, str]) -> list[tuple[str, ...]]:
    return [("door1", stack.door1_path, states[0], versions[0], "Shown"),
            ("lobby", stack.lobby.device, states[1], versions[1], "Show")]


ROW_COLUMNS = (0, 1, 2, 3, 7)  # module, device, state, version, its button


@pytest.mark.parametrize("role", list(ROLES))
def test_each_role_sees_its_own_view(stack: Stack, page: Page, role: str) -> None:
    view = ROLES[role]
    page.open(role)
    assert page.text("access") == view["access"]
    if role == "none":
        page.wait_rows("modules", ROW_COLUMNS, [("door1", "—", "—", "—", "Shown"),
                                                ("lobby", "—", "—", "—", "Show")])
    else:
        answering = ("Online, answering", "Online, answering")
        page.wait_rows("modules", ROW_COLUMNS,
                       module_rows(stack, answering, ("enrolink-sim 1.0", "lobby-sim 2.1")))
    assert page.text("problem") == view["problem"]
    assert page.text("module-title") == "Module door1"
    for control, (enabled, hint) in (("verify", view["verify"]), ("enrol", view["enrol"]),
                                     ("delete-all", view["delete-all"])):
        assert (control, page.enabled(control)) == (control, enabled)
        assert page.text(control + "-hint") == hint
    page.wait_text("users-note", view["users"])
    # Everything the page loaded came from the console itself.
    loaded = page.driver.execute_script(
        "return performance.getEntriesByType('resource').map(entry => entry.name)")
    origin = page.driver.execute_script("return location.origin")
    assert loaded and all(url.startswith(origin + "/") for url in loaded), loaded
    if role == "observe":
        page.shot("view-observe")


def test_the_consoles_menu_leads_to_the_page(stack: Stack, page: Page) -> None:
    """The page as a person reaches it: the shell's menu entry (manifest.json)
    and the page in the shell's frame."""
    where = stack.console("manage")
    page.consoles.append(where)
    page.driver.get(where.url.replace(console.PAGE, "/enrolink"))
    menu = page.driver.find_element("tag name", "nav")
    wait_until(lambda: "Enrolment modules" in menu.text, lambda: f"the menu has {menu.text!r}")
    frame = wait_until(lambda: page.driver.find_element(
        "css selector", "iframe[name='cockpit1:localhost/enrolink']"), lambda: "no page's frame")
    page.driver.switch_to.frame(frame)
    try:
        page.wait_text("access", ROLES["manage"]["access"])
        page.wait_rows("modules", (0, 2), [("door1", "Online, answering"), ("lobby", "Online, answering")])
    finally:
        page.driver.switch_to.default_content()
    page.shot("console")


def test_enrol_then_delete_a_user_with_a_confirmation(stack: Stack, page: Page) -> None:
    page.open("manage")
    page.wait_text("users-note", "No user is enrolled on door1.")
    # At most 32 bytes of UTF-8, which 29 characters here exceed: the service's words.
    long_name = "Zoë Ångström, Zoë Ångström, Z"
    page.type_into("enrol-name", long_name)
    page.click("enrol")
    page.wait_text("outcome", "Enrolment failed: usage: the name holds at most 32 bytes, "
                              f"not {len(long_name.encode())}")
    page.type_into("enrol-name", "Zoë Ångström")
    page.type_into("enrol-attr", "2")
    page.click("enrol")
    outcome = page.wait_text("outcome", lambda text: text.startswith("Enrolled"))
    enrolled = re.fullmatch(r"Enrolled Zoë Ångström as user (\d+)", outcome)
    assert enrolled, outcome
    user = enrolled.group(1)
    page.wait_rows("users", (0, 1, 2), [(user, "Zoë Ångström", "2")])
    # Nothing of the user in the browser's storage, cookies or the address.
    kept = page.driver.execute_script(
        "return [JSON.stringify({...localStorage}), JSON.stringify({...sessionStorage}),"
        " document.cookie, location.href]")
    assert kept == ["{}", "{}", "", page.consoles[0].url]
    assert f"enrolled user {user} on door1" in "\n".join(stack.service.audit())
    # The module's own record: the name as its UTF-8 bytes.
    assert stack.busctl("door1", "UserIds") == f"aq 1 {user}"

    page.find("users").find_element("css selector", "tbody button").click()
    page.wait_text("confirm-delete-text", f"Delete user {user} (Zoë Ångström) from door1?")
    page.shot("confirm-delete")
    page.click("confirm-delete-keep")  # the first answer keeps it
    assert page.rows("users", (0, 1)) == [(user, "Zoë Ångström")]
    page.find("users").find_element("css selector", "tbody button").click()
    page.click("confirm-delete-yes")
    page.wait_text("outcome", f"Deleted user {user}")
    page.wait_text("users-note", "No user is enrolled on door1.")
    assert stack.busctl("door1", "UserIds") == "aq 0"


def test_another_clients_changes_then_delete_all_typed(stack: Stack, page: Page) -> None:
    page.open("manage")
    page.wait_text("users-note", "No user is enrolled on door1.")
    # Another client enrols: the list follows (UsersChanged), no reload.
    first, second = stack.enrol("door1", "amy", 1), stack.enrol("door1", "bo", 3)
    page.wait_rows("users", (0, 1, 2), [(str(first), "amy", "1"), (str(second), "bo", "3")])
    page.shot("users")
    assert page.text("delete-all-label") == \
        "To delete every user of door1, type the module's name (door1)"
    for typed, enabled in (("", False), ("door", False), ("lobby", False), ("door1", True)):
        page.type_into("delete-all-typed", typed)
        assert (typed, page.enabled("delete-all")) == (typed, enabled)
    page.click("delete-all")
    page.wait_text("outcome", "Deleted every user of door1")
    page.wait_text("users-note", "No user is enrolled on door1.")
    assert stack.busctl("door1", "UserIds") == "aq 0"


def test_verify_once_shows_who(stack: Stack, page: Page) -> None:
    stack.enrol("door1", "amy", 1)
    bo = stack.enrol("door1", "Bø", 4)  # the simulator recognises the last enrolled
    page.open("verify")
    page.click("verify")
    page.wait_text("outcome", f"Verified user {bo}: Bø (attribute 4)")
    # A failure of the module, in the service's words with its kind.
    assert stack.door1.control("verify error 5") == "ok"
    page.click("verify")
    page.wait_text("outcome", "Verification failed: module-error: the module answered error code = 0x5")


def test_a_module_going_offline_and_coming_back(stack: Stack, page: Page) -> None:
    page.open("verify")
    page.wait_rows("modules", (0, 2), [("door1", "Online, answering"), ("lobby", "Online, answering")])
    assert page.enabled("verify")
    assert stack.door1.control("hangup 2500") == "ok"
    offline = f"Offline: '{stack.door1_path}' hung up (the device went away)"
    page.wait_rows("modules", (0, 2), [("door1", offline), ("lobby", "Online, answering")])
    assert page.text("module-state") == offline
    assert (page.enabled("verify"), page.text("verify-hint")) == \
        (False, "door1 is offline: this waits until it is back.")
    page.shot("offline")
    page.wait_text("counters-list", lambda text: "Times offline\n1" in text)
    page.wait_rows("modules", (0, 2), [("door1", "Online, answering"), ("lobby", "Online, answering")])
    assert (page.enabled("verify"), page.text("verify-hint")) == (True, "")


# A person, a control their role does not allow (with the fields it needs),
# what the page says on the refusal: the method, and the role and group it needs.
REFUSALS = [
    ("observe", ["verify"], "Verification failed", "Verify", "verify", "enrolink"),
    ("verify", ["enrol-name", "enrol"], "Enrolment failed", "Enroll", "manage", "enrolink-admin"),
]


@pytest.mark.parametrize("role, controls, failed, method, needed, group", REFUSALS)
def test_an_action_the_role_does_not_allow_is_refused_in_words(
        stack: Stack, page: Page, role: str, controls: list[str], failed: str, method: str,
        needed: str, group: str) -> None:
    # A page whose controls are out of date (enabled by hand here): the bus
    # and the service still refuse, and the page says so in words.
    page.open(role)
    assert not page.enabled(controls[-1])
    # Enabled, filled in and pressed in one task of the page's: a render of
    # the page in between (its refresh) would disable the control again.
    page.driver.execute_script(
        "for (const id of arguments[0]) document.getElementById(id).disabled = false;"
        "if (arguments[0].includes('enrol-name')) document.getElementById('enrol-name').value = 'eve';"
        "document.getElementById(arguments[0][arguments[0].length - 1]).click();", controls)
    outcome = page.wait_text("outcome", lambda text: text.startswith(failed))
    # The bus's policy refuses first: its words, and the group from the page.
    assert re.fullmatch(rf'{failed}: refused: Rejected send message, .* '
                        rf'interface="org\.enrolink1\.Module" member="{method}" .*\) '
                        rf'\(the {needed} role: join group {group}\)', outcome), outcome
    assert stack.busctl("door1", "UserIds") == "aq 0"


def test_an_enrolment_shows_its_wait_and_is_cancelled(stack: Stack, page: Page) -> None:
    assert stack.door1.control("enroll delay 4000") == "ok"
    page.open("manage")
    page.type_into("enrol-name", "slow")
    page.click("enrol")
    page.wait_text("waiting-text", lambda text: re.fullmatch(
        r"Enrolling slow on door1: \d s of at most 36 s", text) is not None)
    assert (page.enabled("cancel"), page.enabled("enrol"), page.enabled("verify")) == (True, False, False)
    page.shot("enrolling")
    page.click("cancel")
    # The request had gone out: the service says the module may still enrol.
    page.wait_text("outcome", "Enrolment failed: cancelled: the call was cancelled after its "
                              "request was sent; the request was sent: the module may have "
                              "carried it out")
    assert page.text("waiting") == ""
    assert page.enabled("enrol")


def test_no_module_configured_then_one() -> None:
    """No service on the bus (it serves nothing without a module), then one
    serving a module: the page finds it without a reload."""
    from private_bus import PrivateBus, Service
    from simulator import Simulator

    bus = PrivateBus(os.path.join(setting("SHARE"), "org.enrolink1.conf"))
    alone = Console(bus.address, setting("WEB_DATA"), [bus.groups.manage_gid])
    sim = Simulator(setting("SIM"))
    try:
        with console.browser() as driver:
            page = Page(driver)
            driver.get(alone.url)
            page.wait_text("no-modules",
                           "enrolinkd is not running (org.enrolink1 is not on the system bus). No "
                           "module is configured: name each module in /etc/enrolink/enrolinkd.conf, "
                           "then start enrolinkd (systemctl enable --now enrolinkd) or reload it "
                           "(systemctl reload enrolinkd).")
            assert (page.text("modules"), page.text("module")) == ("", "")
            assert page.text("access") == "enrolinkd is not running."
            page.shot("no-module")
            with Service(setting("ENROLINKD"), bus, {"gate": sim.device}):
                page.wait_rows("modules", (0, 2), [("gate", "Online, answering")])
                assert page.text("no-modules") == ""
    finally:
        sim.stop()
        alone.stop()
        bus.stop()


def unavailable() -> str:
    """Why these tests cannot run here, or ""."""
    if os.geteuid() != 0:
        return "not root (setpriv and the roles' group file need it)"
    absent = console.missing()
    if absent:
        return "missing " + ", ".join(absent)
    from private_bus import OWN_GROUP_FILES
    if not OWN_GROUP_FILES:
        return "no mount namespace for the roles' group file"
    return ""


def main() -> int:
    if len(sys.argv) < 1 + len(ARGUMENTS):
        print(__doc__, file=sys.stderr)
        return 2
    for name, value in zip(ARGUMENTS, sys.argv[1:]):
        os.environ["ENROLINK_WEB_" + name] = os.path.abspath(value)
    why = unavailable()
    if why:
        required = os.environ.get("ENROLINK_REQUIRE_WEB_TESTS") == "1"
        print(f"test_web.py: {why}" + (" (required: ENROLINK_REQUIRE_WEB_TESTS=1)" if required
                                       else ": skipped"), file=sys.stderr)
        return 1 if required else SKIP
    folder = os.environ.get("ENROLINK_WEB_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
    return int(pytest.main([__file__, "-q", "-p", "no:cacheprovider",
                            *sys.argv[1 + len(ARGUMENTS):]]))


if __name__ == "__main__":
    sys.exit(main())
