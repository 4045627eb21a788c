"""The protocol's facts: commands, sizes, failure kinds and the library's
messages, from ``protocol.json`` beside this file.

That file is the project's ``protocol/protocol.json``, the one table the C++
tools are generated from, put beside this file by the build (in a checkout),
the install (the Debian package) and pip (``python/setup.py``), so that the
package and ``enrolink --json`` can never disagree. It is read on first use,
not on ``import enrolink``.
"""

from __future__ import annotations

import functools
import os
TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs more to import than the package
    from typing import Any

    Row = dict[str, Any]

DATA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "protocol.json")


@functools.lru_cache(maxsize=None)
def facts() -> dict[str, Any]:
    """The whole data file, read once."""
    import json  # here, not at the top: most programs never need it

    try:
        file = open(DATA_FILE, "rb")
    except FileNotFoundError as error:
        # A checkout gets the file from its build.
        raise FileNotFoundError(error.errno, f"{error.strerror} (the package's table of the protocol; in a "
                                "checkout the build puts protocol/protocol.json there)", DATA_FILE) from None
    with file:
        data: dict[str, Any] = json.load(file)
        return data


def sizes() -> dict[str, int]:
    """Records and buffers, in bytes, and the largest ids: ``user_data_size``, ..."""
    value: dict[str, int] = facts()["sizes"]
    return value


def frame() -> dict[str, Any]:
    """The frame's layout and sizes: ``sync``, ``receive_buffer``, ..."""
    value: dict[str, Any] = facts()["frame"]
    return value


def default_device() -> str:
    """The port named by ``ENROLINK_DEVICE`` when it is set (even to ""),
    else ``/dev/enrolink`` (the udev example's stable name), as the tool."""
    line = facts()["line"]
    return os.environ.get(line["device_variable"], line["default_device"])


def log_levels() -> dict[str, int]:
    value: dict[str, int] = facts()["log_levels"]
    return value


def commands() -> list[Row]:
    value: list[Row] = facts()["commands"]
    return value


def kinds() -> list[Row]:
    value: list[Row] = facts()["kinds"]
    return value


def messages() -> list[Row]:
    value: list[Row] = facts()["messages"]
    return value


def trace_lines() -> dict[str, str]:
    value: dict[str, str] = facts()["trace_lines"]
    return value


def command(name: str) -> Row:
    """The row of the command whose Python method is ``name``."""
    for row in commands():
        if row["name"] == name:
            return row
    raise LookupError(f"protocol.json has no command {name!r}")


def kind(name: str) -> Row:
    """The row of the failure kind called ``name`` in JSON ("no-answer")."""
    for row in kinds():
        if row["name"] == name:
            return row
    raise LookupError(f"protocol.json has no failure kind {name!r}")


def may_have_acted(name: str, sent: bool) -> bool:
    """Whether a failed call of the kind called ``name`` may still have been
    carried out: its whole request went out and no whole answer came."""
    return sent and not kind(name)["answered"]


def told(message: str, name: str, sent: bool) -> str:
    """A failure's message, and, when the module may have carried the call
    out, that it may have (in the service's words)."""
    return f"{message}; {facts()['bus']['maybe_done']}" if may_have_acted(name, sent) else message


def call_words(name: str, **fill: object) -> str:
    """The call in words, for messages: ``call_words("user", user=42)`` is
    "the query for user 42"."""
    words: str = command(name)["call"]
    return words.format(**fill)
