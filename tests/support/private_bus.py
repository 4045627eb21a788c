"""A private D-Bus bus and enrolinkd on it, for the service's tests and
benchmarks: each test its own bus daemon, its own service, its own
simulators, so that tests run in parallel.

The bus's configuration mirrors the system bus: the default policy of
Debian's system.conf (deny every method call unless a rule allows it) and
the service's own policy file as it ships (share/dbus-1/system.d), with the
service's user ("enrolinkd") replaced by the user running the test.

The roles' groups: the bus daemon and the service check a caller's process
groups against the groups the policy and the configuration name. Run as
root, a test gives the bus daemon and the service a group file of their own
(the host's, with the groups enrolink and enrolink-admin added),
bind-mounted over /etc/group in a mount namespace of their own (`unshare
--mount`), so the shipped policy is used with its group names as they are:
nothing on the host changes, and each test has its own. Clients run as uid
65534 with or without those groups (``as_user``). Run as another user,
there is no such file (nor as root where no mount namespace may be made):
the service's manage group is the test user's own group and the verify group
a memberless one of the host, both by number.

Standard library only.
"""

from __future__ import annotations

import grp
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
from collections.abc import Sequence
from types import TracebackType
from typing import IO, Any

from emulation import start_allowance
from simulator import appending_file, emulated

BUS_NAME = "org.enrolink1"
INTERFACE = "org.enrolink1.Module"
NOBODY = 65534
OBSERVE_GROUP = "enrolink-observe"
VERIFY_GROUP = "enrolink"
MANAGE_GROUP = "enrolink-admin"

# Debian's system.conf, its default policy, as it is.
SYSTEM_DEFAULT = """
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
"""

# What "loose" adds: a policy that lets anyone call anything of the service,
# to show that the service's own check still refuses.
LOOSE = """
  <policy context="mandatory">
    <allow send_destination="org.enrolink1"/>
  </policy>
"""


def own_group_files() -> bool:
    """Whether this process may give programs a group file of their own: root
    with the right to make a mount namespace (not in every container)."""
    if os.geteuid() != 0:
        return False
    done = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return done.returncode == 0


OWN_GROUP_FILES = own_group_files()


class Groups:
    """The roles' groups of one test: a group file with enrolink-observe,
    enrolink and enrolink-admin when run as root, or numbers of the host's
    groups otherwise. ``observe``, ``verify`` and ``manage`` name them for
    the configuration, ``observe_gid``, ``verify_gid`` and ``manage_gid``
    are their numbers."""

    def __init__(self, folder: str) -> None:
        self.file: str | None = None
        if not OWN_GROUP_FILES:
            self.observe_gid, self.verify_gid = memberless_groups(2)
            self.manage_gid = os.getegid()
            self.observe, self.verify, self.manage = (
                str(self.observe_gid), str(self.verify_gid), str(self.manage_gid))
            return
        self.observe, self.verify, self.manage = OBSERVE_GROUP, VERIFY_GROUP, MANAGE_GROUP
        with open("/etc/group", encoding="utf-8") as host:
            lines = [line for line in host.read().splitlines()
                     if line.split(":")[0] not in (OBSERVE_GROUP, VERIFY_GROUP, MANAGE_GROUP)]
        used = {int(line.split(":")[2]) for line in lines if line.count(":") >= 3}
        free = [gid for gid in range(64000, 65000) if gid not in used]
        self.observe_gid, self.verify_gid, self.manage_gid = free[0], free[1], free[2]
        lines.append(f"{OBSERVE_GROUP}:x:{self.observe_gid}:")
        lines.append(f"{VERIFY_GROUP}:x:{self.verify_gid}:")
        lines.append(f"{MANAGE_GROUP}:x:{self.manage_gid}:")
        self.file = os.path.join(folder, "group")
        with open(self.file, "w", encoding="utf-8") as out:
            out.write("\n".join(lines) + "\n")
        os.chmod(self.file, 0o644)

    def command(self, command: Sequence[str]) -> list[str]:
        """``command`` run with this group file in place of /etc/group."""
        if self.file is None:
            return list(command)
        return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/group && exec "$@"',
                self.file, *command]


def memberless_groups(count: int) -> list[int]:
    """`count` groups of the host without members that this process is not in."""
    mine = set(os.getgroups()) | {os.getegid()}
    free = sorted(g.gr_gid for g in grp.getgrall()
                  if not g.gr_mem and g.gr_gid not in mine and g.gr_gid not in (0, NOBODY))
    if len(free) < count:
        raise RuntimeError("the host has too few memberless groups for the roles")
    return free[-count:]


