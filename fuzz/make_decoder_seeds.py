#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_decoder: a level-4 trace of every command
(with the failure lines of each simulator fault), a capture, a byte stream
and a live line.

Byte 0 of an input picks the reader (modulo 4): 0 trace, 1 capture, 2 byte
stream, 3 live line; the rest is what that reader reads.
"""
import json
import pathlib

HERE = pathlib.Path(__file__).parent
FACTS = json.loads((HERE.parent / "protocol" / "protocol.json").read_text())
IDS = {command["name"]: command["id"] for command in FACTS["commands"]}
FUNCTIONS = {command["name"]: command["function"] for command in FACTS["commands"]}
SYNC = bytes(FACTS["frame"]["sync"])
TRACE, CAPTURE, BYTE_STREAM, LIVE_LINE = range(4)


def frame(msg_id, data=b""):
    body = bytes([msg_id, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    check = 0
    for b in body:
        check ^= b
    return SYNC + body + bytes([check])


def reply(command, err=0, result=b""):
    return frame(0, bytes([IDS[command], err]) + bytes(result))


def traced(head, frame_bytes, tail):
    return head + "".join(FACTS["trace_lines"]["byte"] % b for b in frame_bytes) + tail


def banner(name):
    return "\n" + FACTS["trace_lines"][name] + "\n"


def exchange(command, request, answer, failure=""):
    text = "\n" + FACTS["trace_lines"]["command"].replace("%s", FUNCTIONS[command]) + "\n"
    text += traced(banner("send_start"), frame(IDS[command], request), banner("send_end"))
    if answer:
        text += traced(banner("recv_start"), answer, banner("recv_end"))
    return text + failure


user = bytes([0x00, 0x01]) + b"alice".ljust(32, b"\0") + b"\x03"
trace = "".join([
    exchange("status", b"", reply("status", 0, b"\0")),
    exchange("version", b"", reply("version", 0, b"enrolink-sim 1.0".ljust(32, b"\0"))),
    exchange("user_ids", b"", reply("user_ids", 0, bytes([2, 0, 1, 0, 7]))),
    exchange("user", b"\x00\x01", reply("user", 0, user)),
    exchange("enroll", b"\x02" + b"bob".ljust(32, b"\0") + b"\0\0", frame(1, b"\x01\x00\x01\x00"),
             "state error = 0x1\n"),
    exchange("verify", b"\x00\x01", reply("verify", 0, user)),
    exchange("delete", b"\x00\x07", b"", "56\nmodule_recv Error\n"),
    exchange("delete_all", b"", b"", "62\nmodule_recv Error"),
    exchange("reset", b"", reply("reset", 0)[:-1] + b"\x00", "check sum error\nmodule_recv Error"),
    exchange("user", b"\x00\x01", reply("user", 0, user)[:21],
             "incomplete frame: 21 of 43 bytes\nmodule_recv Error"),
    "enrolink: info failed: see the trace above\n",
])
status = frame(IDS["status"])
status_reply = reply("status", 0, b"\0")
capture = ("# enrolink capture v1\n"
           "1766075040.000000 > " + status.hex(" ") + "\n"
           "1766075040.001200 < " + status_reply[:4].hex(" ") + "\n"
           "1766075040.001900 < " + status_reply[4:].hex(" ") + "\n"
           "1766075041.000000 > " + frame(IDS["reset"]).hex(" ") + "\n")
stream = b"\x00\x5a\xc3" + status + status_reply + bytes([0xEF, 0xAA, 0x00, 0x03, 0xFB]) + b"\xef"
live = (bytes([0, len(status)]) + status + bytes([1, 4]) + status_reply[:4] +
        bytes([40, 0]) + bytes([0, len(status)]) + status)
seeds = {
    "trace": bytes([TRACE]) + trace.encode(),
    "capture": bytes([CAPTURE]) + capture.encode(),
    "byte_stream": bytes([BYTE_STREAM]) + stream,
    "live_line": bytes([LIVE_LINE]) + live,
}
(HERE / "decoder_corpus").mkdir(exist_ok=True)
for name, data in seeds.items():
    (HERE / "decoder_corpus" / name).write_bytes(data)
