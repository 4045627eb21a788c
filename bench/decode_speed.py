#!/usr/bin/python3
"""How fast `enrolink decode` reads a session, against the plain tools that
read the same bytes: `xxd -p` over raw bytes and over a trace, `xxd -r -p`
over a capture (it reads the capture's hex digits, and its times as hex
too); and how it copes with hostile input.

Usage: decode_speed.py [--rounds N] [--mb MB] [--busy] [--keep FOLDER]
                       ENROLINK [ENROLINK...]

One made-up session of MB megabytes of frames (the module's commands and
answers in their real sizes, now and then a few stray bytes) is written as
raw bytes, as a sniff capture and as a library trace; beside it a line of
nothing but status polling (a whole exchange every 15 bytes) as raw bytes
and as a capture. Two hostile traces: a "recv start" block that never ends
(MB megabytes of frame bytes), and a line of "module_recv Error" repeated
over MB megabytes. Each ENROLINK (a path to the tool; more than one
compares builds) and each peer reads each file to /dev/null, taking turns
within each round. Prints per way: the median time, the throughput in MB/s
of its input, the largest resident set, and the median of each round's
ratio of the tool's throughput to its peer's (the plain tool over the same
bytes).

--busy runs one busy loop per processor (`nproc`) while it measures, for
the figures of a loaded machine. --keep writes the inputs into FOLDER and
leaves them there. With more than one ENROLINK, each one's output of every
input, as text and as --json, is compared with the first one's: a
difference is told and fails the run.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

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
             ("session.raw", "session.capture", "session.trace", "polling.raw", "polling.capture",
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
    # Status polling: a request and its answer, 15 bytes, again and again.
    request, answer = frame(0x11, b""), frame(0, bytes([0x11, 0, 0]))
    count = target // (len(request) + len(answer))
    with open(paths["polling.raw"], "wb") as out:
        out.write((request + answer) * count)
    with open(paths["polling.capture"], "w") as out:
        out.write("# enrolink capture v1\n")
        lines = []
        for i in range(count):
            sent_us = now_us + i * 20_000
            answered_us = sent_us + 1_300
            lines.append(f"{sent_us // 1000000}.{sent_us % 1000000:06d} > {request.hex(' ')}\n"
                         f"{answered_us // 1000000}.{answered_us % 1000000:06d} < {answer.hex(' ')}\n")
        out.write("".join(lines))
    # A block that never ends: frame after frame, a line of bytes each.
    status_line = trace_bytes(frame(0, bytes([0x11, 0, 0]))) + "\n"
    with open(paths["endless-block.trace"], "w") as out:
        out.write(TRACE_COMMAND.format("module_getStatus") + RECV[0])
        out.write(status_line * (target // len(status_line)))
    with open(paths["repeated-errors.trace"], "w") as out:
        error = "module_recv Error"
        out.write(error * (target // len(error)) + "\n")
    return paths


def busy_loops() -> list[subprocess.Popen]:
    """One process per processor that spins until it is ended."""
    return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]


def output_digest(command: list[str], path: str) -> str:
    with open(path, "rb") as source:
        out = subprocess.run(command, stdin=source, stdout=subprocess.PIPE, check=True).stdout
    return hashlib.sha256(out).hexdigest()


def compare_outputs(tools: list[str], paths: dict[str, str]) -> bool:
    """Whether every tool writes what the first one writes, for every input,
    as text and as JSON."""
    same = True
    for name, path in paths.items():
        reading = ["decode", "--raw", "-"] if not name.endswith(".trace") else ["decode", "-"]
        for mode in ([], ["--json"]):
            digests = [output_digest([tool, *reading, *mode], path) for tool in tools]
            for tool, digest in zip(tools[1:], digests[1:]):
                if digest != digests[0]:
                    print(f"{tool} {' '.join(reading + mode)} < {name}: output differs from {tools[0]}'s")
                    same = False
    if same:
        print(f"outputs identical: {len(paths)} inputs, text and --json, {len(tools)} builds")
    return same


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
    parser.add_argument("--busy", action="store_true", help="a busy loop per processor meanwhile")
    parser.add_argument("--keep", metavar="FOLDER", help="write the inputs here and keep them")
    parser.add_argument("tools", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="enrolink-decode-") as scratch:
        folder = args.keep or scratch
        os.makedirs(folder, exist_ok=True)
        paths = write_inputs(folder, args.mb)
        # name: (command, input, peer's name)
        ways: dict[str, tuple[list[str], str, str]] = {}
        peers = (("xxd -p", ["xxd", "-p"], ("session.raw", "polling.raw", "session.trace",
                                            "endless-block.trace", "repeated-errors.trace")),
                 ("xxd -r -p", ["xxd", "-r", "-p"], ("session.capture", "polling.capture")))
        peer_of: dict[str, str] = {}
        for peer, command, inputs in peers:
            for name in inputs:
                peer_of[name] = f"{peer}, {name}"
                ways[peer_of[name]] = (command, paths[name], peer_of[name])
        readers = (("decode --raw, raw bytes", "session.raw"), ("decode --raw, status polling", "polling.raw"),
                   ("decode --raw, capture", "session.capture"),
                   ("decode --raw, status polling capture", "polling.capture"),
                   ("decode, trace", "session.trace"), ("decode, endless recv block", "endless-block.trace"),
                   ("decode, repeated module_recv Error", "repeated-errors.trace"))
        for tool in args.tools:
            label = tool if len(args.tools) > 1 else "enrolink"
            for way, name in readers:
                reading = ["decode", "-"] if name.endswith(".trace") else ["decode", "--raw", "-"]
                ways[f"{label} {way}"] = ([tool, *reading], paths[name], peer_of[name])
        seconds: dict[str, list[float]] = {name: [] for name in ways}
        memory: dict[str, int] = {name: 0 for name in ways}
        loops = busy_loops() if args.busy else []
        try:
            for round_number in range(args.rounds):
                names = list(ways)
                shift = round_number % len(names)
                for name in names[shift:] + names[:shift]:
                    command, path, _ = ways[name]
                    elapsed, rss = run(command, path, folder)
                    seconds[name].append(elapsed)
                    memory[name] = max(memory[name], rss)
                    print(f"  round {round_number + 1}: {name}: {elapsed:.3f} s", file=sys.stderr)
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()

        def mb_s(name: str, i: int) -> float:
            return os.path.getsize(ways[name][1]) / 1e6 / seconds[name][i]

        load = f", {len(loops)} busy loops beside" if loops else ""
        print(f"{args.mb:g} MB of session, {args.rounds} rounds taking turns{load}; medians")
        print("| Way | Input | Time | MB/s | Largest RSS | Ratio to peer | Peer |")
        print("|---|---|---|---|---|---|---|")
        for name, (_, path, peer) in ways.items():
            rates = [mb_s(name, i) for i in range(args.rounds)]
            ratios = [rates[i] / mb_s(peer, i) for i in range(args.rounds)]
            print(f"| {name} | {os.path.getsize(path) / 1e6:.1f} MB | {statistics.median(seconds[name]):.3f} s | "
                  f"{statistics.median(rates):.1f} | {memory[name] / 1024:.1f} MiB | "
                  f"{statistics.median(ratios):.2f} | {peer} |")
        if len(args.tools) > 1 and not compare_outputs(args.tools, paths):
            sys.exit(1)


if __name__ == "__main__":
    main()
