#!/usr/bin/python3
"""The docs' tables of the protocol, rendered from protocol/protocol.json.

Usage: protocol_tables.py --write    rewrite every marked table in place
       protocol_tables.py --check    exit 1, with a diff, when one differs

A table sits between two marker comments, so the text around it stays the
writer's and the table stays what the data file says:

    <!-- protocol:messages -->            (Markdown, in README.md and docs/)
    ...
    <!-- /protocol:messages -->

    .\\" protocol:kinds-man                 (roff, in the man pages' include files)
    ...
    .\\" /protocol:kinds-man

Every table below must be shown somewhere, so that none can be dropped from
the docs unnoticed. Standard library only: Debian's python3 runs it as it is.
"""

from __future__ import annotations

import argparse
import builtins
import difflib
import json
import re
import sys
from pathlib import Path
from typing import Any, Callable

CHECKOUT = Path(__file__).resolve().parents[1]
DATA = CHECKOUT / "protocol" / "protocol.json"
MAN_INCLUDES = ("cli/enrolink.h2m", "sim/enrolink-sim.h2m", "service/enrolinkd.h2m")

# What each trace line of the library is; the lines themselves come from the
# data file, and a line added there without a word here stops the script.
TRACE_LINE_WORDS = {
    "command": "each command's function name, after a blank line",
    "send_start": "before a request's bytes",
    "send_end": "after a request's bytes",
    "recv_start": "before an answer's bytes, as read",
    "recv_end": "after an answer's bytes",
    "byte": "one byte of the frame, followed by a tab (`0xef`, `0x0`)",
}


# How a message that is not a cause shows beside its kind: a failed call takes
# the kind of its first cause only.
ROLE_WORDS = {"cause": "", "note": " (a note)", "echo": " (the echo)"}


class DataError(Exception):
    """The data file or a marked document cannot be rendered."""


def documents() -> list[Path]:
    """Every file that may hold a marked table."""
    return [CHECKOUT / "README.md", *sorted((CHECKOUT / "docs").glob("*.md")),
            *(CHECKOUT / name for name in MAN_INCLUDES)]


# ---- Markdown ----

def cell(text: str) -> str:
    """Text for one Markdown table cell: a pipe would end the cell."""
    return text.replace("|", "\\|")


def code(text: str) -> str:
    """Text as a Markdown code span, control characters written as escapes."""
    shown = text.replace("\t", "\\t").replace("\n", "\\n")
    fence = "``" if "`" in shown else "`"
    pad = " " if fence == "``" else ""
    return f"{fence}{pad}{shown}{pad}{fence}"


def table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(cell(value) for value in row) + " |" for row in rows]
    return lines


def advice_of(message: dict[str, Any], advice: dict[str, str]) -> str:
    """The message's advice, with an "@name" reference looked up."""
    text = message["advice"]
    if not text.startswith("@"):
        return str(text)
    name = text[1:]
    if name not in advice:
        raise DataError(f"message {message['text']!r} refers to advice {text!r}, "
                        "which the advice object does not have")
    return advice[name]


def messages_table(data: dict[str, Any]) -> list[str]:
    kinds = {kind["name"] for kind in data["kinds"]}
    rows = []
    for message in data["messages"]:
        if message["kind"] not in kinds:
            raise DataError(f"message {message['text']!r} has kind {message['kind']!r}, "
                            "which the kinds list does not have")
        if message["role"] not in ROLE_WORDS:
            raise DataError(f"message {message['text']!r} has role {message['role']!r}, "
                            "which scripts/protocol_tables.py has no words for")
        rows.append([code(message["text"]), code(message["kind"]) + ROLE_WORDS[message["role"]],
                     message["meaning"], advice_of(message, data["advice"])])
    return table(["Message", "Kind", "What it means", "What to do"], rows)


def trace_table(data: dict[str, Any]) -> list[str]:
    rows = []
    for name, line in data["trace_lines"].items():
        if name not in TRACE_LINE_WORDS:
            raise DataError(f"trace line {name!r} has no words in scripts/protocol_tables.py")
        rows.append([code(line), TRACE_LINE_WORDS[name]])
    return table(["Trace line", "What it is"], rows)


def python_exception(name: str) -> str:
    """`ValueError` for Python's own exceptions, `enrolink.Error` for the package's."""
    return code(name if isinstance(getattr(builtins, name, None), type) else f"enrolink.{name}")


