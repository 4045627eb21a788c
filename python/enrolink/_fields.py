"""A command's request and reply as its row in protocol.json lays out their
fields: the values by the fields' keys, to the frame's bytes and back, for
``Module.command`` (and the bus client's)."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from ._protocol import Row

# The bytes a number field takes, by its type.
_NUMBER_SIZES = {"number": 1, "code": 1, "code16": 2, "user_id": 2}


def _field_size(field: Row) -> int:
    if field["type"] in _NUMBER_SIZES:
        return _NUMBER_SIZES[field["type"]]
    if field["type"] == "id_list":
        return 1  # its count; the ids follow
    return int(field["width"])


def _number(key: str, value: object, size: int) -> bytes:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{key} must be an int, not {type(value).__name__}")
    high = (1 << (8 * size)) - 1
    if not 0 <= value <= high:
        raise ValueError(f"{key} must be from 0 to {high}, not {value}")
    return value.to_bytes(size, "big")


def text_or_bytes(key: str, value: object, width: int) -> bytes:
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    else:
        raise TypeError(f"{key} must be bytes or str, not {type(value).__name__}")
    if len(data) > width:
        raise ValueError(f"{key} is {len(data)} bytes; at most {width} fit")
    return data.ljust(width, b"\0")


def request(row: Row, values: dict[str, Any]) -> bytes:
    """The request's data from ``values`` by the fields' keys: a number for
    a number, bytes or str for bytes (zero padded); a field not given is 0.
    A key the request has no field of raises TypeError."""
    fields = row["request"]
    unknown = sorted(set(values) - {field["key"] for field in fields})
    if unknown:
        raise TypeError(f"{row['name']} takes no {', '.join(unknown)}"
                        f" (its fields: {', '.join(f['key'] for f in fields) or 'none'})")
    data = b""
    for field in fields:
        key, size = field["key"], _field_size(field)
        value = values.get(key, 0 if field["type"] in _NUMBER_SIZES else b"")
        data += _number(key, value, size) if field["type"] in _NUMBER_SIZES else text_or_bytes(key, value, size)
    return data


def reply(row: Row, data: bytes) -> dict[str, Any]:
    """The reply's values by the fields' keys: an int for a number, the bytes
    for bytes, a list of ints for a list of ids. Fields the data does not
    reach are left out."""
    values: dict[str, Any] = {}
    at = 0
    for field in row["reply"]:
        size = _field_size(field)
        if at + size > len(data):
            break
        chunk = data[at:at + size]
        if field["type"] in _NUMBER_SIZES:
            values[field["key"]] = int.from_bytes(chunk, "big")
        elif field["type"] == "id_list":
            count = chunk[0]
            ids = data[at + 1:at + 1 + 2 * count]
            values[field["key"]] = [ids[i] << 8 | ids[i + 1] for i in range(0, len(ids) - 1, 2)]
            size += 2 * count
        else:
            values[field["key"]] = chunk
        at += size
    return values


def user_asked(row: Row, values: dict[str, Any]) -> dict[str, int]:
    """The user id the request names, to fill in the call's words."""
    for field in row["request"]:
        if field["type"] == "user_id" and isinstance(values.get(field["key"]), int):
            return {"user": int(values[field["key"]])}
    return {"user": 0} if "{user}" in row["call"] else {}
