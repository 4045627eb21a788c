#!/usr/bin/python3
"""What watching a line costs: `enrolink sniff` between a host and its module
against the floor of a bare relay of the same two pseudo-terminals
(bench/bare_relay.cpp) and against `socat -x -v`, the general tool people
use for a hex dump of a line.

Usage: relay_speed.py ENROLINK BARE_RELAY [--rounds N] [--mb MB] [--exchanges N]

This script plays both ends: the module on a pty of its own (the relay's
--device) and the host on the relay's link. Per relay and round, taking
turns:
  flood:    MB megabytes of 1 KiB frames from the host, as fast as the relay
            passes them to the module: throughput;
  exchange: status requests answered at once by the module, one at a time:
            the round trip, and the relay's CPU time per exchange.
The same exchanges without any relay (the host on the module's pty) give
the round trip's floor. Printed: medians, and the median of each round's
ratio to the bare relay (throughput, round trip, CPU) and to socat.
"""

from __future__ import annotations

import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decode_speed import frame  # noqa: E402  (the benchmarks' one frame builder)

STATUS_REQUEST = frame(0x11, b"")
STATUS_REPLY = frame(0x00, bytes([0x11, 0x00, 0x00]))  # status 0, answered
FLOOD_FRAME = frame(0x30, bytes(range(256)) * 3 + bytes(250))  # 1018 data bytes: 1 KiB
assert len(FLOOD_FRAME) == 1024


def read_exactly(fd: int, count: int) -> bytes:
    data = b""
    while len(data) < count:
        select.select([fd], [], [], 5)
        data += os.read(fd, count - len(data))
    return data


