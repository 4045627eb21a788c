#!/usr/bin/python3
"""How fast `enrolink decode` reads a session, against the plain tools that
read the same bytes: `xxd -p` over the raw bytes, `xxd -r -p` over the
capture (it reads the capture's hex digits, and its times as hex too); and
how it copes with hostile input.

Usage: decode_speed.py [--rounds N] [--mb MB] ENROLINK [ENROLINK...]

One made-up session of MB megabytes of frames (the module's commands and
answers in their real sizes, now and then a few stray bytes) is written as
raw bytes, as a sniff capture and as a library trace. Two
hostile traces beside it: a "recv start" block that never ends (MB megabytes
of frame bytes), and a line of "module_recv Error" repeated over MB
megabytes. Each ENROLINK (a path to the tool; more than one compares builds)
and each peer reads each file to /dev/null, taking turns within each round.
Prints per way: the median time, the throughput in MB/s of its input, the
largest resident set, and the median of each round's ratio of the tool's
throughput to its peer's (the plain tool over the same bytes; for a trace,
the 200 MB/s a trace should at least be read at).
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

TRACE_FLOOR_MB_S = 200.0  # what a trace should at least be read at

TRACE_COMMAND = "\ncmd = {}\n"
SEND = ("\n-------------send start ------------\n", "\n-------------send end -------------\n")
RECV = ("\n-------------recv start-------------\n", "\n-------------recv end -------------\n")


def frame(msg_id: int, data: bytes) -> bytes:
    head = bytes([msg_id, len(data) >> 8, len(data) & 0xFF])
    check = 0
    for byte in head + data:
        check ^= byte
    return b"\xef\xaa" + head + data + bytes([check])


def exchanges(rng: random.Random) -> tuple[str, bytes, bytes]:
    """One command of a session: the library function, request, answer."""
    which = rng.randrange(8)
    user = bytes([0, rng.randrange(1, 256)])
    record = user + rng.randbytes(16).hex().encode() + bytes([1])
    if which <= 2:
        return "module_getStatus", frame(0x11, b""), frame(0, bytes([0x11, 0, 0]))
    if which == 3:
        return "module_getUserInfo", frame(0x22, user), frame(0, bytes([0x22, 0]) + record)
    if which == 4:
        count = rng.randrange(256)
        ids = b"".join(bytes([0, i]) for i in range(count))
        return "module_getAllUserId", frame(0x24, b""), frame(0, bytes([0x24, 0, count]) + ids)
    if which == 5:
        return "module_getVersion", frame(0x30, b""), frame(0, bytes([0x30, 0]) + b"enrolink-sim 1.0".ljust(32, b"\0"))
    if which == 6:
        return "module_verify", frame(0x12, b"\x00\x01"), frame(0, bytes([0x12, 0]) + record)
    return "module_deleteUser", frame(0x20, user), frame(0, bytes([0x20, 0]))


def trace_bytes(data: bytes) -> str:
    return "".join(f"0x{byte:x}\t" for byte in data)


def write_inputs(folder: str, megabytes: float) -> dict[str, str]:
    rng = random.Random(23)
    target = int(megabytes * 1e6)
    paths = {name: os.path.join(folder, name) for name in
             ("session.raw", "session.capture", "session.trace",
              "endless-block.trace", "repeated-errors.trace")}
    raw = bytearray()
    capture = ["# enrolink capture v1\n"]
    trace: list[str] = []
    now_us = 1_766_075_040_000_000
    while len(raw) < target:
        function, request, answer = exchanges(rng)
        if rng.randrange(20) == 0:
            answer = rng.randbytes(3) + answer  # noise before the answer
        raw += request + answer
        capture.append(f"{now_us // 1000000}.{now_us % 1000000:06d} > {request.hex(' ')}\n")
        now_us += 1200
        capture.append(f"{now_us // 1000000}.{now_us % 1000000:06d} < {answer.hex(' ')}\n")
        now_us += 10_000
        trace.append(TRACE_COMMAND.format(function) + SEND[0] + trace_bytes(request) + SEND[1]
                     + RECV[0] + trace_bytes(answer) + RECV[1])
    with open(paths["session.raw"], "wb") as out:
        out.write(raw)
    with open(paths["session.capture"], "w") as out:
        out.write("".join(capture))
    with open(paths["session.trace"], "w") as out:
        out.write("".join(trace))
    # A block that never ends: frame after frame, a line of bytes each.
    status_line = trace_bytes(frame(0, bytes([0x11, 0, 0]))) + "\n"
    with open(paths["endless-block.trace"], "w") as out:
        out.write(TRACE_COMMAND.format("module_getStatus") + RECV[0])
        out.write(status_line * (target // len(status_line)))
    with open(paths["repeated-errors.trace"], "w") as out:
        error = "module_recv Error"
        out.write(error * (target // len(error)) + "\n")
    return paths


def run(command: list[str], path: str, folder: str) -> tuple[float, int]:
    """Seconds taken, and the largest resident set (KiB) of the command, as
    GNU time measures it (this script's own children would count its memory:
    Linux keeps a process's largest resident set across exec)."""
    report = os.path.join(folder, "rss")
    with open(path, "rb") as source, open(os.devnull, "wb") as sink:
        started = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *command], stdin=source, stdout=sink,
                       check=True)
        elapsed = time.perf_counter() - started
    with open(report) as rss:
        return elapsed, int(rss.read().split()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mb", type=float, default=16.0)
    parser.add_argument("tools", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="enrolink-decode-") as folder:
        paths = write_inputs(folder, args.mb)
        # name: (command, input, peer's name or None for the trace floor)
        ways: dict[str, tuple[list[str], str, str | None]] = {
            "xxd -p, raw bytes": (["xxd", "-p"], paths["session.raw"], "xxd -p, raw bytes"),
            "xxd -r -p, capture": (["xxd", "-r", "-p"], paths["session.capture"], "xxd -r -p, capture"),
        }
        for tool in args.tools:
            label = tool if len(args.tools) > 1 else "enrolink"
            ways[f"{label} decode --raw, raw bytes"] = (
                [tool, "decode", "--raw", "-"], paths["session.raw"], "xxd -p, raw bytes")
            ways[f"{label} decode --raw, capture"] = (
                [tool, "decode", "--raw", "-"], paths["session.capture"], "xxd -r -p, capture")
            ways[f"{label} decode, trace"] = ([tool, "decode", "-"], paths["session.trace"], None)
            ways[f"{label} decode, endless recv block"] = (
                [tool, "decode", "-"], paths["endless-block.trace"], None)
            ways[f"{label} decode, repeated module_recv Error"] = (
                [tool, "decode", "-"], paths["repeated-errors.trace"], None)
        seconds: dict[str, list[float]] = {name: [] for name in ways}
        memory: dict[str, int] = {name: 0 for name in ways}
        for round_number in range(args.rounds):
            names = list(ways)
            shift = round_number % len(names)
            for name in names[shift:] + names[:shift]:
                command, path, _ = ways[name]
                elapsed, rss = run(command, path, folder)
                seconds[name].append(elapsed)
                memory[name] = max(memory[name], rss)
                print(f"  round {round_number + 1}: {name}: {elapsed:.3f} s", file=sys.stderr)

        def mb_s(name: str, i: int) -> float:
            return os.path.getsize(ways[name][1]) / 1e6 / seconds[name][i]

        print(f"{args.mb:g} MB of session, {args.rounds} rounds taking turns; medians")
        print("| Way | Input | Time | MB/s | Largest RSS | Ratio to peer | Peer |")
        print("|---|---|---|---|---|---|---|")
        for name, (_, path, peer) in ways.items():
            rates = [mb_s(name, i) for i in range(args.rounds)]
            if peer is None:
                ratios = [rate / TRACE_FLOOR_MB_S for rate in rates]
                peer_name = f"{TRACE_FLOOR_MB_S:g} MB/s"
            else:
                ratios = [rates[i] / mb_s(peer, i) for i in range(args.rounds)]
                peer_name = peer
            print(f"| {name} | {os.path.getsize(path) / 1e6:.1f} MB | {statistics.median(seconds[name]):.3f} s | "
                  f"{statistics.median(rates):.1f} | {memory[name] / 1024:.1f} MiB | "
                  f"{statistics.median(ratios):.2f} | {peer_name} |")


if __name__ == "__main__":
    main()
