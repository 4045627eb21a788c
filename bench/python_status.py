#!/usr/bin/python3
"""The status query through the Python package and through C, in one run,
against one enrolink-sim that answers at once.

Usage: python_status.py LIBRARY SIMULATOR [CALLS_PER_BLOCK] [ROUNDS]

Three ways of making the same call, in blocks that take turns:
  C          lowlevel.module_getStatus(): the C function itself (through a
             bare ctypes call: no lock, no capture, no thread)
  package    Module.status() from the main thread: lock, capture of the
             library's lines, a worker thread, the wait in slices
  package/t  Module.status() from another thread: lock and capture, run in
             that thread
Prints the median wall time per call of each and the ratio to C.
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


def per_call(call: Callable[[], object], count: int) -> float:
    started = time.perf_counter()
    for _ in range(count):
        call()
    return (time.perf_counter() - started) / count


def in_a_thread(call: Callable[[], object], count: int) -> float:
    result: list[float] = []
    worker = threading.Thread(target=lambda: result.append(per_call(call, count)))
    worker.start()
    worker.join()
    return result[0]


def main() -> None:
    library, simulator = sys.argv[1], sys.argv[2]
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 7
    os.environ["ENROLINK_LIBRARY"] = library
    sys.path.insert(0, str(CHECKOUT / "python"))
    import enrolink
    from enrolink import lowlevel

    with Simulator(simulator, "--quiet") as sim:
        module = enrolink.Module(sim.device)

        def c_status() -> None:
            if lowlevel.module_getStatus() != 0:
                raise RuntimeError("status query failed")

        ways: dict[str, Callable[[], float]] = {
            "C": lambda: per_call(c_status, calls),
            "package": lambda: per_call(module.status, calls),
            "package/t": lambda: in_a_thread(module.status, calls),
        }
        for measure in ways.values():  # warm up
            measure()
        times: dict[str, list[float]] = {name: [] for name in ways}
        for round_number in range(rounds):
            names = list(ways)
            names = names[round_number % len(names):] + names[: round_number % len(names)]
            for name in names:
                times[name].append(ways[name]())

    c_median = statistics.median(times["C"])
    print(f"status query, {rounds} rounds of {calls} calls each way (medians):")
    print("| Way | Wall per call | Ratio to C | Above C |")
    print("|---|---|---|---|")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"| {name} | {median * 1e3:.3f} ms | {median / c_median:.4f} | {(median - c_median) * 1e6:+.0f} us |")


if __name__ == "__main__":
    main()
