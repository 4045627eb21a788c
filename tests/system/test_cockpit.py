"""The Cockpit page as the Debian packages install it, on the system test's
machine (machine.py: systemd as PID 1): enrolinkd serving a virtual module,
cockpit.socket, and two people with passwords, one in enrolink-admin and one
in enrolink-observe, each logging in through Cockpit's own login page (PAM)
in headless Chromium inside the machine (cockpit_login.py) and seeing their
own view of the page.

  test_cockpit.py DEBS_DIR [TEST...]

Exit status 77 (CTest's skip) when no machine can be made here, or the host
lacks Cockpit or Chromium; ENROLINK_REQUIRE_SYSTEM_TESTS=1 makes that a
failure.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import machine  # noqa: E402  pylint: disable=wrong-import-position

DEBS_DIR = ""
HERE = os.path.dirname(os.path.abspath(__file__))
LOGIN = os.path.join(HERE, "cockpit_login.py")
NEEDED = ("/usr/lib/cockpit/cockpit-ws", "/usr/bin/cockpit-bridge", "/usr/share/cockpit/shell",
          "/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/lib/python3/dist-packages/selenium")
# Each person: their group, and what the page shows them.
PEOPLE = {
    "alice": ("enrolink-admin", {
        "access": "Your roles: observe, verify, manage.",
        "module-title": "Module door1",
        "verify": True,
        "enrol": True,
        "users-note": "No user is enrolled on door1.",
    }),
    "olga": ("enrolink-observe", {
        "access": "Your roles: observe. Join group enrolink for the verify role, "
                  "enrolink-admin for the manage role.",
        "module-title": "Module door1",
        "verify": False,
        "enrol": False,
        "users-note": "Seeing the users needs the manage role: join group enrolink-admin.",
    }),
}


class CockpitOnTheMachine(unittest.TestCase):
    machine: machine.Machine

    @classmethod
    def setUpClass(cls) -> None:
        folder = tempfile.TemporaryDirectory(prefix="enrolink-machine-")
        cls.addClassCleanup(folder.cleanup)
        staged = machine.stage(DEBS_DIR, os.path.join(folder.name, "stage"))
        # The page's package beside the service's.
        pages = glob.glob(os.path.join(DEBS_DIR, "cockpit-enrolink_*.deb"))
        if len(pages) != 1:
            raise AssertionError(f"{DEBS_DIR} has {len(pages)} cockpit-enrolink packages")
        shutil.copy(pages[0], os.path.join(staged, machine.PACKAGES_DIR.lstrip("/")))
        try:
            cls.machine = machine.Machine.boot(staged, folder.name)
        except machine.Unavailable as why:
            raise unittest.SkipTest(str(why)) from why
        cls.addClassCleanup(cls.machine.shutdown)
        # As in test_enrolinkd.py: no container image's policy-rc.d.
        cls.machine.run("rm", "-f", "/usr/sbin/policy-rc.d")
        cls.machine.run("sh", "-c", f"dpkg -i {machine.PACKAGES_DIR}/*.deb")
        cls.machine.run("systemd-run", "--quiet", "--unit=enrolink-sim", "--service-type=exec",
                        "/usr/bin/enrolink-sim", "--link", "/dev/enrolink")
        pty = cls.wait_for("readlink", "-e", "/dev/enrolink")
        cls.machine.run("chown", "root:enrolinkd", pty)
        cls.machine.run("chmod", "0660", pty)
        cls.machine.write("/etc/enrolink/enrolinkd.conf", "[door1]\ndevice = /dev/enrolink\n")
        cls.machine.run("systemctl", "start", "enrolinkd")
        for person, (group, _) in PEOPLE.items():
            cls.machine.run("useradd", "--create-home", "--groups", group, person)
            cls.machine.run("chpasswd", input_text=f"{person}:{person}-password\n")
        # Logins are let in (pam_nologin) once systemd-user-sessions has run,
        # which the machine's boot target does not bring.
        cls.machine.run("systemctl", "start", "systemd-user-sessions.service", "cockpit.socket")

    @classmethod
    def wait_for(cls, *command: str) -> str:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            result = cls.machine.run(*command, check=False)
            if result.returncode == 0:
                return result.stdout.strip()
            time.sleep(0.02)
        raise AssertionError(f"{' '.join(command)} never succeeded")

    def test_each_person_logs_in_and_sees_their_own_view(self) -> None:
        with open(LOGIN, encoding="utf-8") as script:
            login = script.read()
        for person, (_, view) in PEOPLE.items():
            with self.subTest(person=person):
                done = self.machine.run("/usr/bin/python3", "-", person, f"{person}-password",
                                        input_text=login, timeout=90, check=False)
                if done.returncode != 0:
                    journal = self.machine.run("journalctl", "--no-pager", "-n", "60", check=False).stdout
                    self.fail(f"{done.stdout}\n{done.stderr}\n{journal}")
                self.assertEqual(json.loads(done.stdout), view)


def main() -> None:
    arguments = sys.argv[1:]
    if len(arguments) < 1 or arguments[0].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} DEBS_DIR [TEST...]")
    global DEBS_DIR  # pylint: disable=global-statement
    DEBS_DIR = os.path.abspath(arguments[0])
    machine.run_tests(arguments[1:], NEEDED)


if __name__ == "__main__":
    main()
