#!/usr/bin/python3
"""Two modules driven at once from one Python program: each an enrolink-sim
of its own answering a fixed 5 ms after each request (every call waits
exactly one 10 ms polling step: see bench/steps.py), each from a thread of
its own, looping through status, enrol, the user id list, the user's record
and its deletion, every result checked; against one module alone, the two
ways taking turns (which goes first alternates), and each thread's CPU time
per call.

Usage: python_two_modules.py LIBRARY SIMULATOR [LOOPS] [ROUNDS]

Each call is timed: none may take less than one step. Two modules at once
cannot take less time than one alone (each does the same work, and they
share the interpreter), but their work runs in parallel, so the median of
the rounds' ratios is held to 1 less the spread of the alone blocks (the
noise of this run). Either failing is said loudly, and the exit status is 1.
"""

from __future__ import annotations

import os
import statistics
import sys
import threading
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(CHECKOUT / "tests" / "support"), str(CHECKOUT / "bench")]

from simulator import Simulator  # noqa: E402  (the tests' enrolink-sim helper)
from steps import DELAY_MS, STEP_S, Checks, relative_spread, simulator_options, spread  # noqa: E402,E501

CALLS_PER_LOOP = 5


class Driver:
    """One thread's loops on one module: its CPU seconds per call, and its
    calls under one step."""

    def __init__(self, module: object, prefix: str, loops: int) -> None:
        self.module, self.prefix, self.loops = module, prefix, loops
        self.cpu_per_call = 0.0
        self.quick = 0

    def timed(self, call, *args):  # type: ignore[no-untyped-def]
        started = time.perf_counter()
        result = call(*args)
        if time.perf_counter() - started < STEP_S:
            self.quick += 1
        return result

    def run(self) -> None:
        """``loops`` times through the five calls, every result checked."""
        module = self.module
        started = time.thread_time()
        for i in range(self.loops):
            name = f"{self.prefix}{i}"
            self.timed(module.status)  # type: ignore[attr-defined]
            uid = self.timed(module.enroll, name)  # type: ignore[attr-defined]
            if self.timed(module.user_ids) != [uid]:  # type: ignore[attr-defined]
                raise RuntimeError(f"{self.prefix}: the id list after enrolling {name}")
            if self.timed(module.user, uid).name != name:  # type: ignore[attr-defined]
                raise RuntimeError(f"{self.prefix}: the record of {name}")
            self.timed(module.delete, uid)  # type: ignore[attr-defined]
        self.cpu_per_call = (time.thread_time() - started) / (self.loops * CALLS_PER_LOOP)


def at_once(drivers: list[Driver]) -> float:
    """The wall seconds of ``drivers`` run together, a thread each."""
    threads = [threading.Thread(target=driver.run) for driver in drivers]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - started


def main() -> int:
    library, simulator = sys.argv[1], sys.argv[2]
    loops = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    os.environ["ENROLINK_LIBRARY"] = library
    sys.path.insert(0, str(CHECKOUT / "python"))
    import enrolink

    with Simulator(simulator, *simulator_options()) as first, \
            Simulator(simulator, *simulator_options()) as second:
        one, two = enrolink.Module(first.device), enrolink.Module(second.device)
        at_once([Driver(one, "warm", loops // 10 + 1)])
        alone: list[float] = []
        pair: list[float] = []
        drivers: list[Driver] = []

        def solo() -> None:
            drivers.append(Driver(one, "solo", loops))
            alone.append(at_once(drivers[-1:]))

        def both() -> None:
            drivers.extend([Driver(one, "north", loops), Driver(two, "south", loops)])
            pair.append(at_once(drivers[-2:]))

        for round_number in range(rounds):
            for run in ((solo, both) if round_number % 2 == 0 else (both, solo)):
                run()
        one.close()
        two.close()

    ratios = [p / a for p, a in zip(pair, alone)]
    cpu = [driver.cpu_per_call for driver in drivers]
    calls = loops * CALLS_PER_LOOP
    print(f"{rounds} rounds; each module {loops} loops of {CALLS_PER_LOOP} calls, every result "
          f"checked;")
    print(f"each module an enrolink-sim answering {DELAY_MS} ms after each request; median "
          f"(lowest to highest) over the rounds")
    print("| Way | Wall | Against one alone |\n|---|---|---|")
    print(f"| one module alone, {calls:,} calls | {spread(alone, 1, 3)} s | 1 |")
    print(f"| two modules at once, a thread each, {calls:,} calls each | {spread(pair, 1, 3)} s | "
          f"{spread(ratios, 1, 4)} |")
    print(f"CPU per call of a calling thread: {spread(cpu, 1e6, 0)} us")
    checks = Checks()
    checks.no_call_under_a_step("every thread", sum(d.quick for d in drivers),
                                sum(d.loops * CALLS_PER_LOOP for d in drivers))
    checks.at_least_one("two modules at once against one alone, wall", ratios,
                        noise=relative_spread(alone))
    return 1 if checks.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
