#!/usr/bin/python3
"""The memory of `enrolink decode --summary` and `--plot` over captures of
an hour to a day, and the size of the picture: both should stay flat as the
capture grows.

Usage: views_memory.py [--hours H,H,...] HOUR_CAPTURE ENROLINK [ENROLINK...]

HOUR_CAPTURE is tests/hour_capture.cpp's program. It writes each capture
with a busy host (the status every 10 ms, about 360,000 exchanges an hour)
straight into the tool's standard input, so no capture is kept on disk (a
day is about 736 MB). Each ENROLINK (a path to the tool; more than one compares
builds) decodes each capture three ways: plainly, with --summary, and with
--plot - (the picture to standard output, counted and thrown away).
Prints per build, hours and way: the largest resident set of the tool (from
GNU time: wait4 on a child of this process would count the interpreter it
was forked from), the wall time and the bytes written.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

CHUNK = 1 << 20
WAYS: tuple[tuple[str, list[str]], ...] = (
    ("plain", []), ("--summary", ["--summary"]), ("--plot", ["--plot", "-"]))


def measure(hour: str, tool: str, hours: float, args: list[str]) -> tuple[int, float, int]:
    """(peak RSS in KiB, seconds, bytes written) of one decode."""
    seconds = str(int(hours * 3600))
    with tempfile.NamedTemporaryFile("r") as rss:
        started = time.monotonic()
        maker = subprocess.Popen([hour, "--status-every", "10", seconds], stdout=subprocess.PIPE)
        decoder = subprocess.Popen(
            ["/usr/bin/time", "-f", "%M", "-o", rss.name, tool, "decode", "--raw", "-", *args],
            stdin=maker.stdout, stdout=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
        assert maker.stdout is not None and decoder.stdout is not None
        maker.stdout.close()
        written = 0
        while chunk := decoder.stdout.read(CHUNK):
            written += len(chunk)
        elapsed = time.monotonic() - started
        if maker.wait() != 0 or decoder.wait() != 0:
            sys.exit(f"{tool} decode {' '.join(args)} over {hours} h failed")
        return int(rss.read().split()[-1]), elapsed, written


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", default="1,4,24")
    parser.add_argument("hour_capture")
    parser.add_argument("tools", nargs="+")
    options = parser.parse_args()
    print("| Build | Capture | Way | Peak RSS | Time | Written |")
    print("|---|---|---|---|---|---|")
    for number, tool in enumerate(options.tools):
        for hours in (float(h) for h in options.hours.split(",")):
            for name, args in WAYS:
                rss, seconds, written = measure(options.hour_capture, tool, hours, args)
                print(f"| {number + 1} | {hours:g} h | {name} | {rss / 1024:.1f} MiB "
                      f"| {seconds:.2f} s | {written:,} B |", flush=True)


if __name__ == "__main__":
    main()
