#!/usr/bin/python3
"""enrolinkd with 1, 2 and 4 modules at once, and with one module silent,
on a private bus against enrolink-sim processes that answer each request
after a fixed delay (so no call skips the library's 10 ms step).

Usage: service_modules.py SIMULATOR ENROLINKD [ENROLINKD...] [--calls N] [--rounds R]

Each ENROLINKD (another build of the service, say) runs the same parts, the
builds taking turns round by round so that the machine's load falls on all
alike. A part is one client per module, each making N status calls one
after the other, all clients at once. Printed per build, medians over the
rounds: the wall time per call with 1, 2 and 4 modules and its ratio to one
module; the service's CPU time per call (its process and any process it
started, from /proc); its resident memory with 4 modules; and the answering
module's time per call beside a silent one (whose every status call waits
out its budget) against the same module alone.
"""

from __future__ import annotations

import os
import statistics
import sys
import threading
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(CHECKOUT / "tests" / "support")]

from jeepney import DBusAddress, new_method_call  # type: ignore[import]  # noqa: E402
from jeepney.io.blocking import open_dbus_connection  # type: ignore[import]  # noqa: E402
from private_bus import PrivateBus, Service  # noqa: E402
from simulator import Simulator  # noqa: E402

DELAY_MS = "5"
TICKS = os.sysconf("SC_CLK_TCK")


def family(pid: int) -> list[int]:
    """`pid` and every process below it."""
    found = [pid]
    for task in Path(f"/proc/{pid}/task").iterdir():
        children = task / "children"
        if children.exists():
            for child in children.read_text().split():
                found += family(int(child))
    return found


def cpu_seconds(pids: list[int]) -> float:
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except FileNotFoundError:
            pass
    return total / TICKS


def resident_kib(pids: list[int]) -> int:
    total = 0
    for pid in pids:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total


def status_calls(address: str, module: str, calls: int, start: threading.Barrier,
                 times: dict[str, float]) -> None:
    connection = open_dbus_connection(bus=address)
    target = DBusAddress(f"/org/enrolink1/modules/{module}", bus_name="org.enrolink1",
                         interface="org.enrolink1.Module")
    start.wait()
    began = time.perf_counter()
    for _ in range(calls):
        connection.send_and_get_reply(new_method_call(target, "Status"), timeout=30)
    times[module] = (time.perf_counter() - began) / calls
    connection.close()


def together(address: str, modules: list[str], calls: int) -> dict[str, float]:
    """Every module's time per call, one client each, all at once."""
    times: dict[str, float] = {}
    start = threading.Barrier(len(modules))
    threads = [threading.Thread(target=status_calls, args=(address, module, calls, start, times))
               for module in modules]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return times


def one_round(enrolinkd: str, simulator: str, calls: int) -> dict[str, float]:
    policy = str(CHECKOUT / "service" / "dbus" / "org.enrolink1.conf")
    sims = [Simulator(simulator, "--quiet", "--delay", DELAY_MS) for _ in range(4)]
    silent = Simulator(simulator, "--quiet", "--delay", "100000")
    try:
        with PrivateBus(policy, loose=True) as bus:
            modules = {f"door{n}": sim.device for n, sim in enumerate(sims, 1)}
            modules["silent"] = silent.device
            with Service(enrolinkd, bus, modules) as service:
                together(bus.address, list(modules)[:4], 1)  # every module online
                result: dict[str, float] = {}
                for count in (1, 2, 4):
                    pids = family(service.proc.pid)
                    cpu = cpu_seconds(pids)
                    times = together(bus.address, [f"door{n}" for n in range(1, count + 1)], calls)
                    result[f"cpu{count}"] = (cpu_seconds(pids) - cpu) / (count * calls)
                    result[f"wall{count}"] = max(times.values())
                result["rss4"] = resident_kib(family(service.proc.pid))
                alone = together(bus.address, ["door1"], calls)["door1"]
                stop = threading.Event()

                def keep_silent_busy() -> None:
                    connection = open_dbus_connection(bus=bus.address)
                    target = DBusAddress("/org/enrolink1/modules/silent", bus_name="org.enrolink1",
                                         interface="org.enrolink1.Module")
                    while not stop.is_set():
                        connection.send_and_get_reply(new_method_call(target, "Status"), timeout=30)
                    connection.close()

                busy = threading.Thread(target=keep_silent_busy)
                busy.start()
                time.sleep(0.05)
                beside = together(bus.address, ["door1"], calls)["door1"]
                stop.set()
                busy.join()
                result["alone"] = alone
                result["beside_silent"] = beside
                return result
    finally:
        for sim in [*sims, silent]:
            sim.stop()


def main() -> int:
    args = sys.argv[1:]
    calls, rounds = 200, 3
    if "--calls" in args:
        at = args.index("--calls")
        calls = int(args[at + 1])
        del args[at:at + 2]
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    simulator, builds = args[0], args[1:]
    results: dict[str, list[dict[str, float]]] = {build: [] for build in builds}
    for _ in range(rounds):
        for build in builds:
            results[build].append(one_round(build, simulator, calls))
    print(f"{calls} status calls per client, simulator delay {DELAY_MS} ms, "
          f"median of {rounds} rounds")
    for build in builds:
        median = {key: statistics.median(r[key] for r in results[build]) for key in results[build][0]}
        print(f"{build}:")
        print("  wall per call: " + ", ".join(
            f"{n} module{'s' if n > 1 else ''} {median[f'wall{n}'] * 1000:.2f} ms" for n in (1, 2, 4))
              + f"; 2/1 {median['wall2'] / median['wall1']:.3f}x, 4/1 "
              f"{median['wall4'] / median['wall1']:.3f}x")
        print("  service CPU per call: " + ", ".join(
            f"{n} modules {median[f'cpu{n}'] * 1e6:.0f} us" for n in (1, 2, 4)))
        print(f"  resident memory with 5 modules: {median['rss4']:.0f} KiB")
        print(f"  beside a silent module: {median['beside_silent'] * 1000:.2f} ms per call, alone "
              f"{median['alone'] * 1000:.2f} ms ({median['beside_silent'] / median['alone']:.3f}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
