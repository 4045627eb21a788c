#!/usr/bin/python3
"""The status query through the Python package and through C, in one run,
against one enrolink-sim that answers a fixed 5 ms after each request (so
that every call of each way waits exactly one 10 ms polling step, and the
rest is the way's own cost: see bench/steps.py).

Usage: python_status.py LIBRARY SIMULATOR [CALLS_PER_BLOCK] [ROUNDS]

Three ways of making the same call, in blocks that take turns (each round
starting with another way):
  C          lowlevel.module_getStatus(): the C function itself (through a
             bare ctypes call: no lock, no thread), on the C library's own
             opening of the port
  package    Module.status() from the main thread: its session, its lock, the
             hand-over to the package's worker thread, the wait in slices
  package/t  Module.status() from another thread: its session and lock, run
             in that thread
Per round, each package way's wall time and the process's CPU time (all its
threads; the simulator is a process of its own) per call above C's, and its
wall time against C's; prints their median, lowest and highest. Checks that
no call took less than one step and that each package way's median ratio to
C is at least 1 (it makes the same C call, and more): exit 1 when not.
"""

from __future__ import annotations

import os
import statistics
import sys
import threading
from collections.abc import Callable
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(CHECKOUT / "tests" / "support"), str(CHECKOUT / "bench")]

from simulator import Simulator  # noqa: E402  (the tests' enrolink-sim helper)
from steps import DELAY_MS, Calls, Checks, rotated, simulator_options, spread  # noqa: E402


def in_a_thread(calls: Calls, count: int) -> None:
    worker = threading.Thread(target=calls.block, args=(count,))
    worker.start()
    worker.join()


def main() -> int:
    library, simulator = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 9
    os.environ["ENROLINK_LIBRARY"] = library
    sys.path.insert(0, str(CHECKOUT / "python"))
    import enrolink
    from enrolink import lowlevel

    with Simulator(simulator, *simulator_options()) as sim:
        module = enrolink.Module(sim.device)
        if lowlevel.module_init(os.fsencode(sim.device)) != 0:  # no lock: both open it
            raise RuntimeError(f"cannot open {sim.device}")

        def c_status() -> None:
            if lowlevel.module_getStatus() != 0:
                raise RuntimeError("status query failed")

        ways = {"C": Calls(c_status), "package": Calls(module.status),
                "package/t": Calls(module.status)}
        blocks: dict[str, Callable[[int], None]] = {
            "C": ways["C"].block,
            "package": ways["package"].block,
            "package/t": lambda n: in_a_thread(ways["package/t"], n),
        }
        for run in blocks.values():  # warm up, not counted
            run(count // 10 + 1)
        for calls in ways.values():
            calls.reset()
        for round_number in range(rounds):
            for name in rotated(list(blocks), round_number):
                blocks[name](count)
        module.close()

    c = ways["C"]
    print(f"status query, {rounds} rounds of {count} calls each way, a module answering after "
          f"{DELAY_MS} ms;")
    print(f"C takes {statistics.median(c.walls) * 1e3:.3f} ms a call (median)")
    print("| Way, per call | wall above C (us) | CPU above C (us) | wall against C |")
    print("|---|---|---|---|")
    checks = Checks()
    for name in ("package", "package/t"):
        way = ways[name]
        walls = [mine - theirs for mine, theirs in zip(way.walls, c.walls)]
        cpus = [mine - theirs for mine, theirs in zip(way.cpus, c.cpus)]
        ratios = [mine / theirs for mine, theirs in zip(way.walls, c.walls)]
        print(f"| {name} | {spread(walls, 1e6, 0, '+')} | {spread(cpus, 1e6, 0, '+')} | "
              f"{spread(ratios, 1, 4)} |")
    print("(median, lowest to highest, over the rounds)")
    for name, way in ways.items():
        checks.no_call_under_a_step(name, way.quick, way.calls)
    for name in ("package", "package/t"):
        checks.at_least_one(f"{name} against C, wall per call",
                            [mine / theirs for mine, theirs in zip(ways[name].walls, c.walls)])
    return 1 if checks.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
