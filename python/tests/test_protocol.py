"""The package's table, protocol/protocol.json put beside it by the build,
and the package's use of it: one exception class per failure kind, every
command's words and sizes, and the C interface's layout agreeing with the
table."""

from __future__ import annotations

import builtins
import ctypes
import inspect
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

import enrolink
from enrolink import _calls, _errors, _messages, _protocol, aio, lowlevel

from enrolink.testing import emulated
from conftest import CHECKOUT, ScriptedModule, child_environment, frame

SOURCE = CHECKOUT / "protocol" / "protocol.json"
BESIDE = CHECKOUT / "python" / "enrolink" / "protocol.json"


def test_the_package_reads_the_protocol_file_the_build_put_beside_it() -> None:
    assert _protocol.DATA_FILE == str(BESIDE)
    assert BESIDE.read_bytes() == SOURCE.read_bytes(), (
        "python/enrolink/protocol.json is not protocol/protocol.json: the build puts it there (cmake --build build)"
    )


@pytest.mark.skipif(not (CHECKOUT / ".git").exists(), reason="not a git checkout")
def test_git_keeps_no_copy_of_the_table() -> None:
    relative = str(BESIDE.relative_to(CHECKOUT))
    tracked = subprocess.run(["git", "-C", str(CHECKOUT), "ls-files", "--", relative],
                             capture_output=True, text=True, timeout=30)
    assert (tracked.returncode, tracked.stdout) == (0, "")
    ignored = subprocess.run(["git", "-C", str(CHECKOUT), "check-ignore", "-q", "--", relative], timeout=30)
    assert ignored.returncode == 0, f"git does not ignore {relative}"


def test_a_package_without_its_table_says_where_it_comes_from(tmp_path: Path) -> None:
    shutil.copytree(CHECKOUT / "python" / "enrolink", tmp_path / "enrolink",
                    ignore=shutil.ignore_patterns("protocol.json", "__pycache__"))
    probe = "from enrolink import _protocol\ntry:\n    _protocol.facts()\nexcept FileNotFoundError as e:\n    print(e)\n"
    done = subprocess.run(emulated([sys.executable, "-c", probe]), capture_output=True, text=True, timeout=30,
                          env=child_environment(PYTHONPATH=str(tmp_path)))
    table = tmp_path / "enrolink" / "protocol.json"
    assert (done.stdout, done.stderr) == (
        f"[Errno 2] No such file or directory (the package's table of the protocol; in a checkout the build "
        f"puts protocol/protocol.json there): '{table}'\n", "")


def test_importing_the_package_reads_no_table() -> None:
    probe = (
        "import sys, enrolink\n"
        "from enrolink import _protocol, _messages\n"
        "print(_protocol.facts.cache_info().currsize, _messages.rows.cache_info().currsize, 'json' in sys.modules)\n"
    )
    done = subprocess.run(emulated([sys.executable, "-c", probe]), capture_output=True, text=True, timeout=30,
                          env=child_environment())
    assert done.stdout == "0 0 False\n", done.stderr


# What costs more to import than the package itself: none of it is loaded by
# "import enrolink" or by a call that works, and each part of the package
# that needs some of it still gets it when first named.
HEAVY_MODULES = ("asyncio", "typing", "logging", "dataclasses", "re", "json", "pathlib", "threading", "inspect")


@pytest.mark.parametrize(
    "then, needed",
    [
        ("", None),
        ("enrolink.set_log_level(4); enrolink.checksum(b'ab')", None),
        ("enrolink.aio.Module", ("asyncio",)),
        ("from enrolink import aio; aio.Module", ("asyncio",)),
        ("enrolink.User(1, bytes(32), 0)", ("dataclasses",)),
        ("from enrolink import User; import dataclasses; dataclasses.fields(User)", ("dataclasses",)),
    ],
)
def test_importing_the_package_loads_only_what_is_used(then: str, needed: tuple[str, ...] | None) -> None:
    probe = (
        "import sys, enrolink\n"
        f"{then}\n"
        f"print(' '.join(name for name in {HEAVY_MODULES!r} if name in sys.modules))\n"
    )
    done = subprocess.run(emulated([sys.executable, "-c", probe]), capture_output=True, text=True, timeout=30,
                          env=child_environment())
    assert done.returncode == 0, done.stderr
    loaded = done.stdout.split()
    if needed is None:
        assert loaded == []
    else:
        assert set(needed) <= set(loaded)


def test_a_missing_name_is_an_attribute_error() -> None:
    with pytest.raises(AttributeError, match="no attribute 'nothing_here'"):
        getattr(enrolink, "nothing_here")


def error_classes() -> list[type[enrolink.Error]]:
    return [value for value in vars(_errors).values()
            if isinstance(value, type) and issubclass(value, enrolink.Error)]


