"""What the benchmarks of module calls hold to, so that none can flatter.

The library looks for an answer right after it sends a request, then sleeps
in 10 ms steps until the answer is there. An answer already queued at that
first look skips the step: a module that answers at once makes some calls
10 ms shorter, more of them the slower the caller is to look (a Python
caller more than a C one), and a way that does more work can come out
faster than the bare call. So every benchmark here runs enrolink-sim with
``--delay DELAY_MS``: the answer comes well after any caller's first look and
well before the first step ends, and every call of every way waits exactly
one step. The rest is each way's own cost.

Each benchmark also times its calls one by one where it can and counts
those under one step (which skipped it), and checks each ratio that must
be at least 1 (a way doing the same call with more work, against that
call): a median below 1 is a flattering measurement, said loudly on
standard error and in the exit status. A ratio of ways that differ only in
what runs in parallel (two modules at once against one) is held to 1 less
the spread of its floor's blocks in the same run, the noise; its steps are
held exactly, call by call.
"""

from __future__ import annotations

import statistics
import sys
import time
from collections.abc import Callable, Sequence

DELAY_MS = 5
STEP_S = 0.010


def simulator_options() -> list[str]:
    """enrolink-sim's options for a benchmark: quiet, answering after the
    fixed delay."""
    return ["--quiet", "--delay", str(DELAY_MS)]


def rotated(names: Sequence[str], round_number: int) -> list[str]:
    """``names`` starting at a different one each round, so that no way
    always runs first or after the same other."""
    shift = round_number % len(names)
    return [*names[shift:], *names[:shift]]


class Calls:
    """One way's calls, timed one by one: wall and CPU per call per block,
    and the calls that took less than one polling step."""

    def __init__(self, call: Callable[[], object], cpu: Callable[[], float] = time.process_time):
        self.call = call
        self.cpu = cpu
        self.reset()

    def reset(self) -> None:
        """Forgets every block so far (a warm-up)."""
        self.walls: list[float] = []  # per call, per block
        self.cpus: list[float] = []
        self.calls = 0
        self.quick = 0  # under one step: the step was skipped

    def block(self, count: int) -> None:
        quick = 0
        cpu_started = self.cpu()
        started = time.perf_counter()
        for _ in range(count):
            before = time.perf_counter()
            self.call()
            if time.perf_counter() - before < STEP_S:
                quick += 1
        self.walls.append((time.perf_counter() - started) / count)
        self.cpus.append((self.cpu() - cpu_started) / count)
        self.calls += count
        self.quick += quick


def relative_spread(values: Sequence[float]) -> float:
    """How far apart blocks of one way came, against their median."""
    return (max(values) - min(values)) / statistics.median(values)


def spread(values: Sequence[float], scale: float = 1.0, digits: int = 3, sign: str = "") -> str:
    """"median (lowest to highest)" of ``values`` times ``scale``."""
    def text(value: float) -> str:
        return f"{value * scale:{sign}.{digits}f}"

    return f"{text(statistics.median(values))} ({text(min(values))} to {text(max(values))})"


class Checks:
    """The checks a run must pass, printed as they are made; failed() tells
    whether any did not."""

    def __init__(self) -> None:
        self.failures: list[str] = []

    def _fail(self, line: str) -> None:
        self.failures.append(line)
        print(f"FLATTERING: {line}")
        print(f"FLATTERING MEASUREMENT: {line}", file=sys.stderr)

    def at_least_one(self, what: str, ratios: Sequence[float], noise: float = 0.0) -> None:
        """``ratios`` (one a block or a round) of a way that cannot be
        faster than its floor: their median must be at least 1. A way
        whose work is only in parallel with the floor's (two modules at
        once against one) is held to 1 less ``noise``, the floor's own
        spread from block to block in the same run: no figure can tell
        closer than that."""
        median = statistics.median(ratios)
        floor = 1 - noise
        line = (f"{what} >= {'1' if not noise else f'1 - {noise:.4f} (the noise)'}: median "
                f"{median:.4f} over {len(ratios)} blocks (lowest {min(ratios):.4f})")
        if median < floor:
            self._fail(line + f" is below {floor:.4f}")
        else:
            print(f"check: {line}: ok")

    def no_call_under_a_step(self, what: str, quick: int, calls: int) -> None:
        """``quick`` of ``calls`` took less than one polling step."""
        line = f"{what}: {quick} of {calls} calls under one 10 ms step"
        if quick:
            self._fail(line + " (they skipped it)")
        else:
            print(f"check: {line}: ok")

    def no_block_under_a_step(self, what: str, per_call: Sequence[float]) -> None:
        """Blocks whose calls cannot be timed one by one (many clients at
        once): ``per_call``, each block's time a call, must each be one
        step at least; one below means that some of its calls skipped it."""
        quick = sum(1 for value in per_call if value < STEP_S)
        line = f"{what}: {quick} of {len(per_call)} blocks under one 10 ms step a call"
        if quick:
            self._fail(line + " (some calls skipped it)")
        else:
            print(f"check: {line}: ok")

    def failed(self) -> bool:
        if self.failures:
            print(f"{len(self.failures)} checks failed: these figures flatter; do not use them",
                  file=sys.stderr)
        return bool(self.failures)
