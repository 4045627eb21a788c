#!/usr/bin/python3
"""Two modules driven at once from one Python program: each an enrolink-sim
of its own answering 1 ms after each request, each from a thread of its own,
looping through status, enrol, the user id list, the user's record and its
deletion, every result checked; against one module alone, taking turns, and
each thread's CPU time per call.

Usage: python_two_modules.py LIBRARY SIMULATOR [LOOPS] [ROUNDS]
"""

from __future__ import annotations

import os
import statistics
import sys
import threading
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(CHECKOUT / "tests" / "support"))

from simulator import Simulator  # noqa: E402  (the tests' enrolink-sim helper)

CALLS_PER_LOOP = 5


def drive(module: object, prefix: str, loops: int, cpu: list[float]) -> None:
    """``loops`` times through the five calls, every result checked; the
    thread's CPU seconds go to ``cpu``."""
    started = time.thread_time()
    for i in range(loops):
        name = f"{prefix}{i}"
        module.status()  # type: ignore[attr-defined]
        uid = module.enroll(name)  # type: ignore[attr-defined]
        if module.user_ids() != [uid]:  # type: ignore[attr-defined]
            raise RuntimeError(f"{prefix}: the id list after enrolling {name}")
        if module.user(uid).name != name:  # type: ignore[attr-defined]
            raise RuntimeError(f"{prefix}: the record of {name}")
        module.delete(uid)  # type: ignore[attr-defined]
    cpu.append(time.thread_time() - started)


def main() -> None:
    library, simulator = sys.argv[1], sys.argv[2]
    loops = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    os.environ["ENROLINK_LIBRARY"] = library
    sys.path.insert(0, str(CHECKOUT / "python"))
    import enrolink

    with Simulator(simulator, "--quiet", "--delay", "1") as first, \
            Simulator(simulator, "--quiet", "--delay", "1") as second:
        one, two = enrolink.Module(first.device), enrolink.Module(second.device)
        alone: list[float] = []
        pair: list[float] = []
        cpu: list[float] = []
        for _ in range(rounds):
            started = time.perf_counter()
            threading_cpu: list[float] = []
            solo = threading.Thread(target=drive, args=(one, "solo", loops, threading_cpu))
            solo.start()
            solo.join()
            alone.append(time.perf_counter() - started)
            started = time.perf_counter()
            threads = [threading.Thread(target=drive, args=(module, prefix, loops, threading_cpu))
                       for module, prefix in ((one, "north"), (two, "south"))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            pair.append(time.perf_counter() - started)
            cpu += [seconds / (loops * CALLS_PER_LOOP) for seconds in threading_cpu]
        one.close()
        two.close()
    print(f"{rounds} rounds; each module {loops} loops of {CALLS_PER_LOOP} calls, every result checked;")
    print("each module an enrolink-sim answering 1 ms after each request")
    print("| Way | Wall (median) | Ratio |\n|---|---|---|")
    print(f"| one module alone | {statistics.median(alone):.3f} s | 1.000 |")
    print(f"| two modules at once, a thread each | {statistics.median(pair):.3f} s | "
          f"{statistics.median(pair) / statistics.median(alone):.3f} |")
    print(f"CPU per call of a calling thread: {statistics.median(cpu) * 1e6:.0f} us (median), "
          f"{min(cpu) * 1e6:.0f} to {max(cpu) * 1e6:.0f} us")


if __name__ == "__main__":
    main()