def test_every_kind_has_its_class_and_every_class_its_kind() -> None:
    for kind in _protocol.kinds():
        found = getattr(_errors, kind["python"], None) or getattr(builtins, kind["python"], None)
        assert isinstance(found, type) and issubclass(found, BaseException), kind
        if issubclass(found, enrolink.Error):
            assert _errors.class_of(kind["name"]) is found
            assert found(kind["name"]).kind == kind["name"]
            assert getattr(enrolink, kind["python"]) is found and kind["python"] in enrolink.__all__
    named = {kind["python"] for kind in _protocol.kinds()}
    assert [cls.__name__ for cls in error_classes() if cls.__name__ not in named] == []


def test_a_subclass_of_the_application_has_its_base_kind() -> None:
    class Slow(enrolink.NoAnswer):
        pass

    assert Slow("late").kind == "no-answer"


def test_every_message_row_fits_the_package() -> None:
    """Each conversion has a name, each cause a sentence that formats with
    its values, and a kind with a code or a state names that value."""
    samples = {"x": 0x1F, "u": 20, "d": -1, "s": "text"}
    for message, row in zip(_protocol.messages(), _messages.rows()):
        assert len(row.conversions) == len(row.values) == message["text"].count("%"), row
        assert row.role in ("cause", "note", "echo"), row
        assert _protocol.kind(row.kind)["name"] == row.kind
        if row.role != "cause":
            continue
        assert row.sentence is not None, row
        values = {name: samples[conversion] for name, conversion in zip(row.values, row.conversions)}
        assert row.sentence.format(what="the call", device="/dev/x", **values)
        for member in _protocol.kind(row.kind)["members"]:
            if member != "stage":
                assert member in row.values, (row, member)


CALL_ARGUMENTS: dict[str, tuple[Any, ...]] = {"enroll": ("x",), "user": (7,), "delete": (7,)}


def test_every_command_is_a_method_with_its_words_and_function(
    scripted: Callable[..., ScriptedModule],
) -> None:
    """Each command refused with an error code, through its method where it
    has one (the commands of the C interface, each a function of lowlevel
    too) and through command() by its name: the message names the call in
    the words of its row."""
    commands = _protocol.commands()
    named = [command for command in commands if hasattr(lowlevel, command["function"])]
    assert {command["name"] for command in named} >= {"status", "enroll", "verify", "version"}
    calls: list[tuple[dict[str, Any], Callable[[enrolink.Module], object]]] = []
    for command in named:
        assert inspect.iscoroutinefunction(getattr(aio.Module, command["name"])), command
        calls.append((command, lambda m, name=command["name"]: getattr(m, name)(*CALL_ARGUMENTS.get(name, ()))))
    for command in commands:
        fields = {field["key"]: 7 for field in command["request"] if field["type"] == "user_id"}
        calls.append((command, lambda m, name=command["name"], fields=fields: m.command(name, **fields)))
    peer = scripted(*(frame(0, bytes([command["id"], 0x05])) for command, _ in calls))
    with enrolink.Module(peer.device) as m:
        for command, call in calls:
            with pytest.raises(enrolink.ModuleRefused) as refused:
                call(m)
            words = command["call"].format(user=7)
            assert str(refused.value) == f"the module refused {words}: error code 0x05"
    assert [request[2] for request in peer.requests] == [command["id"] for command, _ in calls]


def test_the_c_layout_agrees_with_the_sizes() -> None:
    sizes = _protocol.sizes()
    assert ctypes.sizeof(lowlevel.module_enroll_data) == lowlevel.RECORD_SIZE == sizes["enroll_record_size"]
    assert ctypes.sizeof(lowlevel.module_user_info) == lowlevel.RECORD_SIZE == sizes["user_record_size"]
    assert lowlevel.USER_DATA_SIZE == sizes["user_data_size"] == len(lowlevel.module_user_info().user_data)
    assert lowlevel.VERSION_SIZE == sizes["version_size"]
    assert lowlevel.USER_LIST_SIZE == sizes["user_list_size"] == 1 + 2 * sizes["max_users"]
    assert (_calls.ERROR_LEVEL, _calls.TRACE_LEVEL) == (_protocol.log_levels()["error"],
                                                         _protocol.log_levels()["trace"])


def test_the_sizes_bound_the_arguments(scripted: Callable[..., ScriptedModule]) -> None:
    """The checks before anything is sent take their limits from the table."""
    sizes = _protocol.sizes()
    peer = scripted()
    with enrolink.Module(peer.device) as m:
        with pytest.raises(ValueError, match=f"is {sizes['user_data_size'] + 1} bytes; at most "
                                             f"{sizes['user_data_size']} fit"):
            m.enroll(b"x" * (sizes["user_data_size"] + 1))
        with pytest.raises(ValueError, match=re.escape(f"from 0 to {sizes['max_user_id']}, not")):
            m.user(sizes["max_user_id"] + 1)
    assert peer.requests == []
