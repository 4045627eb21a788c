#!/usr/bin/env python3
"""Rough edges of the tools, each run as its own process against
enrolink-sim: user data as text, "ok" in every JSON success, options that do
nothing refused, sniff's capture kept, the probe's exit status, completion.

Usage: test_edges.py SIM CLI COMPLETION SIM_COMPLETION [TEST]... | --list
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "support")]
import e2e_main  # noqa: E402
import test_cli  # noqa: E402  (the tool runner)
import test_diagnostics  # noqa: E402  (the sniffer)
from simulator import Simulator  # noqa: E402  (enrolink-sim in its own process)

from test_cli import enrolink, run_cli, usage_error  # noqa: E402
from test_diagnostics import Sniff  # noqa: E402

SIM = CLI = COMPLETION = SIM_COMPLETION = None


class UserDataAsText(unittest.TestCase):
    """Data that is valid UTF-8 is text (control characters escaped for
    people); JSON has "data" whenever it is, and "data_hex" always."""

    CASES = [
        # name, as shown to people, "data" in JSON (None: absent)
        ("José Müller", '"José Müller"', "José Müller"),
        ("tab\there", '"tab\\there"', "tab\there"),
        ("\x1b[31mred", '"\\x1b[31mred"', "\x1b[31mred"),
        ("plain", '"plain"', "plain"),
    ]

    def test_info_and_verify(self):
        for name, shown, data in self.CASES:
            with self.subTest(name=name), Simulator(SIM, "--quiet") as sim:
                self.assertEqual(enrolink(sim, "enroll", "--name", name)[0], 0)
                hex_data = name.encode().hex().ljust(64, "0")
                self.assertEqual(enrolink(sim, "info", "1"),
                                 (0, "user 1: data %s, attr 0\n" % shown, ""))
                self.assertEqual(enrolink(sim, "verify"),
                                 (0, "verified user 1: data %s, attr 0\n" % shown, ""))
                for command in (["info", "1"], ["verify"]):
                    record = json.loads(enrolink(sim, *command, json_out=True)[1])
                    self.assertEqual((record["data"], record["data_hex"]), (data, hex_data))

    def test_bytes_that_are_no_utf8_stay_hex(self):
        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "users.txt")
            with open(store, "w") as out:
                # "Jos\xe9" in Latin-1, and text with a byte after its padding.
                out.write("1 0 " + b"Jos\xe9".hex().ljust(64, "0") + "\n")
                out.write("2 0 " + b"ab\0c".hex().ljust(64, "0") + "\n")
            with Simulator(SIM, "--quiet", "--users", store) as sim:
                for user, data in [(1, b"Jos\xe9"), (2, b"ab\0c")]:
                    hex_data = data.hex().ljust(64, "0")
                    self.assertEqual(enrolink(sim, "info", str(user)),
                                     (0, "user %d: data hex %s, attr 0\n" % (user, hex_data), ""))
                    record = json.loads(enrolink(sim, "info", str(user), json_out=True)[1])
                    self.assertNotIn("data", record)
                    self.assertEqual(record["data_hex"], hex_data)

    def test_sniff_and_decode_show_it_as_the_tool_does(self):
        # The data stored, and how the reply to "info N" shows it.
        users = [
            (b"Jos\xc3\xa9 M\xc3\xbcller", '"José Müller"'),
            (b"tab\there", '"tab\\there"'),
            (b"\x1b[31mred", '"\\x1b[31mred"'),
            (b"Jos\xe9", "hex 4a6f73e9" + "0" * 56),
            (b"ab\0c", "hex 61620063" + "0" * 56),
        ]
        replies = ["<module reply to info: error code 0x00, user %d, user data %s, attr 0; check "
                   "byte ok" % (number, shown) for number, (_, shown) in enumerate(users, 1)]
        with tempfile.TemporaryDirectory() as folder:
            store = os.path.join(folder, "users.txt")
            with open(store, "w") as out:
                for number, (data, _) in enumerate(users, 1):
                    out.write("%d 0 %s\n" % (number, data.hex().ljust(64, "0")))
            capture = os.path.join(folder, "line.cap")
            with Simulator(SIM, "--quiet", "--users", store) as sim:
                asked = [["info", str(number)] for number in range(1, len(users) + 1)]
                tool = [enrolink(sim, *args) for args in asked]
                records = [json.loads(enrolink(sim, *args, json_out=True)[1]) for args in asked]
                traces = [test_diagnostics.traced(sim, *args) for args in asked]
                for mode, options in (("text", ["--raw", capture]), ("json", ["--json"])):
                    sniff = Sniff(sim, folder, *options)
                    try:
                        self.assertEqual([sniff.host(*args) for args in asked], tool)
                        self.assertEqual(sniff.stop(), 0, sniff.stderr())
                        shown = sniff.stdout()
                    finally:
                        sniff.close()
                    if mode == "text":
                        lines = test_diagnostics.without_times(shown)
                        sniffed = shown
                    else:
                        objects = [json.loads(line) for line in shown.splitlines()]
            # decode of the capture reads as the sniffer showed the line.
            self.assertEqual(run_cli("decode", "--raw", capture, env=test_diagnostics.UTC),
                             (0, sniffed, ""))
        # sniff: each request, and its reply with the data as the tool showed it.
        self.assertEqual(lines, [line for number, reply in enumerate(replies, 1) for line in (
            "host>   info request: user %d; check byte ok" % number,
            reply + "; answered in N ms")])
        for (code, out, _), (_, shown) in zip(tool, users):
            self.assertEqual(code, 0)
            self.assertIn(": data %s, attr 0\n" % shown, out)
        # decode of each command's trace.
        for number, (trace, reply) in enumerate(zip(traces, replies), 1):
            with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
                log.write(trace)
                log.flush()
                self.assertEqual(run_cli("decode", log.name), (0, "\n".join([
                    "info (module_getUserInfo)",
                    "  host>   info request: user %d; check byte ok" % number,
                    "  " + reply]) + "\n", ""))
        # sniff --json: "user_data" when the tool's JSON has "data", "user_data_hex" as "data_hex".
        answers = [line["fields"] for line in objects if line.get("direction") == "module"]
        self.assertEqual([(fields.get("user_data"), fields["user_data_hex"]) for fields in answers],
                         [(record.get("data"), record["data_hex"]) for record in records])
        self.assertEqual([fields.get("user_data") for fields in answers],
                         ["José Müller", "tab\there", "\x1b[31mred", None, None])


class JsonSuccess(unittest.TestCase):
    def test_every_success_object_says_ok(self):
        with Simulator(SIM, "--quiet") as sim:
            commands = [["status"], ["version"], ["enroll", "--name", "ann"], ["users"],
                        ["info", "1"], ["verify"], ["delete", "1"], ["delete-all"], ["reset"],
                        ["ports", sim.device]]
            for command in commands:
                with self.subTest(command=command):
                    code, out, err = enrolink(sim, *command, json_out=True)
                    self.assertEqual((code, err), (0, ""))
                    self.assertIs(json.loads(out)["ok"], True)
                    self.assertTrue(out.startswith('{"ok":true'), out)


class IdleOptions(unittest.TestCase):
    """An option that would change nothing for the command is bad usage."""

    def test_refused_before_anything_is_done(self):
        cases = [
            (["--clear", "decode", "x"], "--clear has no effect on decode: it discards what the "
                                         "port holds before a module command"),
            (["-c", "ports"], "--clear has no effect on ports: it discards what the port holds "
                              "before a module command"),
            (["--trace", "decode", "x"], "--trace has no effect on decode: it traces the "
                                         "library's commands (ports: with --probe)"),
            (["ports", "-t"], "--trace has no effect on ports: it traces the library's commands "
                              "(ports: with --probe)"),
            (["sniff", "--link", "x", "--append"], "--append needs --raw FILE: it says what to do "
                                                   "with a capture there"),
            (["sniff", "--link", "x", "--force"], "--force needs --raw FILE: it says what to do "
                                                  "with a capture there"),
            (["status", "--summary"], "--summary is an option of decode only"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                self.assertEqual(run_cli(*args), (2, "", usage_error(why)))
        self.assertFalse(os.path.lexists("x"))


class SniffKeepsItsCapture(unittest.TestCase):
    """sniff --raw FILE does not overwrite a file that is there, unless
    told: --append adds to a capture, --force replaces the file."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.capture = os.path.join(self.folder.name, "line.cap")

    def sniffed(self, *options):
        with Simulator(SIM, "--quiet") as sim:
            sniff = Sniff(sim, self.folder.name, "--raw", self.capture, *options)
            try:
                self.assertEqual(sniff.host("status")[0], 0)
                self.assertEqual(sniff.stop(), 0, sniff.stderr())
            finally:
                sniff.close()

    def records(self):
        with open(self.capture) as lines:
            return lines.read().splitlines()

    def test_refused_then_appended_then_replaced(self):
        self.sniffed()
        first = self.records()
        self.assertEqual(len(first), 3)  # the header, a request, its answer
        with Simulator(SIM, "--quiet") as sim:
            link = os.path.join(self.folder.name, "ttyMODULE")
            self.assertEqual(run_cli("sniff", "--device", sim.device, "--link", link, "--raw",
                                     self.capture), (2, "", usage_error(
                                         "'%s' exists: not overwriting it (--append adds to it, "
                                         "--force replaces it)" % self.capture)))
            self.assertFalse(os.path.lexists(link))
        self.assertEqual(self.records(), first)
        self.sniffed("--append")
        appended = self.records()
        self.assertEqual((appended[:3], len(appended)), (first, 5))
        self.assertEqual(appended.count("# enrolink capture v1"), 1)
        self.sniffed("--force")
        self.assertEqual(len(self.records()), 3)

    def test_append_only_to_a_capture(self):
        with open(self.capture, "w") as out:
            out.write("my notes\n")
        with Simulator(SIM, "--quiet") as sim:
            link = os.path.join(self.folder.name, "ttyMODULE")
            self.assertEqual(run_cli("sniff", "--device", sim.device, "--link", link, "--raw",
                                     self.capture, "--append"), (2, "", usage_error(
                                         "--append adds to a capture, and '%s' is none (its first "
                                         "line is not \"# enrolink capture v1\")" % self.capture)))
        with open(self.capture) as kept:
            self.assertEqual(kept.read(), "my notes\n")


