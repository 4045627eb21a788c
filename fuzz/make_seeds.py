#!/usr/bin/env python3
"""Writes the seed corpora of both fuzz targets.

corpus/ (fuzz_answers): one valid answer per command, and a few variants.
Byte 0 of an input names the command by its id (+0x80 turns tracing on), the
rest is the module's answer. The ids are read from the simulator's command
list, so the seeds name commands as the fuzz target does.

requests_corpus/ (fuzz_requests): what hosts send to the simulator. Byte 0
says how the bytes arrive (bytes per read, a gap after each read, every other
change taken back), byte 1 how many users are enrolled before, the rest is
the requests.
"""
import pathlib
import re

HERE = pathlib.Path(__file__).parent
IDS = {name: int(value, 16) for name, value in
       re.findall(r"\bk(\w+) = 0x([0-9A-Fa-f]+),",
                  (HERE.parent / "sim" / "command_ids.h").read_text())}
TRACED = 0x80


def frame(msg_id, data):
    body = bytes([msg_id, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    check = 0
    for b in body:
        check ^= b
    return bytes([0xEF, 0xAA]) + body + bytes([check])


def reply(command, err, result=b""):
    return frame(0, bytes([IDS[command], err]) + bytes(result))


user = bytes([0x00, 0x2A]) + b"alice".ljust(32, b"\0") + b"\x01"
ids = bytes([3, 0, 1, 0, 2, 0, 7])
seeds = {
    "reset": ("Reset", reply("Reset", 0)),
    "status": ("Status", reply("Status", 0, b"\0")),
    "status_traced": ("Status", reply("Status", 0, b"\1"), TRACED),
    "verify": ("Verify", reply("Verify", 0, user)),
    "enroll_reply": ("Enrol", reply("Enrol", 0, b"\x00\x07")),
    "enroll_notice": ("Enrol", frame(1, b"\x01\x00\x00\x05")),
    "delete_user": ("DeleteUser", reply("DeleteUser", 0)),
    "delete_all": ("DeleteAll", reply("DeleteAll", 0)),
    "user_info": ("UserInfo", reply("UserInfo", 0,
                                    bytes([0xA5, 0xA5]) + b"bob".ljust(32, b"\0") + b"\x02")),
    "user_list": ("UserList", reply("UserList", 0, ids)),
    "version": ("Version", reply("Version", 0, b"virtual module 1.0".ljust(32, b"\0"))),
    "oversize": ("Status", bytes([0xEF, 0xAA, 0x00, 0x03, 0xFB, IDS["Status"], 0x00])),
}
(HERE / "corpus").mkdir(exist_ok=True)
for name, (command, answer, *flags) in seeds.items():
    (HERE / "corpus" / name).write_bytes(bytes([IDS[command] | sum(flags)]) + answer)


def request(command, data=b""):
    return frame(IDS[command], bytes(data))


def enrolment(name):
    return request("Enrol", b"\x01" + name.ljust(32, b"\0") + b"\0\0")


ALL_AT_ONCE, BYTE_BY_BYTE, GAPS, UNDO = 0x00, 0x01, 0x40, 0x80
every_command = b"".join([
    request("Reset"), request("Status"), request("Verify", b"\0\1"), enrolment(b"ann"),
    request("UserInfo", b"\0\1"), request("UserList"), request("DeleteUser", b"\0\1"),
    request("DeleteAll"), request("Version")])
changes = b"".join([enrolment(b"a"), enrolment(b"b"), enrolment(b"c"),
                    request("DeleteUser", b"\0\2"), enrolment(b"d"), request("DeleteAll")])
stalled = bytes([0xEF, 0xAA, IDS["Status"], 0x03, 0xFA])
request_seeds = {
    "every_command": (ALL_AT_ONCE, 0, every_command),
    "byte_by_byte": (BYTE_BY_BYTE, 0, every_command),
    "changes_undone": (UNDO, 2, changes),
    "stalled_then_status": (GAPS | len(stalled), 0, stalled + request("Status")),
    "broken": (ALL_AT_ONCE, 0, request("Status")[:-1] + b"\x00" + request("Status", b"\0")
               + frame(0x7F, b"") + bytes([0xEF, 0xAA, 0x00, 0x03, 0xFB]) + request("Status")),
    "store_full": (ALL_AT_ONCE, 255, enrolment(b"one too many") + request("UserList")
                   + request("DeleteUser", b"\0\x80") + enrolment(b"u") + request("DeleteAll")),
}
(HERE / "requests_corpus").mkdir(exist_ok=True)
for name, (how, users, stream) in request_seeds.items():
    (HERE / "requests_corpus" / name).write_bytes(bytes([how, users]) + stream)
