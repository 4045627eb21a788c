"""enrolinkd's Debian packages installed by dpkg, under systemd as PID 1 on
a system bus of its own (machine.py): the maintainer scripts, the unit, its
user from sysusers.d, the bus policy and the activation file, the journal;
an upgrade, a removal and a purge.

  test_enrolinkd.py DEBS_DIR [TEST...]

DEBS_DIR holds the packages cpack made (scripts/package-check.sh runs this
on its own). The upgrade installs the same packages again, packed with the
next Debian revision (repack).

One machine for the file, booted once, the packages installed in it as on
a new board (no module configured); each test leaves them installed,
enrolinkd stopped, its unit not failed and its configuration and drop-ins
removed. A virtual
module (enrolink-sim, a transient unit) serves on a pty of the machine's own
devpts behind /dev/enrolink, the pty given to the service's group as the
udev example gives a real port (GROUP="enrolinkd", MODE="0660").

The unit's device policy needs no drop-in for the pty: DevicePolicy=closed
admits systemd's standard pseudo devices, ptys (char-pts) among them, beside
the unit's DeviceAllow= list. That the policy is in force inside the machine
is shown by `DevicePolicy=strict` in a drop-in, under which the pty is
refused.

Exit status 77 (CTest's skip) when no machine can be made here: not root,
or no namespaces, cgroup2 or overlay; ENROLINK_REQUIRE_SYSTEM_TESTS=1 makes
that a failure.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import machine  # noqa: E402  pylint: disable=wrong-import-position

DEBS_DIR = ""
UPGRADE_DIR = machine.PACKAGES_DIR + "/upgrade"

MODULE = "/org/enrolink1/modules/door1"
CONFIG = "/etc/enrolink/enrolinkd.conf"
DROP_IN = "/etc/systemd/system/enrolinkd.service.d/test.conf"
GOOD_CONFIG = "[door1]\ndevice = /dev/enrolink\n"
SERVING = [
    "enrolinkd: serving door1 ('/dev/enrolink') at /org/enrolink1/modules/door1",
    "enrolinkd: door1 is online ('/dev/enrolink')",
]
JOURNAL_WAIT = 5.0
# The service's own advice on a port it may not open (not the tools': join
# dialout), after the system's words.
OWN_GROUP_ADVICE = (
    "the port must belong to enrolinkd's group, enrolinkd: a udev rule with "
    'GROUP="enrolinkd", MODE="0660" gives it, as in '
    "/usr/share/doc/enrolinkd/examples/99-enrolink.rules; "
    "see /usr/share/doc/enrolinkd/README.Debian)"
)
NOT_PERMITTED = (
    "cannot open /dev/enrolink: Operation not permitted (the unit may not have allowed the "
    "device: 'systemctl reload enrolinkd' allows each configured device there is; and "
    + OWN_GROUP_ADVICE
)
DENIED = "cannot open /dev/enrolink: Permission denied (" + OWN_GROUP_ADVICE
NOT_ENABLED = "enrolinkd: no module configured, the unit is left disabled (README.Debian)\n"


def next_revision(version: str) -> str:
    """1.1.0-1 -> 1.1.0-2."""
    upstream, revision = version.rsplit("-", 1)
    return f"{upstream}-{int(revision) + 1}"


def repack(debs: list[str], folder: str) -> tuple[str, str]:
    """The packages again in ``folder``, the same files with the next
    Debian revision (and their dependencies on each other at it): an
    upgrade. Returns the old version and the new."""
    os.makedirs(folder)
    version = subprocess.run(["dpkg-deb", "-f", debs[0], "Version"], check=True,
                             capture_output=True, text=True).stdout.strip()
    new = next_revision(version)
    with tempfile.TemporaryDirectory() as tree:
        for deb in debs:
            unpacked = os.path.join(tree, os.path.basename(deb))
            subprocess.run(["dpkg-deb", "-R", deb, unpacked], check=True)
            control = os.path.join(unpacked, "DEBIAN", "control")
            with open(control, encoding="utf-8") as file:
                text = file.read()
            text = text.replace(f"Version: {version}\n", f"Version: {new}\n")
            text = text.replace(f"(= {version})", f"(= {new})")
            with open(control, "w", encoding="utf-8") as file:
                file.write(text)
            subprocess.run(["dpkg-deb", "--root-owner-group", "-b", unpacked, folder], check=True,
                           stdout=subprocess.DEVNULL)
    return version, new


class EnrolinkdUnderSystemd(unittest.TestCase):
    machine: machine.Machine
    old_version: str
    new_version: str
    first_installation: subprocess.CompletedProcess[str]

    @classmethod
    def setUpClass(cls) -> None:
        folder = tempfile.TemporaryDirectory(prefix="enrolink-machine-")
        cls.addClassCleanup(folder.cleanup)
        staged = machine.stage(DEBS_DIR, os.path.join(folder.name, "stage"))
        cls.old_version, cls.new_version = repack(
            machine.package_files(DEBS_DIR), os.path.join(staged, UPGRADE_DIR.lstrip("/")))
        try:
            cls.machine = machine.Machine.boot(staged, folder.name)
        except machine.Unavailable as why:
            raise unittest.SkipTest(str(why)) from why
        cls.addClassCleanup(cls.machine.shutdown)
        print(f"booted in {cls.machine.boot_seconds:.2f} s", file=sys.stderr)
        # A board has no policy-rc.d; a container image's (exit 101: start
        # nothing) would keep deb-systemd-invoke from restarting or stopping
        # the unit. Gone from the machine's overlay only.
        cls.machine.run("rm", "-f", "/usr/sbin/policy-rc.d")
        cls.first_installation = cls.dpkg_install(machine.PACKAGES_DIR)
        cls.machine.run(
            "systemd-run",
            "--quiet",
            "--unit=enrolink-sim",
            "--service-type=exec",
            "/usr/bin/enrolink-sim",
            "--link",
            "/dev/enrolink",
        )
        pty = cls.wait_for_link("/dev/enrolink")
        cls.machine.run("chown", "root:enrolinkd", pty)
        cls.machine.run("chmod", "0660", pty)

    @classmethod
    def wait_for_link(cls, link: str) -> str:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            result = cls.machine.run("readlink", "-e", link, check=False)
            if result.returncode == 0:
                return result.stdout.strip()
            time.sleep(0.02)
        raise AssertionError(
            f"enrolink-sim made no {link}:\n"
            + cls.machine.run("journalctl", "-u", "enrolink-sim", "--no-pager", check=False).stdout
        )

    @classmethod
    def dpkg_install(cls, folder: str) -> subprocess.CompletedProcess[str]:
        return cls.machine.run("sh", "-c", f"dpkg -i {folder}/*.deb")

    def setUp(self) -> None:
        self.addCleanup(self.machine.run, "systemctl", "reset-failed", "enrolinkd", check=False)
        self.addCleanup(self.machine.run, "systemctl", "stop", "enrolinkd")
        self.addCleanup(self.machine.remove, CONFIG)

    # --- helpers -------------------------------------------------------------

    def run_inside(self, *command: str, check: bool = True) -> tuple[int, str, str]:
        result = self.machine.run(*command, check=check)
        return result.returncode, result.stdout, result.stderr

    def drop_in(self, text: str) -> None:
        self.machine.write(DROP_IN, text)
        self.machine.run("systemctl", "daemon-reload")

        def remove() -> None:
            self.machine.remove(DROP_IN)
            self.machine.run("systemctl", "daemon-reload")

        self.addCleanup(remove)

    def show(self, *properties: str) -> dict[str, str]:
        out = self.machine.run(
            "systemctl", "show", "enrolinkd", *(f"--property={name}" for name in properties)
        ).stdout
        return dict(line.split("=", 1) for line in out.splitlines())

    def service_lines(self, count: int) -> list[str]:
        """The lines enrolinkd's processes of the unit's last start wrote to
        the journal, once there are ``count`` of them (journald takes them in
        its own time), or what there are after JOURNAL_WAIT."""
        invocation = self.show("InvocationID")["InvocationID"]
        deadline = time.monotonic() + JOURNAL_WAIT
        while True:
            lines = self.machine.run(
                "journalctl",
                "--unit=enrolinkd",
                "--output=cat",
                "--no-pager",
                f"_SYSTEMD_INVOCATION_ID={invocation}",
            ).stdout.splitlines()
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def version_text(self) -> tuple[int, str, str]:
        return self.run_inside(
            "busctl", "call", "org.enrolink1", MODULE, "org.enrolink1.Module", "VersionText",
            check=False,
        )

    # --- the tests -------------------------------------------------------------

    def test_package_setup_makes_the_user_and_the_groups(self) -> None:
        self.assertEqual(
            self.run_inside("getent", "passwd", "enrolinkd")[1].split(":", 4)[4],
            "enrolment modules' service:/:/usr/sbin/nologin\n",
        )
        _, groups, _ = self.run_inside(
            "getent", "group", "enrolinkd", "enrolink-observe", "enrolink", "enrolink-admin"
        )
        self.assertEqual(
            [line.split(":")[0] for line in groups.splitlines()],
            ["enrolinkd", "enrolink-observe", "enrolink", "enrolink-admin"],
        )

    def test_start_serves_the_module_on_the_system_bus(self) -> None:
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.assertEqual(self.run_inside("systemctl", "start", "enrolinkd"), (0, "", ""))
        self.assertEqual(self.run_inside("systemctl", "is-active", "enrolinkd"), (0, "active\n", ""))
        self.assertEqual(self.version_text(), (0, 's "enrolink-sim 1.0"\n', ""))
        self.assertEqual(self.service_lines(len(SERVING)), SERVING)
        # Its own user, as the unit says.
        main_pid = self.show("MainPID")["MainPID"]
        self.assertEqual(
            self.run_inside("stat", "--format=%U:%G", f"/proc/{main_pid}"),
            (0, "enrolinkd:enrolinkd\n", ""),
        )

    def test_a_call_on_the_bus_starts_the_unit(self) -> None:
        # The activation file: dbus-daemon asks systemd for enrolinkd.service.
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.assertEqual(
            self.run_inside("systemctl", "is-active", "enrolinkd", check=False),
            (3, "inactive\n", ""),
        )
        self.assertEqual(self.version_text(), (0, 's "enrolink-sim 1.0"\n', ""))
        self.assertEqual(self.run_inside("systemctl", "is-active", "enrolinkd"), (0, "active\n", ""))

    def test_stop_ends_the_service_and_frees_the_port(self) -> None:
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.run_inside("systemctl", "start", "enrolinkd")
        self.assertEqual(self.version_text(), (0, 's "enrolink-sim 1.0"\n', ""))
        status = ("enrolink", "--device", "/dev/enrolink", "status")
        self.assertEqual(
            self.run_inside(*status, check=False),
            (1, "", "enrolink: '/dev/enrolink' is busy (another program is using it)\n"),
        )
        self.assertEqual(self.run_inside("systemctl", "stop", "enrolinkd"), (0, "", ""))
        self.assertEqual(
            self.run_inside("systemctl", "is-active", "enrolinkd", check=False),
            (3, "inactive\n", ""),
        )
        self.assertEqual(
            self.show("ActiveState", "Result", "ExecMainStatus"),
            {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"},
        )
        self.assertEqual(self.run_inside(*status), (0, "module ready (state 0)\n", ""))

    def test_a_bad_configuration_fails_the_start_and_is_not_restarted(self) -> None:
        self.machine.write(CONFIG, GOOD_CONFIG + "colour = blue\n")
        self.assertEqual(
            self.run_inside("systemctl", "start", "enrolinkd", check=False),
            (
                1,
                "",
                "Job for enrolinkd.service failed because the control process exited with error"
                " code.\nSee \"systemctl status enrolinkd.service\" and"
                " \"journalctl -xeu enrolinkd.service\" for details.\n",
            ),
        )
        expected = {
            "ActiveState": "failed",
            "SubState": "failed",
            "Result": "exit-code",
            "ExecMainStatus": "2",
            "NRestarts": "0",
        }
        self.assertEqual(self.show(*expected), expected)
        # Restart=on-failure would start it again after RestartSec (100 ms).
        time.sleep(0.5)
        self.assertEqual(self.show(*expected), expected)
        self.assertEqual(
            self.service_lines(1),
            [f"enrolinkd: {CONFIG}:3: unknown key 'colour' in a module's section"],
        )

    def wait_for(self, what: str, check: object, timeout: float = 10.0) -> None:
        deadline = time.monotonic() + timeout
        while not check():  # type: ignore[operator]
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_ready_its_status_line_and_a_reload(self) -> None:
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.run_inside("systemctl", "start", "enrolinkd")  # Type=notify: READY=1 came
        self.assertEqual(self.version_text(), (0, 's "enrolink-sim 1.0"\n', ""))
        self.assertEqual(self.show("StatusText"),
                         {"StatusText": "1 of 1 module online, 1 answering"})
        main_pid = self.show("MainPID")["MainPID"]
        self.machine.write(CONFIG, GOOD_CONFIG + "\n[lobby]\ndevice = /dev/enrolink-lobby\n")
        self.assertEqual(self.run_inside("systemctl", "reload", "enrolinkd"), (0, "", ""))
        self.wait_for("the status after the reload", lambda: self.show("StatusText") == {
            "StatusText": "1 of 2 modules online, 1 answering"})
        self.assertEqual(self.show("MainPID", "ActiveState"),
                         {"MainPID": main_pid, "ActiveState": "active"})
        lines = self.service_lines(len(SERVING) + 3)
        self.assertEqual(lines[len(SERVING):len(SERVING) + 2], [
            "enrolinkd: serving lobby ('/dev/enrolink-lobby') at /org/enrolink1/modules/lobby",
            "enrolinkd: the configuration was reloaded"])
        self.assertEqual(self.version_text(), (0, 's "enrolink-sim 1.0"\n', ""))

    def test_journal_entries_have_priorities_ids_and_fields(self) -> None:
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.run_inside("systemctl", "start", "enrolinkd")
        self.assertEqual(self.service_lines(len(SERVING)), SERVING)
        invocation = self.show("InvocationID")["InvocationID"]
        entries = [json.loads(line) for line in self.machine.run(
            "journalctl", "--unit=enrolinkd", "--output=json", "--no-pager",
            f"_SYSTEMD_INVOCATION_ID={invocation}").stdout.splitlines()]
        wanted = ("MESSAGE", "PRIORITY", "MESSAGE_ID", "MODULE", "DEVICE")
        self.assertEqual([{key: entry.get(key) for key in wanted} for entry in entries], [
            {"MESSAGE": SERVING[0], "PRIORITY": "6", "MESSAGE_ID": "39b16ca29b8e49df9cdcf5e0532749fd",
             "MODULE": "door1", "DEVICE": "/dev/enrolink"},
            {"MESSAGE": SERVING[1], "PRIORITY": "5", "MESSAGE_ID": "42f06ed72753416f84116fd9354be55f",
             "MODULE": "door1", "DEVICE": "/dev/enrolink"}])
        # The catalog explains each.
        self.run_inside("journalctl", "--update-catalog")
        _, listed, _ = self.run_inside("journalctl", "--list-catalog", "--no-pager")
        for entry in entries:
            self.assertIn(entry["MESSAGE_ID"], listed)

    def test_the_watchdog_restarts_a_stopped_loop(self) -> None:
        self.drop_in("[Service]\nWatchdogSec=1s\n")
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.run_inside("systemctl", "start", "enrolinkd")
        time.sleep(1.5)  # the loop tells the watchdog in time
        self.assertEqual(self.show("ActiveState", "NRestarts"),
                         {"ActiveState": "active", "NRestarts": "0"})
        stopped = self.show("MainPID")["MainPID"]
        self.run_inside("kill", "-STOP", stopped)
        self.wait_for("a restart by the watchdog",
                      lambda: self.show("NRestarts")["NRestarts"] == "1")
        self.wait_for("the new process serving", lambda: self.version_text()[0] == 0)
        self.assertNotEqual(self.show("MainPID")["MainPID"], stopped)

    def test_a_configured_board_uart_is_allowed_node_by_node(self) -> None:
        # A UART of the board (ttyAMA: no class rule of the unit names it),
        # as a node with no driver behind it here: once the unit allows the
        # node, opening it fails for want of the device, not by the policy.
        self.run_inside("mknod", "-m", "0660", "/dev/ttyAMA0", "c", "204", "64")
        self.run_inside("chgrp", "enrolinkd", "/dev/ttyAMA0")
        self.addCleanup(self.machine.run, "rm", "-f", "/dev/ttyAMA0")
        self.machine.write(CONFIG, "[board]\ndevice = /dev/ttyAMA0\n")
        self.run_inside("systemctl", "start", "enrolinkd")
        self.assertEqual(self.service_lines(2), [
            "enrolinkd: serving board ('/dev/ttyAMA0') at /org/enrolink1/modules/board",
            "enrolinkd: board is offline: cannot open /dev/ttyAMA0: No such device or address"])
        # And a virtual console, which a class rule such as char-ttyS would grant, is not.
        self.run_inside("mknod", "-m", "0666", "/dev/tty1", "c", "4", "1")
        self.addCleanup(self.machine.run, "rm", "-f", "/dev/tty1")
        self.machine.write(CONFIG, "[board]\ndevice = /dev/ttyAMA0\n\n[console]\ndevice = /dev/tty1\n")
        self.run_inside("systemctl", "reload", "enrolinkd")  # allows the configured tty1 too
        self.run_inside("systemctl", "stop", "enrolinkd")
        _, allowed, _ = self.run_inside("systemctl", "show", "enrolinkd", "--property=DeviceAllow")
        self.assertNotIn("char-ttyS", allowed)

    def test_a_first_installation_naming_no_module_disables_the_unit_and_runs_ldconfig(self) -> None:
        self.assertIn(NOT_ENABLED, self.first_installation.stderr)
        self.assertEqual(self.run_inside("systemctl", "is-enabled", "enrolinkd", check=False),
                         (1, "disabled\n", ""))
        self.assertEqual(self.run_inside("dpkg-query", "-W", "-f=${Status}", "enrolinkd"),
                         (0, "install ok installed", ""))
        # The libraries' trigger ran ldconfig: the cache has them (ctypes finds
        # them by it, programs without a run path too).
        _, cache, _ = self.run_inside("ldconfig", "-p")
        self.assertEqual(sorted(line.split()[0] for line in cache.splitlines() if "libenrolink" in line),
                         ["libenrolink-session.so.1", "libenrolink.so.1", "libenrolinkxx.so.1"])

    def test_the_installed_units_exposure_is_at_most_1_0(self) -> None:
        _, report, _ = self.run_inside("systemd-analyze", "security", "--no-pager", "enrolinkd.service")
        level = re.search(r"^→ Overall exposure level for enrolinkd\.service: ([0-9.]+) ", report,
                          re.MULTILINE)
        assert level is not None, report
        print(f"exposure: {level.group(1)}", file=sys.stderr)
        self.assertLessEqual(float(level.group(1)), 1.0)

    def main_program(self) -> tuple[str, str, str]:
        """The main process, the program it runs, and that file's inode."""
        pid = self.show("MainPID")["MainPID"]
        _, exe, _ = self.run_inside("readlink", f"/proc/{pid}/exe")
        _, inode, _ = self.run_inside("stat", "-L", "--format=%i", f"/proc/{pid}/exe")
        return pid, exe.strip(), inode.strip()

    def test_upgrade_removal_purge_and_a_first_installation_with_a_module(self) -> None:
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.run_inside("systemctl", "enable", "--now", "enrolinkd")
        self.addCleanup(self.machine.run, "systemctl", "disable", "enrolinkd", check=False)
        old_pid, _, old_inode = self.main_program()
        with self.subTest("an upgrade: the new program serves"):
            self.dpkg_install(UPGRADE_DIR)
            self.assertEqual(self.run_inside("dpkg-query", "-W", "-f=${Version}", "enrolinkd"),
                             (0, self.new_version, ""))
            self.wait_for("a new process", lambda: self.show("MainPID")["MainPID"] not in ("0", old_pid))
            pid, exe, inode = self.main_program()
            _, installed, _ = self.run_inside("stat", "--format=%i", "/usr/sbin/enrolinkd")
            self.assertEqual((exe, inode), ("/usr/sbin/enrolinkd", installed.strip()))
            self.assertNotEqual(inode, old_inode)
            self.assertEqual(self.version_text(), (0, 's "enrolink-sim 1.0"\n', ""))
            self.assertEqual(self.run_inside("systemctl", "is-enabled", "enrolinkd"), (0, "enabled\n", ""))
        status = ("enrolink", "--device", "/dev/enrolink", "status")
        with self.subTest("a removal: stopped, the port free, the unit masked"):
            self.run_inside("dpkg", "-r", "enrolinkd")
            self.assertEqual(self.show("ActiveState", "LoadState"),
                             {"ActiveState": "inactive", "LoadState": "masked"})
            self.assertEqual(self.run_inside("pgrep", "-x", "enrolinkd", check=False), (1, "", ""))
            self.assertEqual(self.run_inside(*status), (0, "module ready (state 0)\n", ""))
            self.assertEqual(self.version_text()[0], 1)
        with self.subTest("a purge: nothing of it is left"):
            self.machine.remove(CONFIG)
            self.run_inside("dpkg", "-P", "enrolinkd")
            _, left, _ = self.run_inside(
                "find", "/etc", "/usr", "/var/lib", "(", "-name", "*enrolinkd*", "-o",
                "-name", "org.enrolink1*", "-o", "-path", "/etc/enrolink", ")", "-print")
            self.assertEqual(left, "")
            self.assertEqual(self.show("LoadState"), {"LoadState": "not-found"})
        with self.subTest("a first installation with a module configured: enabled and started"):
            self.machine.write(CONFIG, GOOD_CONFIG)
            again = self.dpkg_install(machine.PACKAGES_DIR)
            self.assertNotIn(NOT_ENABLED, again.stderr)
            self.assertEqual(self.run_inside("systemctl", "is-enabled", "enrolinkd"), (0, "enabled\n", ""))
            self.assertEqual(self.run_inside("systemctl", "is-active", "enrolinkd"), (0, "active\n", ""))
            self.assertEqual(self.version_text(), (0, 's "enrolink-sim 1.0"\n', ""))
            self.assertEqual(self.run_inside("dpkg-query", "-W", "-f=${Version}", "enrolinkd"),
                             (0, self.old_version, ""))

    def test_the_device_policy_is_in_force(self) -> None:
        # Not the unit's own setting: only to show that systemd's device
        # control works in this machine, so that the other tests' pty goes
        # through the unit's DevicePolicy=closed and not around it.
        # The nodes earlier tests' starts allowed go (they stay until then),
        # and this start allows none.
        self.run_inside("systemctl", "revert", "enrolinkd")
        self.drop_in("[Service]\nDevicePolicy=strict\nDeviceAllow=/dev/null rw\nExecStartPre=\n")
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.run_inside("systemctl", "start", "enrolinkd")
        self.assertEqual(self.version_text(), (1, "", f"Call failed: {NOT_PERMITTED}\n"))
        self.assertEqual(
            self.service_lines(2), [SERVING[0], f"enrolinkd: door1 is offline: {NOT_PERMITTED}"]
        )

    def test_a_port_not_given_to_its_group_is_told_what_to_do(self) -> None:
        pty = self.machine.run("readlink", "-e", "/dev/enrolink").stdout.strip()
        self.machine.run("chmod", "0600", pty)  # root's alone
        self.addCleanup(self.machine.run, "chmod", "0660", pty)
        self.machine.write(CONFIG, GOOD_CONFIG)
        self.run_inside("systemctl", "start", "enrolinkd")
        self.assertEqual(self.version_text(), (1, "", f"Call failed: {DENIED}\n"))
        self.assertEqual(
            self.service_lines(2), [SERVING[0], f"enrolinkd: door1 is offline: {DENIED}"]
        )


def main() -> None:
    arguments = sys.argv[1:]
    if len(arguments) < 1 or arguments[0].startswith("-"):
        sys.exit(f"usage: {sys.argv[0]} DEBS_DIR [TEST...]")
    global DEBS_DIR  # pylint: disable=global-statement
    DEBS_DIR = os.path.abspath(arguments[0])
    machine.run_tests(arguments[1:])


if __name__ == "__main__":
    main()
