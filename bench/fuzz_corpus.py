#!/usr/bin/python3
"""Inputs of 4 KiB for measuring how fast each fuzz target runs: sessions
such as the field sees, cut to the size a campaign's inputs grow to.

Usage: fuzz_corpus.py FOLDER [COUNT]

Writes FOLDER/<target>/ for fuzz_decoder (traces, captures, byte streams
and live-line records, COUNT of each), fuzz_requests (host bytes: request
frames of every command, read in various ways) and fuzz_store (user store
files), COUNT inputs each, all 4096 bytes long.
"""

from __future__ import annotations

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decode_speed import RECV, SEND, TRACE_COMMAND, exchanges, frame, trace_bytes  # noqa: E402

SIZE = 4096


def session(rng: random.Random, size: int) -> list[tuple[str, bytes, bytes]]:
    out = []
    total = 0
    while total < size:
        out.append(exchanges(rng))
        total += len(out[-1][1]) + len(out[-1][2])
    return out


def fit(data: bytes) -> bytes:
    return data[:SIZE].ljust(SIZE, b"\n")


def decoder_inputs(rng: random.Random, count: int) -> list[bytes]:
    inputs = []
    for _ in range(count):
        commands = session(rng, 4 * SIZE)
        trace = "".join(TRACE_COMMAND.format(function) + SEND[0] + trace_bytes(request) + SEND[1]
                        + RECV[0] + trace_bytes(answer) + RECV[1] for function, request, answer in commands)
        inputs.append(fit(b"\0" + trace.encode()))
        capture = ["# enrolink capture v1\n"]
        now_us = 1_766_075_040_000_000 + rng.randrange(10**9)
        for _, request, answer in commands:
            for sign, data in ((">", request), ("<", answer)):
                capture.append(f"{now_us // 1000000}.{now_us % 1000000:06d} {sign} {data.hex(' ')}\n")
                now_us += rng.randrange(100, 20000)
        inputs.append(fit(b"\1" + "".join(capture).encode()))
        raw = b"".join(request + answer for _, request, answer in commands)
        inputs.append(fit(b"\2" + raw))
        records = bytearray(b"\3")
        for _, request, answer in commands:
            for direction, data in ((0, request), (1, answer)):
                for at in range(0, len(data), 255):
                    part = data[at:at + 255]
                    records += bytes([rng.randrange(4) << 1 | direction, len(part)]) + part
        inputs.append(fit(bytes(records)))
    return inputs


def request_inputs(rng: random.Random, count: int) -> list[bytes]:
    inputs = []
    for _ in range(count):
        how = rng.randrange(64) | rng.choice((0, 0x40)) | rng.choice((0, 0x80))
        host = b"".join(request for _, request, _ in session(rng, 2 * SIZE))
        inputs.append(fit(bytes([how, rng.randrange(256)]) + host))
    return inputs


def store_inputs(rng: random.Random, count: int) -> list[bytes]:
    inputs = []
    for _ in range(count):
        lines = ["# enrolink-sim users\n"]
        ids = rng.sample(range(1, 65536), 80)
        for uid in ids:
            lines.append(f"{uid} {rng.randrange(256)} {rng.randbytes(32).hex()}\n")
        text = "".join(lines).encode()[:SIZE]
        inputs.append(fit(text[: text.rindex(b"\n") + 1]))  # whole lines, then blank ones
    return inputs


def main() -> None:
    folder = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    rng = random.Random(4096)
    for target, inputs in (("fuzz_decoder", decoder_inputs(rng, count)),
                           ("fuzz_requests", request_inputs(rng, count)),
                           ("fuzz_store", store_inputs(rng, count))):
        os.makedirs(os.path.join(folder, target), exist_ok=True)
        for number, data in enumerate(inputs):
            with open(os.path.join(folder, target, f"input-{number:03d}"), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
