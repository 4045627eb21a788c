#!/usr/bin/env python3
"""Draws the folders' include graph and fails on an edge that points up.

Every quoted include above the library names its folder ("common/hex.h"),
so the graph is what the sources say: an edge A -> B for each file in A that
includes a header of B. A header without a folder is the file's own folder's
(or the public header, "enrolink.h"). Each folder may include only the folders
listed for it below: the layers from the bottom up are the C library
(include/, src/), the protocol's facts, the tools' common code, the
diagnostics, the simulator and the tool; the tests, fuzz targets, benchmarks
and examples sit on top and may include anything.

Usage: scripts/layers.py [--dot]   (--dot: the graph for Graphviz's dot)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOP = {"include", "src", "protocol", "common", "diagnostics", "sim", "cli",
       "tests/support", "tests", "fuzz", "bench", "examples"}
MAY_INCLUDE = {
    "include": set(),
    "src": {"include"},
    "protocol": set(),
    "common": {"protocol", "include"},
    "diagnostics": {"common", "protocol", "include"},
    "sim": {"common", "protocol"},
    "cli": {"diagnostics", "common", "protocol", "include"},
    "tests/support": {"include"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path):
    relative = path.relative_to(ROOT).as_posix()
    if relative.startswith("tests/support/"):
        return "tests/support"
    return relative.split("/", 1)[0]


def included_folder(header, own):
    if header == "enrolink.h":
        return "include"
    head = header.split("/", 1)[0]
    if "/" not in header:
        return own
    if head == "support":
        return "tests/support"
    return head


def edges():
    found = {}
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in {".c", ".cpp", ".h"} or not path.is_file():
            continue
        if any(part.startswith("build") or part.startswith(".") for part in path.relative_to(ROOT).parts):
            continue
        own = folder_of(path)
        if own not in TOP:
            continue
        for header in INCLUDE.findall(path.read_text(errors="replace")):
            to = included_folder(header, own)
            if to != own:
                found.setdefault((own, to), []).append(path.relative_to(ROOT).as_posix())
    return found


def main():
    graph = edges()
    if "--dot" in sys.argv[1:]:
        print("digraph layers {")
        for (a, b), files in sorted(graph.items()):
            print(f'  "{a}" -> "{b}" [label={len(files)}];')
        print("}")
        return 0
    wrong = []
    for (a, b), files in sorted(graph.items()):
        upward = a in MAY_INCLUDE and b not in MAY_INCLUDE[a]
        print(f"{a} -> {b} ({len(files)} files){'  UPWARD' if upward else ''}")
        if upward:
            wrong.extend(f"  {file} includes {b}/" for file in files)
    if wrong:
        sys.stdout.flush()
        print("Includes that point up a layer:", *wrong, sep="\n", file=sys.stderr)
        return 1
    print("no include points up a layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
