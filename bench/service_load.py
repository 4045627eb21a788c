#!/usr/bin/python3
"""enrolinkd under load, on a private bus, against enrolink-sim: 8 clients x
1,000 status calls on one module, then on two modules at once, and the bare
C call beside them, in one run.

Usage: service_load.py ENROLINKD SIMULATOR LIBRARY [CALLS_PER_CLIENT] [CLIENTS]

Prints, for each part: the wall time, the time per call, whether every call
was answered once (the simulator saw as many status requests as the clients
made, each client got an answer to each of its calls in its order), and the
service's memory (its and its workers' resident set) before and after. Then
the ratios the service is held to: per call through the bus against the
direct C call (10 ms polling step included), and two modules in parallel
against one.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(CHECKOUT / "tests" / "support"), str(CHECKOUT / "python")]

from private_bus import PrivateBus, Service  # noqa: E402
from simulator import Simulator  # noqa: E402

from enrolink import bus as enrolink_bus  # noqa: E402


def resident_kib(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def clients(address: str, modules: list[str], per_client: int, count: int) -> tuple[float, bool]:
    """`count` clients on each module, `per_client` status calls each, all
    started together; the wall time and whether every call was answered."""
    answered: dict[tuple[str, int], list[int]] = {}
    failures: list[BaseException] = []
    start = threading.Barrier(len(modules) * count + 1)

    def client(module: str, number: int) -> None:
        got = answered.setdefault((module, number), [])
        with enrolink_bus.Module(module, bus=address) as door:
            start.wait()
            for call in range(per_client):
                try:
                    door.status()
                    got.append(call)
                except BaseException as error:  # noqa: B902 (counted, not lost)
                    failures.append(error)

    threads = [threading.Thread(target=client, args=(module, n)) for module in modules
               for n in range(count)]
    for thread in threads:
        thread.start()
    start.wait()
    started = time.perf_counter()
    for thread in threads:
        thread.join()
    wall = time.perf_counter() - started
    in_order = all(got == list(range(per_client)) for got in answered.values())
    return wall, in_order and not failures and len(answered) == len(modules) * count


def direct(library: str, device: str, calls: int) -> float:
    lib = ctypes.CDLL(library)
    lib.module_init.argtypes = [ctypes.c_char_p]
    lib.set_log_level(0)
    assert lib.module_init(device.encode()) == 0
    started = time.perf_counter()
    for _ in range(calls):
        assert lib.module_getStatus() == 0
    return (time.perf_counter() - started) / calls


def status_requests(sim: Simulator) -> int:
    return sum(1 for line in sim.requests() if line.startswith("enrolink-sim: status "))


def main() -> int:
    enrolinkd, simulator, library = sys.argv[1:4]
    per_client = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 8
    total = per_client * count
    policy = str(CHECKOUT / "service" / "dbus" / "org.enrolink1.conf")
    with PrivateBus(policy) as bus, Simulator(simulator) as first, Simulator(simulator) as second, \
            Simulator(simulator, "--quiet") as bare:
        with Service(enrolinkd, bus, {"door1": first.device, "door2": second.device}) as service:
            pids = [service.proc.pid, *service.workers()]
            enrolink_bus.Module("door1", bus=bus.address).status()
            enrolink_bus.Module("door2", bus=bus.address).status()
            base = (status_requests(first), status_requests(second))
            memory = [resident_kib(pids)]
            one_wall, one_ok = clients(bus.address, ["door1"], per_client, count)
            memory.append(resident_kib(pids))
            one_once = status_requests(first) - base[0] == total
            two_wall, two_ok = clients(bus.address, ["door1", "door2"], per_client, count)
            memory.append(resident_kib(pids))
            two_once = (status_requests(first) - base[0] == 2 * total
                        and status_requests(second) - base[1] == total)
        c_per_call = direct(library, bare.device, total)

    bus_per_call = one_wall / total
    print(f"one module: {count} clients x {per_client} status calls in {one_wall:.2f} s, "
          f"{bus_per_call * 1000:.3f} ms per call; every call answered once, in order: "
          f"{one_ok and one_once}")
    print(f"two modules at once: {2 * count} clients x {per_client} in {two_wall:.2f} s; "
          f"every call answered once, in order: {two_ok and two_once}")
    print(f"direct C call: {c_per_call * 1000:.3f} ms per call")
    print(f"service memory (KiB, service and workers): start {memory[0]}, after one module "
          f"{memory[1]}, after two {memory[2]}")
    print(f"per call, bus against direct C: {bus_per_call / c_per_call:.3f}x (target <= 1.05)")
    print(f"two modules against one: {two_wall / one_wall:.3f}x (target <= 1.1)")
    return 0 if one_ok and two_ok and one_once and two_once else 1


if __name__ == "__main__":
    sys.exit(main())
