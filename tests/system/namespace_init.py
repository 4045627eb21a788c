"""The first process of a system test's namespaces (PID 1 there): it makes
the machine's root and becomes systemd.

  namespace_init.py LAYERS STAGE CONSOLE_SOCKET_FD

Run by machine.py through `unshare --pid --fork --mount --cgroup --uts --ipc
--net`, in the host's root still. It

- mounts a tmpfs on LAYERS (an empty folder) for the overlay's upper and work
  folders, so that nothing the machine writes reaches the host's disk, and
  copies STAGE (the installed files) into the upper folder;
- mounts the overlay (the host's root below, read only through it) and under
  it a fresh /proc (with /proc/sys read only: the kernel's settings are the
  host's), a read-only /sys, the cgroup2 tree of its cgroup namespace, /run
  and /tmp as tmpfs, and a /dev of its own: a tmpfs with the nodes systemd
  and the tests need and a devpts instance of its own, whose first pty is
  /dev/console. The host's /dev is never bound in;
- sends the console's master descriptor to the harness over the socket it
  inherited (the harness reads it, or systemd's writes would stall);
- drops the capabilities that reach past the namespaces (kernel modules, the
  clock, raw I/O, the kernel's log, accounting, MAC, alarms and suspend)
  from its bounding set, pivots into the new root and executes systemd.

Anything that fails before the exec ends the process with status 1 (77
when the overlay cannot be mounted or pivoted into) and a line on standard
error, which the harness shows.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import grp
import os
import shutil
import socket
import stat
import subprocess
import sys
from typing import NoReturn

MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MNT_DETACH = 0x2
PR_CAPBSET_DROP = 24

# CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_SYS_PACCT, CAP_SYS_TIME, CAP_MAC_OVERRIDE,
# CAP_MAC_ADMIN, CAP_SYSLOG, CAP_WAKE_ALARM, CAP_BLOCK_SUSPEND: what the
# namespaces do not fence in. Units that need them are skipped by their
# conditions (systemd-modules-load, systemd-timesyncd, sys-kernel-debug.mount).
DROPPED_CAPABILITIES = (16, 17, 20, 25, 32, 33, 34, 35, 36)

# The exit status when no overlay over the root can be mounted or pivoted
# into here: the harness skips its tests then.
NO_ROOT = 77

SYSTEMD = "/lib/systemd/systemd"
BOOT_TARGET = "enrolink-test.target"

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.ptsname.restype = ctypes.c_char_p


def fail(what: str) -> NoReturn:
    errno = ctypes.get_errno()
    raise OSError(errno, f"{what}: {os.strerror(errno)}")


def mount(source: str, target: str, fstype: str | None, flags: int = 0, data: str = "") -> None:
    if (
        libc.mount(
            source.encode(),
            target.encode(),
            fstype.encode() if fstype else None,
            ctypes.c_ulong(flags),
            data.encode() if data else None,
        )
        != 0
    ):
        fail(f"mounting {fstype or 'a bind of ' + source} on {target}")


def read_only_bind(path: str) -> None:
    mount(path, path, None, MS_BIND)
    mount(path, path, None, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)


def copy_stage(stage: str, upper: str) -> None:
    """The installed files into the upper folder. Each folder takes the mode
    and owner of the host's folder of that name where there is one: the
    overlay shows a folder's upper attributes, so a stage folder's 0700 would
    otherwise close the root to every user but root."""
    for folder, folders, files in os.walk(stage):
        relative = os.path.relpath(folder, stage)
        target = os.path.normpath(os.path.join(upper, relative))
        host = os.path.normpath(os.path.join("/", relative))
        model = os.lstat(host) if os.path.isdir(host) else os.lstat(folder)
        os.makedirs(target, exist_ok=True)
        os.chmod(target, stat.S_IMODE(model.st_mode))
        os.chown(target, model.st_uid, model.st_gid)
        for name in files:
            source = os.path.join(folder, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), os.path.join(target, name))
            else:
                shutil.copy2(source, os.path.join(target, name))
        for name in list(folders):
            source = os.path.join(folder, name)
            if os.path.islink(source):
                os.symlink(os.readlink(source), os.path.join(target, name))
                folders.remove(name)


def make_dev(root: str) -> int:
    """A /dev of the machine's own; the console's master descriptor."""
    dev = os.path.join(root, "dev")
    mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755")
    os.umask(0)
    for name, major, minor in (
        ("null", 1, 3),
        ("zero", 1, 5),
        ("full", 1, 7),
        ("random", 1, 8),
        ("urandom", 1, 9),
        ("tty", 5, 0),
    ):
        os.mknod(os.path.join(dev, name), stat.S_IFCHR | 0o666, os.makedev(major, minor))
    os.umask(0o022)
    for name in ("pts", "shm"):
        os.mkdir(os.path.join(dev, name))
    mount(
        "devpts",
        os.path.join(dev, "pts"),
        "devpts",
        MS_NOSUID | MS_NOEXEC,
        f"newinstance,ptmxmode=0666,mode=0620,gid={grp.getgrnam('tty').gr_gid}",
    )
    os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
    mount("tmpfs", os.path.join(dev, "shm"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for name, target in (
        ("fd", "/proc/self/fd"),
        ("stdin", "/proc/self/fd/0"),
        ("stdout", "/proc/self/fd/1"),
        ("stderr", "/proc/self/fd/2"),
    ):
        os.symlink(target, os.path.join(dev, name))
    # The console: the first pty of the machine's devpts.
    master = os.open(
        os.path.join(dev, "pts", "ptmx"), os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC | os.O_NONBLOCK
    )
    if libc.unlockpt(master) != 0:
        fail("unlocking the console's pty")
    pts_name: bytes | None = libc.ptsname(master)
    if not pts_name:
        fail("naming the console's pty")
    slave = os.path.join(root, pts_name.decode().lstrip("/"))
    console = os.path.join(dev, "console")
    with open(console, "w", encoding="ascii"):
        pass
    os.chmod(console, 0o600)
    mount(slave, console, None, MS_BIND)
    return master


def main(layers: str, stage: str, console_socket: int) -> None:
    mount("tmpfs", layers, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    upper, work, root = (os.path.join(layers, name) for name in ("upper", "work", "root"))
    for folder in (upper, work, root):
        os.mkdir(folder)
    copy_stage(stage, upper)
    try:
        mount("overlay", root, "overlay", 0, f"lowerdir=/,upperdir={upper},workdir={work}")
    except OSError as error:
        print(f"namespace_init: {error}", file=sys.stderr)
        sys.exit(NO_ROOT)

    proc = os.path.join(root, "proc")
    mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    read_only_bind(os.path.join(proc, "sys"))
    if os.path.exists(os.path.join(proc, "sysrq-trigger")):
        read_only_bind(os.path.join(proc, "sysrq-trigger"))
    sys_folder = os.path.join(root, "sys")
    mount("sysfs", sys_folder, "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount(
        "cgroup2",
        os.path.join(sys_folder, "fs", "cgroup"),
        "cgroup2",
        MS_NOSUID | MS_NODEV | MS_NOEXEC,
    )
    mount("tmpfs", os.path.join(root, "run"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    mount("tmpfs", os.path.join(root, "tmp"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    master = make_dev(root)

    with socket.socket(fileno=console_socket) as channel:
        socket.send_fds(channel, [b"console"], [master])
    os.close(master)

    for capability in DROPPED_CAPABILITIES:
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            fail(f"dropping capability {capability}")

    os.chdir(root)
    pivot = subprocess.run(["pivot_root", ".", "."], check=False)
    if pivot.returncode != 0:  # it said why
        sys.exit(NO_ROOT)
    if libc.umount2(b".", MNT_DETACH) != 0:
        fail("detaching the host's root")
    os.chdir("/")
    sys.stdout.flush()
    os.execve(
        SYSTEMD,
        [SYSTEMD, f"--unit={BOOT_TARGET}"],
        {"container": "enrolink-test", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
    )


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(f"usage: {sys.argv[0]} LAYERS STAGE CONSOLE_SOCKET_FD")
    try:
        main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    except OSError as error:
        sys.exit(f"namespace_init: {error}")
