#!/usr/bin/env python3
"""How many status exchanges pass through `enrolink sniff` while nobody
reads its standard output (text and --json), and while its --raw capture
cannot grow past 64 KiB (as on a small, full file system): each counted
until the host's first unanswered exchange, up to --exchanges.

Usage: scripts/sniff_stall.py SIM CLI [--exchanges N]
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from raw_host import RawHost  # noqa: E402
from simulator import Simulator  # noqa: E402


def sniffed_exchanges(sim_program, cli, count, options, stdout, preexec_fn=None):
    folder = tempfile.mkdtemp()
    link = os.path.join(folder, "ttyMODULE")
    with Simulator(sim_program, "--quiet") as sim, tempfile.TemporaryFile() as err:
        sniff = subprocess.Popen([cli, "sniff", "--device", sim.device, "--link", link, *options],
                                 stdout=stdout, stderr=err, preexec_fn=preexec_fn)
        deadline = time.monotonic() + 10
        while not os.path.lexists(link) and time.monotonic() < deadline:
            time.sleep(0.01)
        host = RawHost(link)
        try:
            started = time.monotonic()
            done = host.exchanges(count)
            took = time.monotonic() - started
        finally:
            host.close()
            sniff.send_signal(signal.SIGKILL)
            sniff.wait()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    return done, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sim")
    parser.add_argument("cli")
    parser.add_argument("--exchanges", type=int, default=10000)
    args = parser.parse_args()
    for name, options in [("text, nobody reading", []), ("--json, nobody reading", ["--json"])]:
        reader, writer = os.pipe()
        done, took = sniffed_exchanges(args.sim, args.cli, args.exchanges, options, writer)
        os.close(writer)
        os.close(reader)
        print(f"{name}: {done} of {args.exchanges} exchanges answered ({took:.1f} s)")
    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "line.cap")

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

        done, took = sniffed_exchanges(args.sim, args.cli, args.exchanges, ["--raw", capture],
                                       subprocess.DEVNULL, small_files)
        print(f"--raw capture limited to 64 KiB: {done} of {args.exchanges} exchanges answered "
              f"({took:.1f} s)")


if __name__ == "__main__":
    main()
