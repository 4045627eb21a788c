"""A machine for the system tests: systemd as PID 1 in namespaces of its own
(PID, mount, cgroup, UTS, IPC, network), on an overlay over the host's root,
with the Debian packages of the build at hand to install with dpkg.

    with Machine.boot(stage(debs, folder), folder) as machine:
        machine.run("dpkg", "-i", *machine_packages(debs))

- `stage` makes a folder of the files that make it this machine: a machine
  id of its own, a volatile journal and the boot target
  (enrolink-test.target: sysinit.target and the system bus, nothing of the
  host's multi-user.target), and the packages in PACKAGES_DIR.
- `Machine.boot` makes a cgroup for the machine below the harness's own in
  the host's cgroup2 tree and starts `unshare` in it; the namespace's first
  process (namespace_init.py) makes the root (the host's /dev is never bound
  in: the machine has a /dev and a devpts instance of its own) and executes
  systemd. Its console is a pty of that devpts, read by a thread here into
  console.log. The boot is done when `systemctl is-system-running` says
  running, or degraded (a unit of the host's that cannot run in a
  container: `boot` names the failed units on standard error).
- `run` executes a command inside with `nsenter --all` into PID 1's
  namespaces, root and working folder, with a fixed environment.
- Leaving the `with` (or `shutdown`) kills PID 1, which ends every process
  of its PID namespace and so the namespaces and their mounts (all made in
  the machine's mount namespace: the host's has none to undo); then its
  cgroup tree goes (the folder is the caller's to remove). If the harness
  dies, `unshare` (killed by the kernel: its parent-death signal) takes
  PID 1 with it (--kill-child), and the next machine removes the cgroup left
  behind.

`Unavailable` says why no machine can be made here (not root, no unshare, no
cgroup2, no overlay); the tests skip then.

Standard library only.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import errno
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from collections.abc import Sequence
from types import TracebackType
from typing import NoReturn

HERE = os.path.dirname(os.path.abspath(__file__))
NAMESPACE_INIT = os.path.join(HERE, "namespace_init.py")
NO_ROOT = 77  # namespace_init.py's exit status when the overlay or pivot cannot be made
PYTHON = "/usr/bin/python3"
CGROUP_PREFIX = "enrolink-machine-"
BOOT_TIMEOUT = 30.0
ENVIRONMENT = {
    "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
    "LANG": "C.UTF-8",
    "SYSTEMD_PAGER": "",
    "SYSTEMD_COLORS": "0",
}
# Where the machine has the packages, and which it installs: the libraries,
# the tools (enrolink, enrolink-sim) and the service.
PACKAGES_DIR = "/var/cache/enrolink-test"
PACKAGES = ("libenrolink1", "libenrolink-session1", "libenrolinkxx1", "enrolink-tools", "enrolinkd")

BOOT_TARGET = """\
[Unit]
Description=The system test's machine: the system bus and what sysinit.target brings
Requires=sysinit.target dbus.socket dbus.service
After=sysinit.target dbus.socket dbus.service
AllowIsolate=yes
"""
VOLATILE_JOURNAL = """\
[Journal]
Storage=volatile
"""

PR_SET_PDEATHSIG = 1


class Unavailable(Exception):
    """No machine can be made here; the message says why."""


class CommandFailed(AssertionError):
    """A command inside exited other than as expected."""


def _output(result: subprocess.CompletedProcess[str]) -> str:
    return f"exit status {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"


def package_files(debs: str) -> list[str]:
    """The .deb of each of PACKAGES in the folder ``debs``, in that order."""
    found: list[str] = []
    for package in PACKAGES:
        names = [name for name in sorted(os.listdir(debs))
                 if name.startswith(package + "_") and name.endswith(".deb")]
        if len(names) != 1:
            raise AssertionError(f"{debs} has {len(names)} packages of {package}: {names}")
        found.append(os.path.join(debs, names[0]))
    return found


def stage(debs: str, folder: str) -> str:
    """Makes ``folder`` the machine's own files, with the packages of
    ``debs`` in PACKAGES_DIR; returns ``folder``."""
    packages = os.path.join(folder, PACKAGES_DIR.lstrip("/"))
    os.makedirs(packages)
    for deb in package_files(debs):
        shutil.copy(deb, packages)
    files = {
        "etc/machine-id": uuid.uuid4().hex + "\n",
        "etc/systemd/system/enrolink-test.target": BOOT_TARGET,
        "etc/systemd/journald.conf.d/enrolink-test.conf": VOLATILE_JOURNAL,
    }
    for path, text in files.items():
        target = os.path.join(folder, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(target, 0o444 if path == "etc/machine-id" else 0o644)
    return folder


def _cgroup2_mount() -> str | None:
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        for line in mounts:
            fields = line.split()
            separator = fields.index("-")
            if fields[separator + 1] == "cgroup2":
                return fields[4]
    return None


def _own_cgroup() -> str:
    with open("/proc/self/cgroup", encoding="utf-8") as groups:
        for line in groups:
            if line.startswith("0::"):
                return line[3:].strip()
    return "/"


def _all_pids() -> list[int]:
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def _parent(pid: int) -> int:
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as file:
            # pid (comm) state ppid ...: comm may hold spaces and parentheses.
            return int(file.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def _remove_cgroup(path: str, timeout: float = 5.0) -> None:
    """Removes a cgroup and the ones below it once their processes are gone."""
    deadline = time.monotonic() + timeout
    for folder, _, _ in sorted(os.walk(path), key=lambda entry: -len(entry[0])):
        while True:
            try:
                os.rmdir(folder)
                break
            except FileNotFoundError:
                break
            except OSError as error:
                if error.errno != errno.EBUSY or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)


def _remove_stale_cgroups(parent: str) -> None:
    """The cgroups of machines whose harness died without cleaning up."""
    for name in os.listdir(parent):
        if not name.startswith(CGROUP_PREFIX):
            continue
        try:
            harness = int(name[len(CGROUP_PREFIX) :])
        except ValueError:
            continue
        if not os.path.exists(f"/proc/{harness}"):
            try:
                _remove_cgroup(os.path.join(parent, name), timeout=0.5)
            except OSError:
                pass


def check_available() -> None:
    """Raises Unavailable when no machine can be made here."""
    if os.geteuid() != 0:
        raise Unavailable("systemd as PID 1 in namespaces of its own needs root")
    for program in ("unshare", "nsenter", "pivot_root"):
        if shutil.which(program, path=ENVIRONMENT["PATH"]) is None:
            raise Unavailable(f"no {program} (util-linux)")
    if not os.path.exists("/lib/systemd/systemd"):
        raise Unavailable("no /lib/systemd/systemd (the systemd package)")
    if _cgroup2_mount() is None:
        raise Unavailable("the host has no cgroup2 tree mounted")


class Machine:
    """A booted machine; `boot` makes one."""

    def __init__(self, folder: str, cgroup: str) -> None:
        self.folder = folder
        self.cgroup = cgroup
        self.console_log = os.path.join(folder, "console.log")
        self.unshare: subprocess.Popen[bytes] | None = None
        self.pid = 0
        self.console = -1
        self._stop_reading = threading.Event()
        self._reader: threading.Thread | None = None
        self.boot_seconds = 0.0
        self.failed_units = ""

    # --- the start -------------------------------------------------------

    @classmethod
    def boot(cls, staged: str, folder: str, timeout: float = BOOT_TIMEOUT) -> Machine:
        """Boots a machine with the files of ``staged``; ``folder`` (empty,
        the harness's) holds its logs and the overlay's mount point."""
        check_available()
        mount = _cgroup2_mount()
        assert mount is not None
        parent = os.path.normpath(mount + _own_cgroup())
        _remove_stale_cgroups(parent)
        cgroup = os.path.join(parent, f"{CGROUP_PREFIX}{os.getpid()}")
        try:
            os.mkdir(cgroup)
        except OSError as error:
            raise Unavailable(f"cannot make a cgroup for the machine ({cgroup}): {error}") from error
        machine = cls(folder, cgroup)
        try:
            machine._start(staged, timeout)
        except BaseException:
            machine.shutdown()
            raise
        return machine

    def _start(self, staged: str, timeout: float) -> None:
        started = time.monotonic()
        layers = os.path.join(self.folder, "layers")
        os.mkdir(layers)
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        procs = os.path.join(self.cgroup, "cgroup.procs")

        def enter() -> None:
            # In the child before unshare runs: into the machine's cgroup (the
            # root of its cgroup namespace), and killed when the harness dies.
            with open(procs, "w", encoding="ascii") as file:
                file.write(str(os.getpid()))
            libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)

        unshare_log = os.path.join(self.folder, "unshare.log")
        with ours, theirs, open(unshare_log, "wb") as log:
            self.unshare = subprocess.Popen(
                [
                    "unshare",
                    "--pid",
                    "--fork",
                    "--kill-child=SIGKILL",
                    "--mount",
                    "--propagation=private",
                    "--cgroup",
                    "--uts",
                    "--ipc",
                    "--net",
                    PYTHON,
                    "-I",
                    NAMESPACE_INIT,
                    layers,
                    staged,
                    str(theirs.fileno()),
                ],
                stdin=subprocess.DEVNULL,
                env=ENVIRONMENT,
                stdout=log,
                stderr=subprocess.STDOUT,
                pass_fds=[theirs.fileno()],
                preexec_fn=enter,  # pylint: disable=subprocess-popen-preexec-fn
            )
            theirs.close()
            ours.settimeout(timeout)
            try:
                _, fds, _, _ = socket.recv_fds(ours, 16, 1)
            except (TimeoutError, OSError):
                fds = []
        if not fds:
            status = self.unshare.wait(timeout=5)
            with open(unshare_log, encoding="utf-8", errors="replace") as log_file:
                said = log_file.read().strip()
            if status == NO_ROOT or "unshare failed" in said:
                raise Unavailable(f"cannot make the machine's namespaces or overlay: {said}")
            raise AssertionError(
                f"the machine's first process ended (status {status}) before its console: {said}"
            )
        self.console = fds[0]
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        self.pid = self._first_process(timeout)
        self._wait_booted(started + timeout)
        self.boot_seconds = time.monotonic() - started

    def _first_process(self, timeout: float) -> int:
        """PID 1's number in the host's PID namespace: unshare's one child."""
        assert self.unshare is not None
        deadline = time.monotonic() + timeout
        children = f"/proc/{self.unshare.pid}/task/{self.unshare.pid}/children"
        while time.monotonic() < deadline:
            try:
                with open(children, encoding="ascii") as file:
                    found = [int(pid) for pid in file.read().split()]
            except FileNotFoundError:  # a kernel without CONFIG_PROC_CHILDREN
                found = [pid for pid in _all_pids() if _parent(pid) == self.unshare.pid]
            if found:
                return found[0]
            time.sleep(0.01)
        raise AssertionError("unshare started no process")

    def _read_console(self) -> None:
        with open(self.console_log, "ab") as log:
            while not self._stop_reading.is_set():
                ready, _, _ = select.select([self.console], [], [], 0.1)
                if not ready:
                    continue
                try:
                    data = os.read(self.console, 65536)
                except BlockingIOError:
                    continue
                except OSError:  # EIO: no process holds the console
                    time.sleep(0.05)
                    continue
                log.write(data)
                log.flush()

    def _wait_booted(self, deadline: float) -> None:
        state = ""
        while time.monotonic() < deadline:
            assert self.unshare is not None
            if self.unshare.poll() is not None:
                raise AssertionError(f"systemd ended while booting\n{self.console_text()}")
            result = self.run("systemctl", "is-system-running", check=False)
            state = result.stdout.strip()
            if state == "running":
                return
            if state == "degraded":
                # A unit of the host's that cannot run in a container: said,
                # not fatal (the tests' units are theirs to check).
                self.failed_units = self.run(
                    "systemctl", "--failed", "--no-legend", "--plain", check=False
                ).stdout
                print(f"the machine is degraded, failed units:\n{self.failed_units}", file=sys.stderr)
                return
            if state in ("maintenance", "stopping"):
                break
            time.sleep(0.05)
        raise AssertionError(
            f"the machine did not boot (is-system-running: {state or 'no answer'})\n"
            f"{self.run('systemctl', 'list-jobs', check=False).stdout}\n{self.console_text()}"
        )

    # --- use ---------------------------------------------------------------

    def run(
        self,
        *command: str,
        check: bool = True,
        input_text: str | None = None,
        timeout: float = 20.0,
    ) -> subprocess.CompletedProcess[str]:
        """Runs ``command`` inside (as root); with ``check``, an exit status
        other than 0 fails with its output."""
        result = subprocess.run(
            ["nsenter", "--target", str(self.pid), "--all", "--root", "--wd", *command],
            env=ENVIRONMENT,
            input=input_text,
            capture_output=True,
            text=True,
            timeout=timeout,
            check=False,
        )
        if check and result.returncode != 0:
            raise CommandFailed(f"{' '.join(command)}: {_output(result)}")
        return result

    def write(self, path: str, text: str) -> None:
        """Writes ``text`` to ``path`` inside, its folders made."""
        self.run(
            "sh",
            "-c",
            'mkdir -p "$(dirname "$1")" && cat > "$1"',
            "sh",
            path,
            input_text=text,
        )

    def remove(self, *paths: str) -> None:
        self.run("rm", "-rf", "--", *paths)

    def console_text(self) -> str:
        try:
            with open(self.console_log, encoding="utf-8", errors="replace", newline="") as log:
                return "console:\n" + log.read().replace("\r", "")
        except FileNotFoundError:
            return "console: none"

    # --- the end -------------------------------------------------------------

    def shutdown(self) -> None:
        """Kills PID 1 (and so every process of the machine), then removes
        its cgroups and stops reading its console."""
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.pid = 0
        if self.unshare is not None:
            if self.unshare.poll() is None:
                try:
                    self.unshare.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.unshare.kill()
                    self.unshare.wait()
            self.unshare = None
        self._stop_reading.set()
        if self._reader is not None:
            self._reader.join()
            self._reader = None
        if self.console >= 0:
            os.close(self.console)
            self.console = -1
        if os.path.isdir(self.cgroup):
            _remove_cgroup(self.cgroup)

    def __enter__(self) -> Machine:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.shutdown()


def run_tests(names: Sequence[str], needed: Sequence[str] = ()) -> NoReturn:
    """Runs the calling test file's cases (or those ``names`` picks) and
    exits: 0 when they pass, 1 when one fails; 77 (CTest's skip) when no
    machine can be made here, a path of ``needed`` is missing or every case
    skipped, a failure instead under ENROLINK_REQUIRE_SYSTEM_TESTS=1."""
    required = os.environ.get("ENROLINK_REQUIRE_SYSTEM_TESTS") == "1"
    try:
        check_available()
        absent = [path for path in needed if not os.path.exists(path)]
        if absent:
            raise Unavailable("missing " + ", ".join(absent))
    except Unavailable as why:
        print(f"skipped: {why}", file=sys.stderr)
        sys.exit(1 if required else 77)
    program = unittest.main(module="__main__", argv=[sys.argv[0], "-v", *names], exit=False)
    result = program.result
    if result.wasSuccessful() and result.skipped and result.testsRun <= len(result.skipped):
        for _, reason in result.skipped:
            print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(1 if required else 77)
    sys.exit(0 if result.wasSuccessful() else 1)


def main(arguments: Sequence[str]) -> int:
    """machine.py DEBS_DIR [COMMAND...]: boots a machine with the packages
    of DEBS_DIR in PACKAGES_DIR (not installed), runs COMMAND inside (a shell
    by default, on this terminal), and shuts it down: for a look around by
    hand."""
    if len(arguments) < 1:
        print(f"usage: {sys.argv[0]} DEBS_DIR [COMMAND...]", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="enrolink-machine-") as folder:
        staged = stage(arguments[0], os.path.join(folder, "stage"))
        try:
            machine = Machine.boot(staged, folder)
        except Unavailable as why:
            print(f"no machine here: {why}", file=sys.stderr)
            return 77
        with machine:
            print(f"booted in {machine.boot_seconds:.1f} s", file=sys.stderr)
            command = list(arguments[1:]) or ["bash", "-l"]
            return subprocess.call(
                ["nsenter", "--target", str(machine.pid), "--all", "--root", "--wd", *command],
                env=ENVIRONMENT,
            )


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
