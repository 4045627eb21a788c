#!/usr/bin/python3
"""The tool's start-up: `enrolink --device DEV status` against the smallest C
host doing one status query (bench/c_status_host.c), in one run, against one
enrolink-sim that answers a fixed 5 ms after each request.

Usage: tool_startup.py SIMULATOR C_HOST TOOL [OTHER_TOOL] [RUNS_PER_BLOCK] [ROUNDS]

The simulator answers each request after 5 ms, so that every run waits one
10 ms polling step (see bench/steps.py). Each way runs as a program of its
own, in blocks that take turns; per run
its wall time (from the spawn to its exit) and its CPU time (user and
system, from wait4). OTHER_TOOL, when given, is another build of the tool
(the one before a change, say), measured in the same run. Prints the
medians and the ratios to the C host, and how many times each opened the
port (counted with strace when it is installed). Checks that no run took
less than one step, and that each tool's median ratio to the C host (a
program making the same query with less around it) is at least 1; exit 1
when not.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHECKOUT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(CHECKOUT / "tests" / "support"), str(CHECKOUT / "bench")]

from simulator import Simulator  # noqa: E402  (the tests' enrolink-sim helper)
from steps import STEP_S, Checks, simulator_options  # noqa: E402


def one_run(argv: list[str]) -> tuple[float, float]:
    """Wall and CPU seconds of one run of ``argv``, which must succeed."""
    started = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv} failed")
    return wall, usage.ru_utime + usage.ru_stime


def opens_of(argv: list[str], device: str) -> int | None:
    """How many times ``argv`` opened ``device`` (or the node behind it)."""
    if shutil.which("strace") is None:
        return None
    with tempfile.NamedTemporaryFile(mode="r") as trace:
        subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", trace.name, *argv],
                       check=True, stdout=subprocess.DEVNULL)
        return sum(1 for line in trace if f'"{device}"' in line)


def main() -> int:
    simulator, c_host, tool = sys.argv[1:4]
    rest = sys.argv[4:]
    other = rest.pop(0) if rest and not rest[0].isdigit() else None
    runs = int(rest[0]) if rest else 40
    rounds = int(rest[1]) if len(rest) > 1 else 15
    # Answering after 5 ms, the module is never there at the first check of
    # the queue and always there at the second: every run waits exactly one
    # 10 ms polling step, and the rest is the programs' own cost. (Answering
    # at once, a run waits one step or none, by the luck of scheduling.)
    with Simulator(simulator, *simulator_options()) as sim:
        ways = {"C host": [c_host, sim.device],
                "enrolink status": [tool, "--device", sim.device, "status"]}
        if other is not None:
            ways["enrolink status (other build)"] = [other, "--device", sim.device, "status"]
        for argv in ways.values():
            one_run(argv)  # warm up: page cache, dynamic loader
        walls: dict[str, list[float]] = {name: [] for name in ways}
        cpus: dict[str, list[float]] = {name: [] for name in ways}
        quick: dict[str, int] = {name: 0 for name in ways}  # runs under one step
        for round_number in range(rounds):
            names = list(ways)
            names = names[round_number % len(names):] + names[: round_number % len(names)]
            for name in names:
                block = [one_run(ways[name]) for _ in range(runs)]
                quick[name] += sum(1 for wall, _ in block if wall < STEP_S)
                walls[name].append(statistics.median(wall for wall, _ in block))
                cpus[name].append(statistics.median(cpu for _, cpu in block))
        opens = {name: opens_of(argv, sim.device) for name, argv in ways.items()}

    c_wall = statistics.median(walls["C host"])
    c_cpu = statistics.median(cpus["C host"])
    print(f"one status query as a program, {rounds} rounds of {runs} runs each way (medians):")
    print("| Program | Wall | Ratio | Ratio per round (median, lowest to highest) | CPU | Ratio |"
          " Opens of the port |")
    print("|---|---|---|---|---|---|---|")
    for name in ways:
        wall, cpu = statistics.median(walls[name]), statistics.median(cpus[name])
        # Each round's blocks ran next to each other: their ratio is less
        # moved by the load of a shared machine drifting between rounds.
        paired = [mine / c for mine, c in zip(walls[name], walls["C host"])]
        print(f"| {name} | {wall * 1e3:.2f} ms | {wall / c_wall:.3f} | "
              f"{statistics.median(paired):.3f} ({min(paired):.3f} to {max(paired):.3f}) | "
              f"{cpu * 1e3:.2f} ms | {cpu / c_cpu:.2f} | "
              f"{opens[name] if opens[name] is not None else '?'} |")
    checks = Checks()
    for name in ways:
        checks.no_call_under_a_step(f"{name}, runs", quick[name], rounds * runs)
    for name in list(ways)[1:]:
        checks.at_least_one(f"{name} against the C host, wall a run",
                            [mine / c for mine, c in zip(walls[name], walls["C host"])])
    return 1 if checks.failed() else 0


if __name__ == "__main__":
    sys.exit(main())
