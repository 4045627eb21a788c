#!/usr/bin/env python3
"""Writes the seed corpora of both fuzz targets.

corpus/ (fuzz_answers): one valid answer per command, and a few variants.
Byte 0 of an input names the command by its id (+0x80 turns tracing on), the
rest is the module's answer. The ids and the frame's sync bytes are read
from the protocol's facts (protocol/protocol.json), as the fuzz target takes
them from the header generated from that file.

requests_corpus/ (fuzz_requests): what hosts send to the simulator. Byte 0
says how the bytes arrive (bytes per read, a gap after each read, every other
change taken back), byte 1 how many users are enrolled before, the rest is
the requests.
"""
import json
import pathlib

HERE = pathlib.Path(__file__).parent
FACTS = json.loads((HERE.parent / "protocol" / "protocol.json").read_text())
IDS = {command["name"]: command["id"] for command in FACTS["commands"]}
SYNC = bytes(FACTS["frame"]["sync"])
TRACED = 0x80


def frame(msg_id, data):
    body = bytes([msg_id, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    check = 0
    for b in body:
        check ^= b
    return SYNC + body + bytes([check])


def reply(command, err, result=b""):
    return frame(0, bytes([IDS[command], err]) + bytes(result))


user = bytes([0x00, 0x2A]) + b"alice".ljust(32, b"\0") + b"\x01"
ids = bytes([3, 0, 1, 0, 2, 0, 7])
seeds = {
    "reset": ("reset", reply("reset", 0)),
    "status": ("status", reply("status", 0, b"\0")),
    "status_traced": ("status", reply("status", 0, b"\1"), TRACED),
    "verify": ("verify", reply("verify", 0, user)),
    "enroll_reply": ("enroll", reply("enroll", 0, b"\x00\x07")),
    "enroll_notice": ("enroll", frame(1, b"\x01\x00\x00\x05")),
    "delete_user": ("delete", reply("delete", 0)),
    "delete_all": ("delete_all", reply("delete_all", 0)),
    "user_info": ("user", reply("user", 0,
                                    bytes([0xA5, 0xA5]) + b"bob".ljust(32, b"\0") + b"\x02")),
    "user_list": ("user_ids", reply("user_ids", 0, ids)),
    "version": ("version", reply("version", 0, b"virtual module 1.0".ljust(32, b"\0"))),
    "oversize": ("status", bytes([0xEF, 0xAA, 0x00, 0x03, 0xFB, IDS["status"], 0x00])),
}
(HERE / "corpus").mkdir(exist_ok=True)
for name, (command, answer, *flags) in seeds.items():
    (HERE / "corpus" / name).write_bytes(bytes([IDS[command] | sum(flags)]) + answer)


def request(command, data=b""):
    return frame(IDS[command], bytes(data))


def enrolment(name):
    return request("enroll", b"\x01" + name.ljust(32, b"\0") + b"\0\0")


ALL_AT_ONCE, BYTE_BY_BYTE, GAPS, UNDO = 0x00, 0x01, 0x40, 0x80
every_command = b"".join([
    request("reset"), request("status"), request("verify", b"\0\1"), enrolment(b"ann"),
    request("user", b"\0\1"), request("user_ids"), request("delete", b"\0\1"),
    request("delete_all"), request("version")])
changes = b"".join([enrolment(b"a"), enrolment(b"b"), enrolment(b"c"),
                    request("delete", b"\0\2"), enrolment(b"d"), request("delete_all")])
stalled = bytes([0xEF, 0xAA, IDS["status"], 0x03, 0xFA])
request_seeds = {
    "every_command": (ALL_AT_ONCE, 0, every_command),
    "byte_by_byte": (BYTE_BY_BYTE, 0, every_command),
    "changes_undone": (UNDO, 2, changes),
    "stalled_then_status": (GAPS | len(stalled), 0, stalled + request("status")),
    "broken": (ALL_AT_ONCE, 0, request("status")[:-1] + b"\x00" + request("status", b"\0")
               + frame(0x7F, b"") + bytes([0xEF, 0xAA, 0x00, 0x03, 0xFB]) + request("status")),
    "store_full": (ALL_AT_ONCE, 255, enrolment(b"one too many") + request("user_ids")
                   + request("delete", b"\0\x80") + enrolment(b"u") + request("delete_all")),
}
(HERE / "requests_corpus").mkdir(exist_ok=True)
for name, (how, users, stream) in request_seeds.items():
    (HERE / "requests_corpus" / name).write_bytes(bytes([how, users]) + stream)