def kinds_table(data: dict[str, Any]) -> list[str]:
    rows = [[code(kind["name"]), python_exception(kind["python"]),
             ", ".join(code(member) for member in kind["members"]) or "none",
             kind["meaning"]] for kind in data["kinds"]]
    return table(["`kind`", "Python exception", "Members", "Meaning"], rows)


# The C++ interface throws std::invalid_argument where Python raises its
# ValueError, and has no exception for the tool's interruption nor for its
# files.
CXX_FOR_PYTHON_BUILTIN = {"ValueError": "std::invalid_argument", "KeyboardInterrupt": None,
                          "OSError": None}
# Nor for enrolinkd's refusal: it has no client of the service (its Kind
# has the value all the same).
CXX_NONE = {"Refused": "none (enrolinkd's own)"}


def cxx_exception(name: str) -> str:
    """`enrolink::PortError` for the interface's classes, the standard
    exception standing in for a Python built-in, or a dash for none."""
    if isinstance(getattr(builtins, name, None), type):
        if name not in CXX_FOR_PYTHON_BUILTIN:
            raise DataError(f"no C++ exception stands for Python's {name}")
        stand_in = CXX_FOR_PYTHON_BUILTIN[name]
        return code(stand_in) if stand_in else "none (the tool's own)"
    return CXX_NONE.get(name) or code(f"enrolink::{name}")


def kinds_cxx_table(data: dict[str, Any]) -> list[str]:
    rows = [[code(kind["name"]), cxx_exception(kind["python"]),
             ", ".join(code(member + "()") for member in kind["members"]) or "none",
             kind["meaning"]] for kind in data["kinds"]]
    return table(["`kind_name(kind())`", "C++ exception", "Members", "Meaning"], rows)


def c_functions() -> set[str]:
    """The functions the C library exports (its symbols file): a command of the
    protocol that is none of them has no C function (the 17 are fixed), and is
    run by the session library's generic call."""
    lines = (CHECKOUT / "cmake" / "libenrolink1.symbols").read_text().splitlines()
    return {line.split("@")[0].strip() for line in lines if line.startswith(" ")}


def function_cell(command: dict[str, Any], exported: set[str]) -> str:
    if command["function"] in exported:
        return code(command["function"])
    return code(command["function"]) + " (its trace's name: no C function; `enrolink_session_command`)"


def commands_table(data: dict[str, Any]) -> list[str]:
    exported = c_functions()
    rows = [[code(f"0x{command['id']:02x}"), function_cell(command, exported), code(command["word"]),
             code(command["name"]), f"{command['budget_ms']} ms", str(command["request_size"])]
            for command in data["commands"]]
    return table(["Id", "C function", "Tool word", "Python method", "Budget per stage",
                  "Request data (bytes)"], rows)


# The service's roles, in the order in which each includes those before it.
ROLES = ("observe", "verify", "manage")


def bus_methods(data: dict[str, Any]) -> list[tuple[dict[str, Any], dict[str, Any]]]:
    """Every bus method with its command's row, in the rows' order."""
    return [(command, method) for command in data["commands"] for method in command["bus"]["methods"]]


def seconds(ms: int) -> str:
    return f"{ms / 1000:g} s"


def bus_methods_table(data: dict[str, Any]) -> list[str]:
    rows = [[code(method["name"]), ", ".join(code(argument) for argument in method["in"]) or "none",
             ", ".join(code(argument) for argument in method["out"]) or "none", command["bus"]["role"],
             "yes" if command["bus"]["changes_users"] else "no", seconds(3 * command["budget_ms"])]
            for command, method in bus_methods(data)]
    return table(["Method", "In", "Out", "Role", "Changes the users (UsersChanged)",
                  "Longest wait (three budgets)"], rows)


def module_codes_table(data: dict[str, Any]) -> list[str]:
    rows = [["error code " + code("0x%02x" % row["code"]), code(row["name"]), row["meaning"]]
            for row in data["module_errors"]]
    rows += [["state " + code("0x%02x" % row["state"]), code(row["name"]), row["meaning"]]
             for row in data["module_states"]]
    return table(["Value", "Name in a scenario", "Meaning"], rows)


# ---- roff, for the man pages ----

