#!/usr/bin/env python3
"""Writes the seed corpus: one valid answer per command, and a few variants.

Byte 0 of an input picks the command (its index below; +0x80 turns tracing
on), the rest is the module's answer.
"""
import pathlib

HERE = pathlib.Path(__file__).parent / "corpus"


def frame(msg_id, data):
    body = bytes([msg_id, len(data) >> 8, len(data) & 0xFF]) + bytes(data)
    check = 0
    for b in body:
        check ^= b
    return bytes([0xEF, 0xAA]) + body + bytes([check])


def reply(cmd, err, result=b""):
    return frame(0, bytes([cmd, err]) + bytes(result))


user = bytes([0x00, 0x2A]) + b"alice".ljust(32, b"\0") + b"\x01"
ids = bytes([3, 0, 1, 0, 2, 0, 7])
seeds = {
    "reset": (0, reply(0x10, 0)),
    "status": (1, reply(0x11, 0, b"\0")),
    "status_traced": (0x81, reply(0x11, 0, b"\1")),
    "verify": (2, reply(0x12, 0, user)),
    "enroll_reply": (3, reply(0x1D, 0, b"\x00\x07")),
    "enroll_notice": (3, frame(1, b"\x01\x00\x00\x05")),
    "delete_user": (4, reply(0x20, 0)),
    "delete_all": (5, reply(0x21, 0)),
    "user_info": (6, reply(0x22, 0, bytes([0xA5, 0xA5]) + b"bob".ljust(32, b"\0") + b"\x02")),
    "user_list": (7, reply(0x24, 0, ids)),
    "version": (8, reply(0x30, 0, b"virtual module 1.0".ljust(32, b"\0"))),
    "oversize": (1, bytes([0xEF, 0xAA, 0x00, 0x03, 0xFB, 0x11, 0x00])),
}
HERE.mkdir(exist_ok=True)
for name, (selector, answer) in seeds.items():
    (HERE / name).write_bytes(bytes([selector]) + answer)
