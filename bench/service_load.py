#!/usr/bin/python3
"""enrolinkd under load, on a private bus, against enrolink-sim processes
that answer a fixed 5 ms after each request (so that every call waits
exactly one 10 ms polling step: see bench/steps.py): 8 clients x 100 status
calls on one module, 8 on each of two modules at once, and the bare C call
as many times on a third simulator, in blocks that take turns round by
round (each round starting with another).

Usage: service_load.py ENROLINKD SIMULATOR LIBRARY [CALLS_PER_CLIENT] [CLIENTS] [ROUNDS]

Prints, per way, the time per call (median, lowest and highest over the
rounds); whether every call was answered once (the simulators saw as many
status requests as the clients made, each client got an answer to each of
its calls in its order); the service's memory (its and its workers'
resident set) at the start and after each round; and, per round, the ratios
the service is held to: per call through the bus against the direct C call,
and two modules in parallel against one. Checks that no direct call and no
block through the bus took less than one step a call, that the bus's ratio
to the direct call is at least 1 (the service makes that call, and more),
and that two modules against one is at least 1 less the noise of the
one-module blocks; exit 1 when a check fails or a call went unanswered.
"""

from __future__ import annotations

import ctypes
import statistics
import sys
import threading
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(CHECKOUT / "tests" / "support"), str(CHECKOUT / "python"),
                str(CHECKOUT / "bench")]

from private_bus import PrivateBus, Service  # noqa: E402
from simulator import Simulator  # noqa: E402
from steps import (DELAY_MS, Calls, Checks, relative_spread, rotated,  # noqa: E402
                   simulator_options, spread)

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


def direct_calls(library: str, device: str) -> Calls:
    lib = ctypes.CDLL(library)
    lib.module_init.argtypes = [ctypes.c_char_p]
    lib.set_log_level(0)
    if lib.module_init(device.encode()) != 0:
        raise RuntimeError(f"cannot open {device}")

    def status() -> None:
        if lib.module_getStatus() != 0:
            raise RuntimeError("status query failed")

    return Calls(status)


def status_requests(sim: Simulator) -> int:
    return sum(1 for line in sim.requests() if line.startswith("enrolink-sim: status "))


def main() -> int:
    enrolinkd, simulator, library = sys.argv[1:4]
    per_client = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 8
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    total = per_client * count
    policy = str(CHECKOUT / "service" / "dbus" / "org.enrolink1.conf")
    logged = ["--delay", str(DELAY_MS)]  # their requests are counted from their logs
    one: list[float] = []  # per call, per round
    two: list[float] = []
    answered = True
    with PrivateBus(policy) as bus, Simulator(simulator, *logged) as first, \
            Simulator(simulator, *logged) as second, Simulator(simulator, *simulator_options()) as bare:
        with Service(enrolinkd, bus, {"door1": first.device, "door2": second.device}) as service:
            pids = [service.proc.pid, *service.workers()]
            enrolink_bus.Module("door1", bus=bus.address).status()
            enrolink_bus.Module("door2", bus=bus.address).status()
            direct = direct_calls(library, bare.device)
            direct.block(10)  # warm up, not counted
            direct.reset()
            base = [status_requests(first), status_requests(second)]
            memory = [resident_kib(pids)]

            def one_module() -> None:
                nonlocal answered
                wall, ok = clients(bus.address, ["door1"], per_client, count)
                one.append(wall / total)
                answered = answered and ok
                base[0] += total

            def two_modules() -> None:
                nonlocal answered
                wall, ok = clients(bus.address, ["door1", "door2"], per_client, count)
                two.append(wall / total)
                answered = answered and ok
                base[0] += total
                base[1] += total

            blocks = {"direct": lambda: direct.block(total), "one": one_module, "two": two_modules}
            for round_number in range(rounds):
                for name in rotated(list(blocks), round_number):
                    blocks[name]()
                memory.append(resident_kib(pids))
            answered = answered and [status_requests(first), status_requests(second)] == base

    bus_ratios = [bus_call / c_call for bus_call, c_call in zip(one, direct.walls)]
    two_ratios = [pair / alone for pair, alone in zip(two, one)]
    print(f"{rounds} rounds of {count} clients x {per_client} status calls, simulators answering "
          f"after {DELAY_MS} ms; per call, median (lowest to highest) over the rounds:")
    print("| Way | Per call (ms) |\n|---|---|")
    print(f"| direct C call, {total:,} a block | {spread(direct.walls, 1e3)} |")
    print(f"| one module through the bus, {count} x {per_client} | {spread(one, 1e3)} |")
    print(f"| two modules at once, 2 x {count} x {per_client} | {spread(two, 1e3)} (each module) |")
    print(f"every call answered once, in order: {answered}")
    print(f"service memory (KiB, service and workers): start {memory[0]}, after each round "
          f"{', '.join(str(kib) for kib in memory[1:])}")
    print(f"per call, bus against direct C: {spread(bus_ratios, 1, 4)} (target <= 1.05)")
    print(f"two modules against one: {spread(two_ratios, 1, 4)} (target <= 1.1)")
    checks = Checks()
    checks.no_call_under_a_step("direct C call", direct.quick, direct.calls)
    checks.no_block_under_a_step("through the bus, one module and two", one + two)
    checks.at_least_one("per call, bus against direct C", bus_ratios)
    checks.at_least_one("two modules against one", two_ratios, noise=relative_spread(one))
    return 1 if checks.failed() or not answered else 0


if __name__ == "__main__":
    sys.exit(main())
