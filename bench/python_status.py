#!/usr/bin/python3
"""The status query through the Python package and through C, in one run,
against one enrolink-sim that answers 1 ms after each request (so that every
call of each way waits exactly one 10 ms polling step, and the rest is the
way's own cost).

Usage: python_status.py LIBRARY SIMULATOR [CALLS_PER_BLOCK] [ROUNDS]

Three ways of making the same call, in blocks that take turns:
  C          lowlevel.module_getStatus(): the C function itself (through a
             bare ctypes call: no lock, no thread), on the C library's own
             opening of the port
  package    Module.status() from the main thread: its session, its lock, the
             hand-over to the package's worker thread, the wait in slices
  package/t  Module.status() from another thread: its session and lock, run
             in that thread
Per pair of blocks, each package way's wall time and the process's CPU time
(all its threads; the simulator is a process of its own) per call above C's;
prints their min, median and max.
"""

from __future__ import annotations

import os
import statistics
import sys
import threading
import time
from collections.abc import Callable
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(CHECKOUT / "tests" / "support"))

from simulator import Simulator  # noqa: E402  (the tests' enrolink-sim helper)

Cost = tuple[float, float]  # wall and CPU seconds per call


def per_call(call: Callable[[], object], count: int) -> Cost:
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        call()
    return (time.perf_counter() - wall) / count, (time.process_time() - cpu) / count


def in_a_thread(call: Callable[[], object], count: int) -> Cost:
    result: list[Cost] = []
    worker = threading.Thread(target=lambda: result.append(per_call(call, count)))
    worker.start()
    worker.join()
    return result[0]


def spread(values: list[float]) -> str:
    return ", ".join(f"{v * 1e6:+.0f}" for v in (min(values), statistics.median(values), max(values)))


def main() -> None:
    library, simulator = sys.argv[1], sys.argv[2]
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 9
    os.environ["ENROLINK_LIBRARY"] = library
    sys.path.insert(0, str(CHECKOUT / "python"))
    import enrolink
    from enrolink import lowlevel

    with Simulator(simulator, "--quiet", "--delay", "1") as sim:
        module = enrolink.Module(sim.device)
        if lowlevel.module_init(os.fsencode(sim.device)) != 0:  # no lock: both open it
            raise RuntimeError(f"cannot open {sim.device}")

        def c_status() -> None:
            if lowlevel.module_getStatus() != 0:
                raise RuntimeError("status query failed")

        ways: dict[str, Callable[[], Cost]] = {
            "C": lambda: per_call(c_status, calls),
            "package": lambda: per_call(module.status, calls),
            "package/t": lambda: in_a_thread(module.status, calls),
        }
        for measure in ways.values():  # warm up
            measure()
        costs: dict[str, list[Cost]] = {name: [] for name in ways}
        for round_number in range(rounds):
            names = list(ways)
            names = names[round_number % len(names):] + names[: round_number % len(names)]
            for name in names:
                costs[name].append(ways[name]())
        module.close()

    c_wall = statistics.median(wall for wall, _ in costs["C"])
    print(f"status query, {rounds} rounds of {calls} calls each way, a module answering after 1 ms;")
    print(f"C takes {c_wall * 1e3:.3f} ms a call (median)")
    print("| Way, above C per call (us) | wall: min, median, max | CPU: min, median, max |")
    print("|---|---|---|")
    for name in ("package", "package/t"):
        walls = [way[0] - c[0] for way, c in zip(costs[name], costs["C"])]
        cpus = [way[1] - c[1] for way, c in zip(costs[name], costs["C"])]
        print(f"| {name} | {spread(walls)} | {spread(cpus)} |")


if __name__ == "__main__":
    main()