def policy_body(policy_file: str, service_user: str, groups: Groups) -> str:
    """The policy file's rules with this run's user (and, without a group
    file of its own, the groups by number) in place."""
    with open(policy_file, encoding="utf-8") as file:
        text = file.read()
    body = text[text.index("<busconfig>") + len("<busconfig>") : text.rindex("</busconfig>")]
    body = body.replace('user="enrolinkd"', f'user="{service_user}"')
    body = body.replace(f'group="{MANAGE_GROUP}"', f'group="{groups.manage}"')
    body = body.replace(f'group="{VERIFY_GROUP}"', f'group="{groups.verify}"')
    body = body.replace(f'group="{OBSERVE_GROUP}"', f'group="{groups.observe}"')
    return body


class PrivateBus:
    """A dbus-daemon of its own on a socket in a temporary folder; ``address``
    is its D-Bus address; ``groups`` the roles' groups, which the service on
    it uses too."""

    def __init__(self, policy_file: str, loose: bool = False) -> None:
        self.folder = tempfile.mkdtemp(prefix="enrolink-bus-")
        os.chmod(self.folder, 0o755)  # for clients of another uid
        self.groups = Groups(self.folder)
        socket_path = os.path.join(self.folder, "bus")
        user = pwd.getpwuid(os.geteuid()).pw_name
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w", encoding="utf-8") as file:
            file.write(
                '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                f"<busconfig>\n  <listen>unix:path={socket_path}</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                + SYSTEM_DEFAULT
                + policy_body(policy_file, user, self.groups)
                + (LOOSE if loose else "")
                + "</busconfig>\n"
            )
        self.proc = subprocess.Popen(
            self.groups.command(["dbus-daemon", f"--config-file={config}", "--nofork", "--nosyslog",
                                 "--print-address"]),
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        assert self.proc.stdout is not None
        self.address = self.proc.stdout.readline().strip()
        if not self.address.startswith("unix:"):
            self.stop()
            raise RuntimeError("dbus-daemon printed no address")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
        assert self.proc.stdout is not None
        self.proc.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> PrivateBus:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


class Service:
    """enrolinkd on ``bus`` serving ``modules`` (name: device path), its
    standard error in a temporary file (``log()``); ``settings``, when
    given, are the configuration's lines before the modules."""

    def __init__(
        self,
        program: str,
        bus: PrivateBus,
        modules: dict[str, str],
        options: Sequence[str] = (),
        settings: str = "",
    ) -> None:
        self.bus = bus
        self.config = os.path.join(bus.folder, "enrolinkd.conf")
        with open(self.config, "w", encoding="utf-8") as file:
            if settings:  # lines of its own before the modules
                file.write(settings)
            elif bus.groups.file is None:  # the default names are there otherwise
                file.write(f"observe-group = {bus.groups.observe}\nverify-group = {bus.groups.verify}\n"
                           f"manage-group = {bus.groups.manage}\n")
            for name, device in modules.items():
                file.write(f"\n[{name}]\ndevice = {device}\n")
        self._log: IO[str] = appending_file()  # read while the service writes it
        self.proc = subprocess.Popen(
            bus.groups.command(emulated([program, "--bus", bus.address, "--config", self.config, *options])),
            stdout=subprocess.DEVNULL,
            stderr=self._log,
        )
        # Ready when it has the name: it says "serving" for each module then.
        deadline = time.monotonic() + start_allowance(10)
        while self.log().count(": serving ") < len(modules):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                said = self.log()
                self.stop()
                raise RuntimeError("enrolinkd did not start: " + said)
            time.sleep(0.01)

    def log(self) -> str:
        self._log.seek(0)
        return self._log.read()

    def audit(self) -> list[str]:
        """Its audit lines, in order."""
        return [line for line in self.log().splitlines() if re.match(r"uid \d+ \(pid \d+\) ", line)]

    def workers(self) -> list[int]:
        """The pids of its worker processes."""
        out = subprocess.run(
            ["ps", "-o", "pid=", "--ppid", str(self.proc.pid)], capture_output=True, text=True
        ).stdout
        return [int(pid) for pid in out.split()]

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.proc.wait(timeout=10)

    def close(self) -> None:
        """Stops it and forgets its log."""
        self.stop()
        self._log.close()

    def __enter__(self) -> Service:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


def as_user(uid: int, gids: Sequence[int]) -> Any:
    """A preexec_fn that makes the child uid ``uid`` (and gid 65534) with
    exactly the supplementary groups ``gids``: needs root."""

    def become() -> None:
        os.setgroups(list(gids))
        os.setgid(NOBODY)
        os.setuid(uid)

    return become
