#!/usr/bin/env python3
"""Writes the seed corpus: one valid answer per command, and a few variants.

Byte 0 of an input names the command by its id (+0x80 turns tracing on), the
rest is the module's answer. The ids are read from the simulator's command
list, so the seeds name commands as the fuzz target does.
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
