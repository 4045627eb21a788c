#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_decoder: a level-4 trace of every command
(with the failure lines of each simulator fault), a capture, a byte stream
and a live line.

Byte 0 of an input picks the reader (modulo 4): 0 trace, 1 capture, 2 byte
stream, 3 live line; the rest is what that reader reads.
"""
import pathlib
import re

HERE = pathlib.Path(__file__).parent
IDS = {name: int(value, 16) for name, value in
       re.findall(r"\bk(\w+) = 0x([0-9A-Fa-f]+),",
                  (HERE.parent / "sim" / "command_ids.h").read_text())}
TRACE, CAPTURE, BYTE_STREAM, LIVE_LINE = range(4)
FUNCTIONS = {"Reset": "module_reset", "Status": "module_getStatus", "Verify": "module_verify",
             "Enrol": "module_enrollSingle", "DeleteUser": "module_deleteUser",
             "DeleteAll": "module_deleteAll", "UserInfo": "module_getUserInfo",
             "UserList": "module_getAllUserId", "Version": "module_getVersion"}


def frame(msg_id, data=b""):
    body = bytes([msg_id, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    check = 0
    for b in body:
        check ^= b
    return bytes([0xEF, 0xAA]) + body + bytes([check])


def reply(command, err=0, result=b""):
    return frame(0, bytes([IDS[command], err]) + bytes(result))


def traced(head, frame_bytes, tail):
    return head + "".join("0x%x\t" % b for b in frame_bytes) + tail


def exchange(command, request, answer, failure=""):
    text = "\ncmd = %s\n" % FUNCTIONS[command]
    text += traced("\n-------------send start ------------\n", frame(IDS[command], request),
                   "\n-------------send end -------------\n")
    if answer:
        text += traced("\n-------------recv start-------------\n", answer,
                       "\n-------------recv end -------------\n")
    return text + failure


user = bytes([0x00, 0x01]) + b"alice".ljust(32, b"\0") + b"\x03"
trace = "".join([
    exchange("Status", b"", reply("Status", 0, b"\0")),
    exchange("Version", b"", reply("Version", 0, b"enrolink-sim 1.0".ljust(32, b"\0"))),
    exchange("UserList", b"", reply("UserList", 0, bytes([2, 0, 1, 0, 7]))),
    exchange("UserInfo", b"\x00\x01", reply("UserInfo", 0, user)),
    exchange("Enrol", b"\x02" + b"bob".ljust(32, b"\0") + b"\0\0", frame(1, b"\x01\x00\x01\x00"),
             "state error = 0x1\n"),
    exchange("Verify", b"\x00\x01", reply("Verify", 0, user)),
    exchange("DeleteUser", b"\x00\x07", b"", "56\nmodule_recv Error\n"),
    exchange("DeleteAll", b"", b"", "62\nmodule_recv Error"),
    exchange("Reset", b"", reply("Reset", 0)[:-1] + b"\x00", "check sum error\nmodule_recv Error"),
    exchange("UserInfo", b"\x00\x01", reply("UserInfo", 0, user)[:21],
             "incomplete frame: 21 of 43 bytes\nmodule_recv Error"),
    "enrolink: info failed: see the trace above\n",
])
status = frame(IDS["Status"])
status_reply = reply("Status", 0, b"\0")
capture = ("# enrolink capture v1\n"
           "1766075040.000000 > " + status.hex(" ") + "\n"
           "1766075040.001200 < " + status_reply[:4].hex(" ") + "\n"
           "1766075040.001900 < " + status_reply[4:].hex(" ") + "\n"
           "1766075041.000000 > " + frame(IDS["Reset"]).hex(" ") + "\n")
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