class ProbeStatus(unittest.TestCase):
    """ports --probe: 0 when a module answered on a port probed, 1 when none
    did, 2 for a path that is no port."""

    def test_exit_status_says_what_the_probe_found(self):
        with Simulator(SIM, "--quiet") as sim, \
                Simulator(SIM, "--quiet", "--fault", "drop") as silent:
            cases = [
                ([sim.device], 0),
                ([silent.device, sim.device], 0),
                ([silent.device], 1),
                ([silent.device, "/dev/null"], 2),
                (["/nonexistent/port"], 2),
            ]
            for paths, status in cases:
                with self.subTest(paths=paths):
                    code, out, err = run_cli("ports", "--probe", *paths)
                    self.assertEqual((code, err), (status, ""))
                    self.assertEqual(len(out.splitlines()), len(paths))
            # Without --probe a listing is a success.
            self.assertEqual(run_cli("ports", "/dev/null")[0], 0)


def complete(script_file, function, program, *words):
    """What bash completion offers for the words typed after the program."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); %s; '
              'printf "%%s\\n" "${COMPREPLY[@]}"' % function)
    done = subprocess.run(["bash", "-c", script, "bash", script_file, program, *words],
                          capture_output=True, text=True, timeout=30)
    assert done.stderr == "", done.stderr
    return [line for line in done.stdout.splitlines() if line]


class Completion(unittest.TestCase):
    """Files after decode and --raw, paths after --link and ports, each
    device once, and a completion for enrolink-sim."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        for name in ("capture.cap", "trace.txt"):
            open(os.path.join(self.folder.name, name), "w").close()
        self.prefix = os.path.join(self.folder.name, "ca")
        self.capture = os.path.join(self.folder.name, "capture.cap")

    def test_the_tool(self):
        with Simulator(SIM, "--quiet") as sim:
            cases = [
                (["decode", self.prefix], [self.capture]),
                (["decode", "--raw", self.prefix], [self.capture]),
                (["decode", "--raw", "=", self.prefix], [self.capture]),
                (["decode", "--plot", self.prefix], [self.capture]),
                (["decode", self.capture, self.prefix], []),  # one file only
                (["sniff", "--link", self.prefix], [self.capture]),
                (["sniff", "--raw=" + self.prefix], ["--raw=" + self.capture]),
                (["ports", sim.device], [sim.device]),
                (["ports", sim.device, sim.device], [sim.device]),
            ]
            for words, expected in cases:
                with self.subTest(words=words):
                    offered = complete(COMPLETION, "_enrolink", CLI, *words)
                    if words[0] == "ports":
                        # Other tests' pseudo-terminals (/dev/pts/1 beside
                        # /dev/pts/10, ...) begin with the same words.
                        self.assertIn(sim.device, offered)
                        self.assertTrue(all(o.startswith(sim.device) for o in offered), offered)
                    else:
                        self.assertEqual(offered, expected)
            # A serial port the list names first (/dev/ttyS0 here) is not offered again
            # among the files.
            folder = os.path.dirname(sim.device) + "/"
            for words, lead in [(["-d", "/dev/"], ""), (["ports", "/dev/"], ""),
                                (["--device=/dev/"], "--device="), (["-d", folder], ""),
                                (["--device=" + folder], "--device=")]:
                with self.subTest(words=words):
                    offered = complete(COMPLETION, "_enrolink", CLI, *words)
                    self.assertEqual(len(offered), len(set(offered)), offered)
                    if words[-1].endswith(folder):
                        self.assertIn(lead + sim.device, offered)

    def test_the_simulator(self):
        faults = ["corrupt-checksum", "drop", "notice-first", "garbage", "truncate"]
        cases = [
            (["--fau"], ["--fault"]),
            (["--repl"], ["--replay", "--replay-speed"]),
            (["--fault", ""], faults),
            (["-f", "d"], ["drop"]),
            (["--on-mismatch", ""], ["refuse", "answer"]),
            (["--scenario", self.prefix], [self.capture]),
            (["--replay", "=", self.prefix], [self.capture]),
            (["--link", self.prefix], [self.capture]),
            (["--delay", ""], []),
            (["--most-"], ["--most-rules", "--most-clients", "--most-unread"]),
            (["--idle-timeout", ""], []),
            (["--longest-line", "="], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(SIM_COMPLETION, "_enrolink_sim", SIM, *words),
                                 expected)


class Waits(unittest.TestCase):
    """docs/tools.md tells how long a command waits: its budgets are the
    protocol's, and with no answer at all a command ends after one."""

    DOCS = os.path.join(HERE, "..", "..", "docs", "tools.md")
    PROTOCOL = os.path.join(HERE, "..", "..", "protocol", "protocol.json")

    def test_the_budgets_told_are_the_protocol_s(self):
        with open(self.DOCS) as docs:
            text = docs.read()
        paragraph = text[text.index("**How long a command waits.**"):]
        paragraph = " ".join(paragraph[:paragraph.index("\n\n")].split())
        with open(self.PROTOCOL) as data:
            budgets = {c["word"]: c["budget_ms"] for c in json.load(data)["commands"]}
        told = {"200 ms for": ["status"], "300 ms for": ["info", "delete"],
                "12 s for": ["enroll", "verify", "users"]}
        for words, commands in told.items():
            for command in commands:
                with self.subTest(command=command):
                    self.assertIn("`%s`" % command, paragraph.split(words, 1)[1][:60])
                    value = int(words.split()[0]) * (1000 if " s " in words + " " else 1)
                    self.assertEqual(budgets[command], value)
        for command in ("reset", "delete-all", "version"):
            self.assertTrue(1100 <= budgets[command] <= 1200, command)
        self.assertIn("With no answer at all a command fails after one budget", paragraph)
        self.assertIn("up to three budgets", paragraph)

    def test_no_answer_at_all_ends_after_one_budget(self):
        # version: a budget of 1.2 s, so that one (1.2 s) and three (3.6 s)
        # stay apart however slowly the tool starts on a loaded machine.
        with Simulator(SIM, "--quiet", "--fault", "drop") as sim:
            started = time.monotonic()
            self.assertEqual(enrolink(sim, "version")[0], 1)
            waited = time.monotonic() - started
        self.assertTrue(1.19 <= waited < 2.4, waited)


if __name__ == "__main__":
    e2e_main.main(["SIM", "CLI", "COMPLETION", "SIM_COMPLETION"],
                  also=[test_cli, test_diagnostics])
