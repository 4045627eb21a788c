#!/usr/bin/env python3
"""enrolink decode --summary and --plot, each run as its own process: the
table and the picture of a capture, checked against a capture written here
by hand, and against an hour of traffic with the virtual module.

Usage: test_views.py SIM CLI HOUR [TEST]... | --list
(HOUR: the program that writes an hour's capture, tests/hour_capture.cpp)
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import e2e_main  # noqa: E402
import test_cli  # noqa: E402  (the tool runner)
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)

from test_cli import run_cli, usage_error  # noqa: E402

SIM = CLI = HOUR = None
UTC = dict(os.environ, TZ="UTC")
SVG = "{http://www.w3.org/2000/svg}"

# 2026-12-18 08:00:00 UTC: an answered status, a status "not ready", a
# verification never answered, a refused info, a status answered too late.
SMALL = """# enrolink capture v1
1797580800.000000 > ef aa 11 00 00 11
1797580800.002000 < ef aa 00 00 03 11 00 00 12
1797580801.000000 > ef aa 11 00 00 11
1797580801.004000 < ef aa 00 00 03 11 00 01 13
1797580802.000000 > ef aa 12 00 02 00 01 11
1797580815.000000 > ef aa 22 00 02 00 07 27
1797580815.001000 < ef aa 00 00 02 22 05 25
1797580816.000000 > ef aa 11 00 00 11
1797580816.500000 < ef aa 00 00 03 11 00 00 12
"""

SMALL_SUMMARY = """\
5 exchanges from 08:00:00.000000 to 08:00:16.500000 (16.500 s); longest silence 13.000 s, after 08:00:02.000000
command   count  answered   p50 ms   p95 ms   max ms  longest gap  failed
status        3         1      2.0      4.0      4.0     15.000 s  1 no-answer (1 answered late), 1 not-ready
verify        1         0        -        -        -            -  1 no-answer
info          1         0      1.0      1.0      1.0            -  1 module-error
"""


def drawn(svg_path):
    """The classes of every exchange drawn, in order."""
    root = ElementTree.parse(svg_path).getroot()
    assert root.tag == SVG + "svg", root.tag
    return [element.get("class").split()[1:] for element in root.iter()
            if "exchange" in (element.get("class") or "").split()]


def rendered(svg_path, png_path):
    done = subprocess.run(["rsvg-convert", "--format", "png", "--output", png_path, svg_path],
                          capture_output=True, text=True, timeout=60)
    with open(png_path, "rb") as png:
        head = png.read(8)
    return done.returncode, done.stderr, head


class Summary(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.capture = os.path.join(self.folder.name, "small.cap")
        with open(self.capture, "w") as out:
            out.write(SMALL)

    def test_per_command_counts_failures_latencies_and_gaps(self):
        self.assertEqual(run_cli("decode", "--raw", self.capture, "--summary", env=UTC),
                         (0, SMALL_SUMMARY, ""))

    def test_as_one_json_object(self):
        code, out, _ = run_cli("decode", "--raw", self.capture, "--summary", "--json", env=UTC)
        self.assertEqual(code, 0)
        summary = json.loads(out)
        self.assertEqual((summary["type"], summary["exchanges"], summary["longest_silence_ms"],
                          summary["longest_silence_after"]),
                         ("summary", 5, 13000.0, "2026-12-18T08:00:02.000000Z"))
        status, verify, info = summary["commands"]
        self.assertEqual(status, {"command": "status", "count": 3, "answered": 1,
                                  "failed": {"no-answer": 1, "not-ready": 1}, "answered_late": 1,
                                  "latency_ms": {"p50": 2.0, "p95": 4.0, "max": 4.0},
                                  "longest_gap_ms": 15000.0})
        self.assertEqual((verify["latency_ms"], verify["failed"]), (None, {"no-answer": 1}))
        self.assertEqual(info["failed"], {"module-error": 1})

    def test_a_trace_has_counts_and_failures_but_no_times(self):
        with Simulator(SIM, "--quiet", "--fault", "drop", "--every", "2") as sim:
            trace = "".join(run_cli("--device", sim.device, "--trace", "status")[2]
                            for _ in range(4))
        done = subprocess.run([CLI, "decode", "--summary"], input=trace, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout.splitlines()[0], "4 exchanges")
        self.assertRegex(done.stdout.splitlines()[2],
                         r"^status +4 +2 +- +- +- +- +2 no-answer$")


class Plot(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def test_every_exchange_drawn_and_the_picture_renders(self):
        capture = self.path("small.cap")
        with open(capture, "w") as out:
            out.write(SMALL)
        picture = self.path("small.svg")
        self.assertEqual(run_cli("decode", "--raw", capture, "--plot", picture, env=UTC),
                         (0, "", ""))
        # The answers first, the failures over them.
        self.assertEqual(drawn(picture), [["answered"], ["failed", "not-ready"],
                                          ["failed", "no-answer"], ["failed", "module-error"],
                                          ["failed", "no-answer"]])
        root = ElementTree.parse(picture).getroot()
        rows = [g.get("data-command") for g in root.iter(SVG + "g") if g.get("class") == "row"]
        self.assertEqual(rows, ["status", "verify", "info"])
        self.assertEqual(rendered(picture, self.path("small.png")), (0, "", b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(os.listdir(self.folder.name).count("small.svg"), 1)
        self.assertEqual(sorted(os.listdir(self.folder.name)), ["small.cap", "small.png",
                                                                "small.svg"])

    def test_an_hour_of_traffic_in_seconds(self):
        capture = self.path("hour.cap")
        with open(capture, "w") as out:
            subprocess.run([HOUR], stdout=out, check=True, timeout=60)
        with open(capture) as lines:
            requests = sum(1 for line in lines if " > " in line)
        self.assertGreater(requests, 7000)
        picture = self.path("hour.svg")
        started = time.monotonic()
        code, out, err = run_cli("decode", "--raw", capture, "--summary", "--json",
                                 "--plot", picture)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual((code, err), (0, ""))
        summary = json.loads(out)
        self.assertEqual(summary["exchanges"], requests)
        self.assertGreater(summary["last"], summary["first"])
        classes = drawn(picture)
        self.assertEqual(len(classes), requests)
        failed = sum(sum(row["failed"].values()) for row in summary["commands"])
        self.assertEqual(sum(1 for c in classes if c[0] == "failed"), failed)
        self.assertGreater(failed, 0)
        self.assertEqual(rendered(picture, self.path("hour.png"))[0::2], (0, b"\x89PNG\r\n\x1a\n"))

    def test_what_cannot_be_drawn(self):
        capture = self.path("small.cap")
        with open(capture, "w") as out:
            out.write(SMALL)
        done = subprocess.run([CLI, "decode", "--plot", self.path("x.svg")], input="cmd = x\n",
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (
            2, "", usage_error("--plot draws a capture's times: decode --raw CAPTURE --plot FILE")))
        missing = self.path("no/such/x.svg")
        # As sniff --raw: a file that cannot be made is a wrong path given.
        self.assertEqual(run_cli("decode", "--raw", capture, "--plot", missing), (
            2, "", usage_error("cannot write '%s': No such file or directory" % missing)))
        self.assertEqual(sorted(os.listdir(self.folder.name)), ["small.cap"])


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI", "HOUR"], also=[test_cli])