def cpu_seconds(pid: int) -> float:
    """CPU time of all the process's threads, from the scheduler's nanosecond
    counts (utime and stime tick in 10 ms steps, too coarse for one exchange)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
            total += int(stat.read().split()[0])
    return total / 1e9


class Line:
    """The module's pty, and a relay started on it (or none)."""

    def __init__(self, command: list[str] | None, folder: str) -> None:
        self.module, module_side = os.openpty()
        tty.setraw(self.module)
        device = os.ttyname(module_side)
        self.relay: subprocess.Popen[bytes] | None = None
        self.lost = 0  # bytes of a flood that never reached the module
        if command is None:
            self.host = module_side  # no relay: the host on the module's pty itself
            tty.setraw(self.host)
            return
        os.close(module_side)
        link = os.path.join(folder, "link")
        argv = [part.replace("DEVICE", device).replace("LINK", link) for part in command]
        self.relay = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(link):
                break
            time.sleep(0.01)
        self.host = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.host)
        time.sleep(0.05)  # the relay has its ends set up

    def close(self) -> None:
        os.close(self.host)
        if self.relay is not None:
            self.relay.terminate()
            self.relay.wait()
        os.close(self.module)

    def flood(self, megabytes: float) -> float:
        """Seconds to pass the frames from the host to the module."""
        count = max(1, int(megabytes * 1e6 / len(FLOOD_FRAME)))
        block = FLOOD_FRAME * 16
        total = count // 16 * len(block)

        def send() -> None:
            for _ in range(count // 16):
                os.write(self.host, block)

        started = time.perf_counter()
        sender = threading.Thread(target=send)
        sender.start()
        got = 0
        while got < total:
            ready, _, _ = select.select([self.module], [], [], 2)
            if not ready:
                break  # nothing for 2 s: the relay lost bytes (or holds them)
            got += len(os.read(self.module, 65536))
        elapsed = time.perf_counter() - started
        sender.join()
        if got != total:
            self.lost += total - got
            return float("nan")
        return total / 1e6 / elapsed

    def exchanges(self, count: int) -> tuple[float, float]:
        """Median round trip (s) and the relay's CPU seconds per exchange."""
        module_ready = threading.Event()
        stop = False

        def module() -> None:
            module_ready.set()
            while not stop:
                ready, _, _ = select.select([self.module], [], [], 0.2)
                if ready and read_exactly(self.module, len(STATUS_REQUEST)):
                    os.write(self.module, STATUS_REPLY)

        answering = threading.Thread(target=module)
        answering.start()
        module_ready.wait()
        cpu_before = cpu_seconds(self.relay.pid) if self.relay else 0.0
        trips = []
        for _ in range(count):
            started = time.perf_counter()
            os.write(self.host, STATUS_REQUEST)
            if read_exactly(self.host, len(STATUS_REPLY)) != STATUS_REPLY:
                raise RuntimeError("the answer came back changed")
            trips.append(time.perf_counter() - started)
        cpu = (cpu_seconds(self.relay.pid) - cpu_before) if self.relay else 0.0
        stop = True
        answering.join()
        return statistics.median(trips), cpu / count


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("enrolink")
    parser.add_argument("bare_relay")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mb", type=float, default=32.0)
    parser.add_argument("--exchanges", type=int, default=2000)
    args = parser.parse_args()
    relays: dict[str, list[str] | None] = {
        "no relay": None,
        "bare relay": [args.bare_relay, "DEVICE", "LINK"],
        "enrolink sniff": [args.enrolink, "sniff", "--device", "DEVICE", "--link", "LINK"],
        "enrolink sniff --json": [args.enrolink, "sniff", "--json", "--device", "DEVICE", "--link", "LINK"],
    }
    if shutil.which("socat"):
        relays["socat -x -v"] = ["socat", "-x", "-v", "PTY,link=LINK,raw,echo=0", "FILE:DEVICE,raw,echo=0"]
    rate: dict[str, list[float]] = {name: [] for name in relays}
    trip: dict[str, list[float]] = {name: [] for name in relays}
    cpu: dict[str, list[float]] = {name: [] for name in relays}
    lost: dict[str, int] = {name: 0 for name in relays}
    for round_number in range(args.rounds):
        names = list(relays)
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            with tempfile.TemporaryDirectory(prefix="enrolink-relay-") as folder:
                line = Line(relays[name], folder)
                try:
                    rate[name].append(line.flood(args.mb) if relays[name] is not None else float("nan"))
                    lost[name] += line.lost
                    round_trip, cpu_each = line.exchanges(args.exchanges)
                    trip[name].append(round_trip)
                    cpu[name].append(cpu_each)
                finally:
                    line.close()

    def median_rate(name: str) -> str:
        rates = [value for value in rate[name] if value == value]
        return f"{statistics.median(rates):.1f}" if rates else "—"

    def ratio(values: dict[str, list[float]], name: str, peer: str) -> str:
        pairs = [a / b for a, b in zip(values[name], values[peer]) if b == b and b != 0 and a == a]
        return f"{statistics.median(pairs):.2f}" if pairs else "—"

    print(f"{args.rounds} rounds taking turns; flood of {args.mb:g} MB of 1 KiB frames, "
          f"{args.exchanges} status exchanges a round; medians")
    print("| Relay | Flood MB/s | / bare relay | Round trip | Above no relay | / bare relay | / socat -x -v "
          "| Relay CPU per exchange | / bare relay | / socat -x -v |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    floor = statistics.median(trip["no relay"])
    has_socat = "socat -x -v" in relays
    for name in relays:
        if name == "no relay":
            print(f"| {name} | — | — | {floor * 1e6:.1f} µs | — | — | — | — | — | — |")
            continue
        median_trip = statistics.median(trip[name])
        print(f"| {name} | {median_rate(name)} | {ratio(rate, name, 'bare relay')} | "
              f"{median_trip * 1e6:.1f} µs | +{(median_trip - floor) * 1e6:.1f} µs | "
              f"{ratio(trip, name, 'bare relay')} | {ratio(trip, name, 'socat -x -v') if has_socat else '—'} | "
              f"{statistics.median(cpu[name]) * 1e6:.1f} µs | {ratio(cpu, name, 'bare relay')} | "
              f"{ratio(cpu, name, 'socat -x -v') if has_socat else '—'} |")
    for name, count in lost.items():
        if count:
            print(f"{name}: {count} bytes of the floods never reached the module (those rounds are left out)")


if __name__ == "__main__":
    main()