def roff(text: str) -> str:
    """Text for a roff line: backslashes and hyphens escaped, no line that
    starts like a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-").replace("`", "")
    return "\\&" + text if text.startswith((".", "'")) else text


def kinds_man(data: dict[str, Any]) -> list[str]:
    lines = []
    for kind in data["kinds"]:
        members = ", ".join(kind["members"])
        lines += [".TP", ".B " + roff(kind["name"]),
                  roff(kind["meaning"] + (f"; members: {members}" if members else ""))]
    return lines


def roles_man(data: dict[str, Any]) -> list[str]:
    lines = []
    for role in ROLES:
        names = [method["name"] for command, method in bus_methods(data) if command["bus"]["role"] == role]
        lines += [".TP", ".B " + role, roff(", ".join(names) + ".")]
    return lines


# ---- The marked documents ----

Renderer = Callable[[dict[str, Any]], list[str]]
MARKDOWN_TABLES: dict[str, Renderer] = {
    "messages": messages_table,
    "trace-lines": trace_table,
    "kinds": kinds_table,
    "kinds-cxx": kinds_cxx_table,
    "commands": commands_table,
    "module-codes": module_codes_table,
    "bus-methods": bus_methods_table,
}
ROFF_TABLES: dict[str, Renderer] = {"kinds-man": kinds_man, "roles-man": roles_man}
MARKER = re.compile(r'^(?:<!-- (/?)protocol:([\w-]+) -->|\.\\" (/?)protocol:([\w-]+))$')


def rendered(path: Path, text: str, data: dict[str, Any], shown: set[str]) -> str:
    """`text` with every marked table replaced by what the data says."""
    tables = ROFF_TABLES if path.suffix == ".h2m" else MARKDOWN_TABLES
    out: list[str] = []
    open_name = None
    for number, line in enumerate(text.split("\n"), start=1):
        found = MARKER.match(line)
        where = f"{path.relative_to(CHECKOUT)}:{number}"
        if not found:
            if open_name is None:
                out.append(line)
            continue
        closing, name = (found.group(1), found.group(2)) if found.group(2) else (found.group(3),
                                                                                 found.group(4))
        if name not in tables:
            raise DataError(f"{where}: no table called {name!r} here "
                            f"(known: {', '.join(sorted(tables))})")
        if not closing:
            if open_name is not None:
                raise DataError(f"{where}: table {name!r} starts inside table {open_name!r}")
            out.append(line)
            out += tables[name](data)
            open_name = name
            shown.add(name)
        else:
            if open_name != name:
                raise DataError(f"{where}: end of table {name!r}, which was not started")
            out.append(line)
            open_name = None
    if open_name is not None:
        raise DataError(f"{path.relative_to(CHECKOUT)}: table {open_name!r} has no end marker")
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description="The docs' tables from protocol/protocol.json.")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true", help="rewrite the marked tables in place")
    mode.add_argument("--check", action="store_true", help="exit 1, with a diff, when one differs")
    args = parser.parse_args()
    try:
        data = json.loads(DATA.read_text())
        shown: set[str] = set()
        differ = []
        present = [path for path in documents() if path.exists()]
        for path in present:
            text = path.read_text()
            new = rendered(path, text, data, shown)
            if new == text:
                continue
            differ.append(path)
            name = str(path.relative_to(CHECKOUT))
            if args.write:
                path.write_text(new)
                print(f"rewrote the tables in {name}")
            else:
                sys.stdout.writelines(difflib.unified_diff(
                    text.splitlines(keepends=True), new.splitlines(keepends=True),
                    f"{name} (as it is)", f"{name} (from protocol/protocol.json)"))
        missing = sorted((set(MARKDOWN_TABLES) | set(ROFF_TABLES)) - shown)
        if missing:
            raise DataError(f"no document shows the table(s) {', '.join(missing)}")
    except KeyError as e:
        print(f"protocol_tables.py: protocol/protocol.json lacks the member {e}", file=sys.stderr)
        return 2
    except (DataError, ValueError) as e:
        print(f"protocol_tables.py: {e}", file=sys.stderr)
        return 2
    if args.check and differ:
        print(f"protocol_tables.py: {len(differ)} file(s) differ from protocol/protocol.json; "
              "run scripts/protocol_tables.py --write", file=sys.stderr)
        return 1
    if args.check:
        print(f"the tables in {len(present)} files match protocol/protocol.json")
    return 0


if __name__ == "__main__":
    sys.exit(main())
