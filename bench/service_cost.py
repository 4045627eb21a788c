#!/usr/bin/python3
"""What a call through enrolinkd costs: its CPU time per status call against
the smallest sd-bus service of the same call (bench/minimal_status_service,
one method calling module_getStatus()), and a lone client's wall time per
call against the direct C call, each against its own enrolink-sim that
answers after 1 ms (so that no call skips the library's 10 ms step).

Usage: service_cost.py ENROLINKD MINIMAL SIMULATOR LIBRARY [--calls N] [--blocks B]

The three take turns block by block (N calls each, B blocks). CPU time is
the service's, every thread of it, from /proc/PID/task/*/schedstat
(nanoseconds). Printed: min, median and max over the blocks, and the two
figures the service is held to: its CPU per call at most 1.5x the minimal
service's, and a lone client's call at most 150 us over the direct call;
and the minimal service's own call over the direct call, the floor of any
service on the bus.
"""

from __future__ import annotations

import ctypes
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(CHECKOUT / "tests" / "support")]

from jeepney import DBusAddress, new_method_call  # type: ignore[import]  # noqa: E402
from jeepney.io.blocking import open_dbus_connection  # type: ignore[import]  # noqa: E402
from private_bus import PrivateBus, Service  # noqa: E402
from simulator import Simulator  # noqa: E402

DELAY = ["--quiet", "--delay", "1"]
DOOR = "/org/enrolink1/modules/door1"


def cpu_ns(pid: int) -> int:
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        total += int((task / "schedstat").read_text().split()[0])
    return total


def bus_block(connection, pid: int, calls: int) -> tuple[float, float]:
    """Wall seconds and service CPU seconds per call over `calls` calls."""
    target = DBusAddress(DOOR, bus_name="org.enrolink1", interface="org.enrolink1.Module")
    cpu = cpu_ns(pid)
    started = time.perf_counter()
    for _ in range(calls):
        reply = connection.send_and_get_reply(new_method_call(target, "Status"), timeout=10)
        assert reply.header.message_type.name == "method_return", reply.body
    wall = time.perf_counter() - started
    return wall / calls, (cpu_ns(pid) - cpu) / 1e9 / calls


def direct_block(lib, calls: int) -> float:
    started = time.perf_counter()
    for _ in range(calls):
        assert lib.module_getStatus() == 0
    return (time.perf_counter() - started) / calls


def spread(values: list[float], scale: float, unit: str) -> str:
    return (f"min {min(values) * scale:.1f} {unit}, median {statistics.median(values) * scale:.1f} "
            f"{unit}, max {max(values) * scale:.1f} {unit}")


def main() -> int:
    args = sys.argv[1:]
    calls, blocks = 300, 5
    for flag in ("--calls", "--blocks"):
        if flag in args:
            at = args.index(flag)
            value = int(args[at + 1])
            del args[at:at + 2]
            calls, blocks = (value, blocks) if flag == "--calls" else (calls, value)
    enrolinkd, minimal, simulator, library = args
    policy = str(CHECKOUT / "service" / "dbus" / "org.enrolink1.conf")
    with PrivateBus(policy, loose=True) as ours, PrivateBus(policy, loose=True) as reference, \
            Simulator(simulator, *DELAY) as for_ours, Simulator(simulator, *DELAY) as for_reference, \
            Simulator(simulator, *DELAY) as for_direct:
        with Service(enrolinkd, ours, {"door1": for_ours.device}) as service:
            bare = subprocess.Popen([minimal, reference.address, for_reference.device],
                                    stdout=subprocess.PIPE, text=True)
            try:
                assert bare.stdout is not None and bare.stdout.readline() == "ready\n"
                lib = ctypes.CDLL(library)
                lib.module_init.argtypes = [ctypes.c_char_p]
                lib.set_log_level(0)
                assert lib.module_init(for_direct.device.encode()) == 0
                to_ours = open_dbus_connection(bus=ours.address)
                to_reference = open_dbus_connection(bus=reference.address)
                bus_block(to_ours, service.proc.pid, 10)  # online, warm
                bus_block(to_reference, bare.pid, 10)
                results: dict[str, list[float]] = {"ours_wall": [], "ours_cpu": [], "ref_wall": [],
                                                   "ref_cpu": [], "direct": []}
                for _ in range(blocks):
                    wall, cpu = bus_block(to_ours, service.proc.pid, calls)
                    results["ours_wall"].append(wall)
                    results["ours_cpu"].append(cpu)
                    wall, cpu = bus_block(to_reference, bare.pid, calls)
                    results["ref_wall"].append(wall)
                    results["ref_cpu"].append(cpu)
                    results["direct"].append(direct_block(lib, calls))
            finally:
                bare.terminate()
                bare.wait(timeout=10)
    cpu_ratios = [a / b for a, b in zip(results["ours_cpu"], results["ref_cpu"])]
    over = [a - b for a, b in zip(results["ours_wall"], results["direct"])]
    # The floor of any service on the bus here: the same call through the
    # smallest one.
    floor = [a - b for a, b in zip(results["ref_wall"], results["direct"])]
    print(f"{blocks} blocks of {calls} status calls each, the three in turn; simulators answer after 1 ms")
    print("enrolinkd, CPU per call:        " + spread(results["ours_cpu"], 1e6, "us"))
    print("minimal service, CPU per call:  " + spread(results["ref_cpu"], 1e6, "us"))
    print("enrolinkd, wall per call:       " + spread(results["ours_wall"], 1e3, "ms"))
    print("minimal service, wall per call: " + spread(results["ref_wall"], 1e3, "ms"))
    print("direct C call, wall per call:   " + spread(results["direct"], 1e3, "ms"))
    print(f"CPU per call, enrolinkd against the minimal service: min {min(cpu_ratios):.2f}x, "
          f"median {statistics.median(cpu_ratios):.2f}x, max {max(cpu_ratios):.2f}x (target <= 1.5)")
    print(f"a lone client's call over the direct call: min {min(over) * 1e6:.0f} us, median "
          f"{statistics.median(over) * 1e6:.0f} us, max {max(over) * 1e6:.0f} us (target <= 150)")
    print(f"the minimal service's call over the direct call: min {min(floor) * 1e6:.0f} us, median "
          f"{statistics.median(floor) * 1e6:.0f} us, max {max(floor) * 1e6:.0f} us (the bus's own hops)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
