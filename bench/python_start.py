#!/usr/bin/python3
"""What a short Python program pays for the package before it does anything:
``import enrolink`` against ``import serial`` (pyserial, the module a Python
programmer would otherwise drive the line with), and the time to the first
byte on the wire of a one-shot status query against a pyserial script that
writes the same request.

Usage: python_start.py LIBRARY [ROUNDS] [PACKAGE_DIR...]

Each measurement is a fresh ``/usr/bin/python3`` process, timed from its
start: the import alone (the process's whole run), and the first byte (until
the request's first byte reaches the far end of a pty, read by this script).
The ways take turns within each round; medians per way, and the median of
each round's ratio to its peer. PACKAGE_DIR (default: this checkout's
python/) is where ``enrolink`` is imported from; more than one compares
versions of the package. Bytecode is compiled first, as an installed package
has it.
"""

from __future__ import annotations

import compileall
import os
import select
import statistics
import subprocess
import sys
import time
import tty
from collections.abc import Callable
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
STATUS_REQUEST = "efaa11000011"


def import_script(package: str | None, module: str) -> str:
    path = f"import sys; sys.path.insert(0, {package!r}); " if package else ""
    return f"{path}import {module}"


def first_byte_script(package: str | None) -> str:
    if package is None:
        return (
            "import sys, serial\n"
            "port = serial.Serial(sys.argv[1], 115200)\n"
            f"port.write(bytes.fromhex({STATUS_REQUEST!r}))\n"
            "port.flush()\n"
        )
    return (
        f"import sys; sys.path.insert(0, {package!r})\n"
        "import enrolink\n"
        "try:\n"
        "    enrolink.Module(sys.argv[1]).status()\n"
        "except enrolink.Error:\n"
        "    pass\n"
    )


def whole_run(script: str, env: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run([PYTHON, "-c", script], check=True, env=env)
    return time.perf_counter() - started


def until_first_byte(script: str, env: dict[str, str]) -> float:
    """From the start of the process until its first byte on a pty."""
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    try:
        started = time.perf_counter()
        child = subprocess.Popen([PYTHON, "-c", script, path], env=env, stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([master], [], [], 10)
        arrived = time.perf_counter()
        if not ready:
            raise RuntimeError("no byte arrived within 10 s")
        os.read(master, 64)
        child.kill()  # the status query would wait out its budget: not measured
        child.wait()
        return arrived - started
    finally:
        os.close(master)
        os.close(slave)


def main() -> None:
    library = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    packages = sys.argv[3:] or [str(CHECKOUT / "python")]
    for package in packages:
        compileall.compile_dir(os.path.join(package, "enrolink"), quiet=1)
    env = dict(os.environ, ENROLINK_LIBRARY=library)
    env.pop("PYTHONDONTWRITEBYTECODE", None)

    ways: dict[str, tuple[str, Callable[[], float]]] = {}  # name: (its peer, the measurement)
    ways["python3 -c pass"] = ("import serial", lambda: whole_run("pass", env))
    ways["import serial"] = ("import serial", lambda: whole_run(import_script(None, "serial"), env))
    for package in packages:
        ways[f"import enrolink ({package})"] = (
            "import serial",
            lambda package=package: whole_run(import_script(package, "enrolink"), env),
        )
    ways["first byte, pyserial one-shot"] = (
        "first byte, pyserial one-shot",
        lambda: until_first_byte(first_byte_script(None), env),
    )
    for package in packages:
        ways[f"first byte, enrolink status ({package})"] = (
            "first byte, pyserial one-shot",
            lambda package=package: until_first_byte(first_byte_script(package), env),
        )
    for _, measure in ways.values():  # warm the caches
        measure()
    times: dict[str, list[float]] = {name: [] for name in ways}
    for round_number in range(rounds):
        names = list(ways)
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            times[name].append(ways[name][1]())

    print(f"{rounds} rounds, ways taking turns; medians, and the median of each round's ratio to its peer:")
    print("| Way | Time | Peer | Ratio to peer |")
    print("|---|---|---|---|")
    for name, (peer, _) in ways.items():
        ratios = [mine / theirs for mine, theirs in zip(times[name], times[peer])]
        print(f"| {name} | {statistics.median(times[name]) * 1e3:.1f} ms | {peer} | "
              f"{statistics.median(ratios):.2f} |")


if __name__ == "__main__":
    main()
