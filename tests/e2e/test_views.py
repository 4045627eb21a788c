#!/usr/bin/env python3
"""enrolink decode --summary and --plot, each run as its own process: the
table and the picture of a capture, checked against a capture written here
by hand, against captures of many status queries made here, and against an
hour of traffic with the virtual module.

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


START_US = 1797580800 * 1000000  # 2026-12-18 08:00:00 UTC
STATUS = "ef aa 11 00 00 11"
READY = "ef aa 00 00 03 11 00 00 12"
NOT_READY = "ef aa 00 00 03 11 00 01 13"


def status_capture(count, every_us, latency_us, not_ready_every=0):
    """A capture of `count` status queries `every_us` apart, the i-th
    answered after latency_us(i), every `not_ready_every`-th "not ready"."""
    lines = ["# enrolink capture v1"]
    for i in range(count):
        for at, direction, frame in (
                (START_US + i * every_us, ">", STATUS),
                (START_US + i * every_us + latency_us(i), "<",
                 NOT_READY if not_ready_every and i % not_ready_every == not_ready_every - 1
                 else READY)):
            lines.append("%d.%06d %s %s" % (at // 1000000, at % 1000000, direction, frame))
    return "\n".join(lines) + "\n"


def columns(svg_path):
    """Per row drawn by columns: (each column's x and its answers, each
    failure mark's kind and count)."""
    root = ElementTree.parse(svg_path).getroot()
    rows = {}
    names = [g.get("data-command") for g in root.iter(SVG + "g") if g.get("class") == "row"]
    for g in root.iter(SVG + "g"):
        if g.get("class") == "column":
            name = g.find(SVG + "title").text.split(",")[0]
            rect = g.find(SVG + "rect")
            rows.setdefault(name, ([], []))[0].append(
                (float(rect.get("x")), float(rect.get("width")), int(g.get("data-answers"))))
    for path in root.iter(SVG + "path"):
        kind = (path.get("class") or "").split()
        if kind[:1] == ["failures"]:
            name = path.find(SVG + "title").text.split(",")[0]
            rows.setdefault(name, ([], []))[1].append((kind[1], int(path.get("data-count"))))
    return names, rows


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


    def test_exact_up_to_2000_latencies_within_half_a_percent_beyond(self):
        # Latencies of 10,000 µs and one more each time: beyond 2,000 the
        # percentiles are the middles of the buckets (64 µs wide) holding
        # 11,499 and 12,849 µs; the max stays exact.
        for count, text, latency in (
                (2000, "status     2000      2000     11.0     11.9     12.0      0.100 s  none",
                 {"p50": 10.999, "p95": 11.899, "max": 11.999}),
                (3000, "status     3000      3000     11.5     12.8     13.0      0.100 s  none",
                 {"p50": 11.487, "p95": 12.831, "max": 12.999})):
            with self.subTest(count=count):
                with open(self.capture, "w") as out:
                    out.write(status_capture(count, 100000, lambda i: 10000 + i))
                code, out, err = run_cli("decode", "--raw", self.capture, "--summary", env=UTC)
                self.assertEqual((code, out.splitlines()[2:], err), (0, [text], ""))
                code, out, err = run_cli("decode", "--raw", self.capture, "--summary", "--json",
                                         env=UTC)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(json.loads(out)["commands"][0]["latency_ms"], latency)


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
        # More than 2,000 exchanges: drawn by columns, every answer and
        # every failure counted in one.
        self.assertEqual(drawn(picture), [])
        names, rows = columns(picture)
        self.assertEqual(names, [row["command"] for row in summary["commands"]])
        for row in summary["commands"]:
            answers, failures = rows[row["command"]]
            self.assertEqual(sum(n for _, _, n in answers), row["answered"], row["command"])
            by_kind = {}
            for kind, n in failures:
                by_kind[kind] = by_kind.get(kind, 0) + n
            self.assertEqual(by_kind, row["failed"], row["command"])
        self.assertGreater(sum(sum(row["failed"].values()) for row in summary["commands"]), 0)
        self.assertEqual(rendered(picture, self.path("hour.png"))[0::2], (0, b"\x89PNG\r\n\x1a\n"))

    def test_each_exchange_drawn_up_to_2000_by_columns_beyond(self):
        for count, each, by_columns in ((2000, 2000, 0), (2001, 0, 2001)):
            with self.subTest(count=count):
                capture, picture = self.path("status.cap"), self.path("status.svg")
                with open(capture, "w") as out:
                    out.write(status_capture(count, 100000, lambda i: 1000))
                self.assertEqual(run_cli("decode", "--raw", capture, "--plot", picture, env=UTC),
                                 (0, "", ""))
                self.assertEqual(len(drawn(picture)), each)
                answers = columns(picture)[1].get("status", ([], []))[0]
                self.assertEqual(sum(n for _, _, n in answers), by_columns)

    def test_a_column_per_stretch_of_time_failures_marked_in_theirs(self):
        # 30,000 status queries 100 ms apart: 430 columns of about 2 px,
        # left to right without gaps or overlap; five latencies, so five
        # cells a column; every seventh answer "not ready", one cross a column.
        capture, picture = self.path("status.cap"), self.path("status.svg")
        with open(capture, "w") as out:
            out.write(status_capture(30000, 100000, lambda i: (200, 500, 1000, 2000, 5000)[i % 5],
                                     not_ready_every=7))
        self.assertEqual(run_cli("decode", "--raw", capture, "--plot", picture, env=UTC),
                         (0, "", ""))
        names, rows = columns(picture)
        self.assertEqual(names, ["status"])
        answers, failures = rows["status"]
        self.assertEqual(len(answers), 430)
        self.assertEqual(sum(n for _, _, n in answers), 30000 - 30000 // 7)
        for (x, width, _), (next_x, _, _) in zip(answers, answers[1:]):
            self.assertAlmostEqual(width, 2, delta=0.5)
            self.assertAlmostEqual(x + width, next_x, delta=0.11)
        self.assertEqual(len(failures), 430)
        self.assertEqual({kind for kind, _ in failures}, {"not-ready"})
        self.assertEqual(sum(n for _, n in failures), 30000 // 7)
        root = ElementTree.parse(picture).getroot()
        cells = [len(g.findall(SVG + "rect")) for g in root.iter(SVG + "g")
                 if g.get("class") == "column"]
        self.assertEqual(set(cells), {5})
        self.assertEqual(rendered(picture, self.path("status.png"))[0::2],
                         (0, b"\x89PNG\r\n\x1a\n"))

    def test_a_column_of_more_time_is_not_drawn_darker(self):
        # A query every 2^20 µs, 30,000 of them: 16 in each slice of time
        # (2^24 µs), 4 or 5 slices to a column. Each column is as dark as
        # the next: its answers for the time it covers.
        capture, picture = self.path("status.cap"), self.path("status.svg")
        with open(capture, "w") as out:
            out.write(status_capture(30000, 1 << 20, lambda i: 1000))
        self.assertEqual(run_cli("decode", "--raw", capture, "--plot", picture, env=UTC),
                         (0, "", ""))
        root = ElementTree.parse(picture).getroot()
        answers = sorted({int(g.get("data-answers")) for g in root.iter(SVG + "g")
                          if g.get("class") == "column"})
        self.assertEqual(answers, [64, 80])
        self.assertEqual({rect.get("fill-opacity") for g in root.iter(SVG + "g")
                          if g.get("class") == "column" for rect in g.iter(SVG + "rect")}, {"1.00"})

    def test_the_picture_does_not_grow_with_the_capture(self):
        # The same traffic for 50 minutes and for 200: the same columns,
        # cells and crosses, and within 1 % of the same bytes (the counts
        # have more digits, the time axis other labels).
        sizes = []
        for count in (30000, 120000):
            capture, picture = self.path("status.cap"), self.path("status.svg")
            with open(capture, "w") as out:
                out.write(status_capture(count, 100000, lambda i: (200, 500, 1000)[i % 3],
                                         not_ready_every=11))
            self.assertEqual(run_cli("decode", "--raw", capture, "--plot", picture, env=UTC),
                             (0, "", ""))
            root = ElementTree.parse(picture).getroot()
            marks = [(element.tag, element.get("class")) for element in root.iter()
                     if (element.get("class") or "").split()[:1] in (["column"], ["failures"])]
            cells = [rect for g in root.iter(SVG + "g") if g.get("class") == "column"
                     for rect in g.iter(SVG + "rect")]
            sizes.append(((len(marks), len(cells)), os.path.getsize(picture)))
        self.assertEqual(sizes[0][0], (430 + 430, 3 * 430))
        self.assertEqual(sizes[1][0], sizes[0][0])
        self.assertLess(abs(sizes[1][1] - sizes[0][1]), sizes[0][1] / 100)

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
